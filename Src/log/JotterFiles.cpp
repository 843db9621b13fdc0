/*
 * Turns a configured log name into an existing directory and a file name. ResolveLogPath drives
 * the rest: it normalizes separators, splits the name, resolves a relative directory against the
 * working directory and makes what is missing. If making it fails, the Log directory under the
 * working directory is used. The helpers work on kPathMax buffers and check the length before they
 * write, since a cut path would name a different file.
 */
#include "log/JotterFiles.h"

#include <cstring>

#include "base/PathSeparator.h"
#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"
#include "win32/win32.h"

namespace jotter {

using commonutil::kPathSep;

namespace {

constexpr unsigned int kDirMode = 0755;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Appends kPathSep to a kPathMax buffer unless it ends with one; false (text
// untouched) when there is no room.
bool AppendSeparator(char* text) {
    const std::size_t len = std::strlen(text);
    if (len > 0 && text[len - 1] == kPathSep) {
        return true;
    }
    // One byte is for the separator and one for the NUL: a text of 258 characters still fits, one
    // of 259 does not.
    if (len + 1 >= kPathMax) {
        return false;
    }
    text[len] = kPathSep;
    text[len + 1] = '\0';
    return true;
}

bool IsDirectory(const char* pathWithSep) {
    // A trailing separator makes the test fail for anything but a directory.
    return QMOS_Access(pathWithSep, 0) == 0;
}

}  // namespace

void ToPathSeparators(char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
        if (*text == '\\') {
            *text = kPathSep;
        }
    }
}

void GetExecutableDir(char* out) {
    out[0] = '\0';
    char path[kPathMax];
    const std::uint32_t len = win32::GetModuleFileNameA(nullptr, path, kPathMax);
    // The call returns the buffer size when the path was cut, so a length of kPathMax or more
    // counts as a failure.
    if (len == 0 || len >= kPathMax) {
        return;
    }
    char* last = std::strrchr(path, kPathSep);
    if (last == nullptr) {
        return;
    }
    *last = '\0';
    strcpy_s(out, kPathMax, path);
}

void SplitPath(const char* path, char* dir, char* file) {
    if (dir != nullptr) {
        dir[0] = '\0';
    }
    if (file != nullptr) {
        file[0] = '\0';
    }
    if (path == nullptr) {
        return;
    }
    const char* last = nullptr;
    // Scans by hand because either separator may be the last one; a search for a single character
    // would miss mixed paths.
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            last = p;
        }
    }
    if (last == nullptr) {
        if (file != nullptr) {
            strcpy_s(file, kPathMax, path);
        }
        if (dir != nullptr) {
            // The result has the form of an absolute directory. ResolveLogPath relies on that for
            // bare file names.
            char exeDir[kPathMax];
            GetExecutableDir(exeDir);
            if (sprintf_s(dir, kPathMax, "%s%c", exeDir, kPathSep) < 0) {
                dir[0] = '\0';
            }
        }
        return;
    }
    if (file != nullptr) {
        strcpy_s(file, kPathMax, last + 1);
    }
    if (dir != nullptr) {
        // The separator itself is left out of the directory, except when it is the root:
        // "/var/log/a.log" gives "/var/log" (8 characters), "/a.log" gives "/".
        const std::size_t len = last == path ? 1 : static_cast<std::size_t>(last - path);
        if (len < kPathMax) {
            std::memcpy(dir, path, len);
            dir[len] = '\0';
            ToPathSeparators(dir);
        }
    }
}

bool ResolveRelativeDir(const char* relDir, const char* base, char* out) {
    if (out == nullptr) {
        return false;
    }
    out[0] = '\0';
    if (relDir == nullptr || base == nullptr) {
        return false;
    }
    // The result grows here and reaches out only at the end, so a failure on the way leaves out
    // empty.
    char acc[kPathMax];
    if (strcpy_s(acc, kPathMax, base) != 0) {
        return false;
    }
    // Builds the path part by part. With base "/home/u", the text "../x/./y" gives "/home",
    // "/home/x", "/home/x" again, "/home/x/y", and at last "/home/x/y/".
    if (relDir[0] != kPathSep) {
        std::size_t len = std::strlen(acc);
        const char* part = relDir;
        while (*part != '\0') {
            const char* end = part;
            while (*end != '\0' && !IsSeparator(*end)) {
                ++end;
            }
            const std::size_t n = static_cast<std::size_t>(end - part);
            if (n == 2 && part[0] == '.' && part[1] == '.') {
                char* sep = std::strrchr(acc, kPathSep);
                // Cuts at the last separator, which drops one part. A length of 0 means that
                // nothing is left above it.
                len = sep == nullptr ? 0 : static_cast<std::size_t>(sep - acc);
                acc[len] = '\0';
                if (len == 0) {
                    // Climbing to or above the root is not followed.
                    if (sprintf_s(out, kPathMax, "%s%cLog%c", base, kPathSep, kPathSep) < 0) {
                        out[0] = '\0';
                        return false;
                    }
                    // Ends here, so the remaining parts are ignored: "../a/b" on "/srv" gives
                    // "/srv/Log/".
                    return true;
                }
            } else if (n > 0 && !(n == 1 && part[0] == '.')) {
                // A base that already ends in a separator, such as "/", must not get a second one.
                const bool needSep = len == 0 || acc[len - 1] != kPathSep;
                if (len + (needSep ? 1 : 0) + n >= kPathMax) {
                    return false;
                }
                if (needSep) {
                    acc[len++] = kPathSep;
                }
                std::memcpy(acc + len, part, n);
                len += n;
                // The NUL is needed on each round, since the next ".." searches acc as a string.
                acc[len] = '\0';
            }
            // Steps over one separator. Doubled separators give a part of length 0, which the
            // tests above skip.
            part = *end != '\0' ? end + 1 : end;
        }
    }
    if (!AppendSeparator(acc)) {
        return false;
    }
    return strcpy_s(out, kPathMax, acc) == 0;
}

bool MakeDirs(const char* dir) {
    char copy[kPathMax];
    if (dir == nullptr || strcpy_s(copy, kPathMax, dir) != 0) {
        return false;
    }
    ToPathSeparators(copy);
    // The loop below makes a directory at each separator, so without a closing one the last part
    // would be left out.
    if (!AppendSeparator(copy)) {
        return false;
    }
    if (IsDirectory(copy)) {
        return true;
    }
    // Starts behind the first character so that the root is not treated as a part to make.
    for (char* p = copy + 1; *p != '\0'; ++p) {
        if (*p != kPathSep) {
            continue;
        }
        // Cuts the path after this separator for a moment: "/a/b/" is tested as "/a/" and then as
        // "/a/b/". The saved character must go back before the loop goes on.
        const char next = p[1];
        p[1] = '\0';
        // A make that fails because someone else made the directory meanwhile
        // still counts; a regular file in the way does not.
        if (!IsDirectory(copy) && QMOS_MkDir(copy, kDirMode) == -1 && !IsDirectory(copy)) {
            return false;
        }
        p[1] = next;
    }
    return true;
}

void UseFallbackLogPath(const char* cwd, char* dir, char* fileName, const char* fallbackName) {
    if (sprintf_s(dir, kPathMax, "%s%cLog%c", cwd, kPathSep, kPathSep) >= 0) {
        // The result is not needed: the directory may exist already, and a real failure shows when
        // the file is opened.
        QMOS_MkDir(dir, kDirMode);
    } else {
        dir[0] = '\0';
    }
    strcpy_s(fileName, kPathMax, fallbackName);
}

void ResolveLogPath(const char* name, char* dir, char* fileName, const char* fallbackName) {
    if (name == nullptr || dir == nullptr || fileName == nullptr || fallbackName == nullptr) {
        return;
    }
    dir[0] = '\0';
    fileName[0] = '\0';
    char cwd[kPathMax];
    if (QMOS_GetCwd(cwd, kPathMax) == nullptr) {
        strcpy_s(cwd, kPathMax, ".");
    }
    char copy[kPathMax];
    if (strcpy_s(copy, kPathMax, name) != 0) {
        return;  // unresolvable: the open falls back to MyLog.log in the working directory
    }
    ToPathSeparators(copy);

    char resolvedDir[kPathMax];
    char file[kPathMax];
    if (copy[0] == kPathSep) {
        SplitPath(copy, resolvedDir, file);
    } else {
        char relDir[kPathMax];
        // A bare name gets the executable's directory here, but as an absolute directory it makes
        // ResolveRelativeDir return the working directory, which is where the file then goes.
        SplitPath(copy, relDir, file);
        if (!ResolveRelativeDir(relDir, cwd, resolvedDir)) {
            return;
        }
    }
    // Directory and file name must fit together in one buffer, because the logger joins them when
    // it opens the file. 240 and 19 characters pass; 240 and 20 do not.
    if (!AppendSeparator(resolvedDir) || std::strlen(resolvedDir) + std::strlen(file) >= kPathMax) {
        return;
    }
    if (MakeDirs(resolvedDir)) {
        strcpy_s(dir, kPathMax, resolvedDir);
        strcpy_s(fileName, kPathMax, file);
    } else {
        UseFallbackLogPath(cwd, dir, fileName, fallbackName);
    }
}

}  // namespace jotter
