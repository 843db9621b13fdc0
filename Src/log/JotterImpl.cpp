#include "log/JotterImpl.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <map>
#include <new>
#include <string>

#include "log/JotterText.h"
#include "log/LogRegistry.h"
#include "safebnd/safebnd.h"
#include "win32/win32.h"

namespace jotter {

namespace {

constexpr int kTimeSize = 64;
constexpr int kStampSize = 128;
constexpr int kTracePrefixSize = 260;
constexpr const char* kAppendMode = "ab+";
// How long a logger whose file could not be opened waits before it tries
// again (scaled like the OS adapter's sleeps).
constexpr unsigned int kRetryOpenMs = 1000;
// How often a logger looks whether its path still names its file when
// nothing else makes it look (scaled like the OS adapter's sleeps).
constexpr unsigned int kPathCheckMs = 1000;
// How long a rotation waits for another process's rotation of the file.
constexpr unsigned int kRotateLockWaitMs = 200;

const char* LevelName(int level) {
    static constexpr const char* kNames[] = {"Err", "War", "Inf", "Dbg"};
    // A level outside 0 to 3 has no name. FormatPrefix then gives 0, and the line, if it passes
    // the threshold, is written without a prefix.
    return level >= kLevelError && level <= kLevelDebug ? kNames[level] : nullptr;
}

// The copy number of a directory entry for the log file `fileName` whose
// base (the part before its last ".") is baseLen long: 0 for the file itself,
// k for base + "_" + decimal k + any extension, -1 for any other entry.
// Numbers above maxFiles come back as maxFiles + 1.
int CopyNumber(const char* entry, const char* fileName, std::size_t baseLen, int maxFiles) {
    // For "app.log" with baseLen 3 and maxFiles 5, "app_2.log" gives 2, "app_12.log" gives 6, and
    // "app_x.log" and "app_0.log" give -1.
    if (std::strncmp(entry, fileName, baseLen) != 0) {
        return -1;
    }
    if (std::strcmp(entry, fileName) == 0) {
        return 0;
    }
    const char* digits = entry + baseLen;
    if (*digits != '_') {
        return -1;
    }
    ++digits;
    const char* lastDot = std::strrchr(entry, '.');
    // Needs at least one character between "_" and the last dot, so "app_.log" and "app_3" are not
    // copies.
    if (lastDot == nullptr || lastDot <= digits) {
        return -1;
    }
    long long k = 0;
    for (const char* p = digits; p < lastDot; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        // Stops adding digits once the number is above maxFiles, so a very long number cannot
        // overflow. The loop still runs on to reject a later character that is not a digit.
        if (k <= maxFiles) {
            k = k * 10 + (*p - '0');
        }
    }
    if (k == 0) {
        return -1;
    }
    return k > maxFiles ? maxFiles + 1 : static_cast<int>(k);
}

}  // namespace

// A failed allocation leaves a null buffer instead of throwing; each function that uses the buffer
// tests for that first.
JotterImpl::JotterImpl() : lineBuf_(new (std::nothrow) char[kLineBufSize]()) {}

JotterImpl::JotterImpl(const char* name, const char* fallbackName) : JotterImpl() {
    if (fallbackName != nullptr && std::strlen(fallbackName) < kPathMax) {
        fallbackName_ = fallbackName;
    }
    ResolveLogPath(name, dir_, fileName_, fallbackName_.c_str());
    strcpy_s(resolvedName_, kPathMax, fileName_);
}

JotterImpl::~JotterImpl() {
    ScopedCsLock lock(RegistryLock());
    if (file_ != nullptr) {
        QMOS_Fclose(file_);
        file_ = nullptr;
    }
}

// ---- Entry points ------------------------------------------------------

void JotterImpl::LogAV(const char* tag, const char* function, const char* file, int line, int level,
                       const char* format, va_list args) {
    if (IsLibraryAlive()) {
        LogNarrow(tag, function, file, line, level, format, args);
    }
}

void JotterImpl::LogA(const char* tag, const char* function, const char* file, int line, int level,
                      const char* format, ...) {
    if (!IsLibraryAlive() || tag == nullptr || function == nullptr || file == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    LogNarrow(tag, function, file, line, level, format, args);
    va_end(args);
}

void JotterImpl::LogWV(const char* tag, const char* function, const char* file, int line, int level,
                       const wchar_t* format, va_list args) {
    if (IsLibraryAlive()) {
        LogWide(tag, function, file, line, level, format, args);
    }
}

void JotterImpl::LogW(const char* tag, const char* function, const char* file, int line, int level,
                      const wchar_t* format, ...) {
    if (!IsLibraryAlive() || tag == nullptr || function == nullptr || file == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    LogWide(tag, function, file, line, level, format, args);
    va_end(args);
}

void JotterImpl::Trace(const char* tag, const char* function, const char* file, int line, bool enter) {
    if (function == nullptr || file == nullptr || *function == '\0' || *file == '\0') {
        return;
    }
    ScopedCsLock lock(RegistryLock());
    if (!disabled_) {
        PrepareFile();
        WriteEnterLeave(tag, function, file, line, enter);
    }
}

void JotterImpl::LogNarrow(const char* tag, const char* function, const char* file, int line, int level,
                           const char* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    ScopedCsLock lock(RegistryLock());
    if (!disabled_) {
        // Runs before the level is tested, so even a line that is filtered out can open the file,
        // write its header or rotate it.
        PrepareFile();
        WriteNarrow(tag, function, file, line, level, format, args);
    }
}

void JotterImpl::LogWide(const char* tag, const char* function, const char* file, int line, int level,
                         const wchar_t* format, va_list args) {
    if (format == nullptr) {
        return;
    }
    ScopedCsLock lock(RegistryLock());
    if (!disabled_) {
        PrepareFile();
        WriteWide(tag, function, file, line, level, format, args);
    }
}

// ---- Settings ----------------------------------------------------------

void JotterImpl::Disable() {
    ScopedCsLock lock(RegistryLock());
    // The stream stays open, so Enable goes on in the same file without a new header.
    disabled_ = true;
}

void JotterImpl::Enable() {
    ScopedCsLock lock(RegistryLock());
    disabled_ = false;
}

void JotterImpl::SetMaxFileSizeKB(int kb) {
    // Computed in 64 bits and then limited to int: 3000000 KB would be 3072000000 bytes and
    // becomes INT_MAX. With a limit of 0 or less the size test in RotateIfNeeded holds for each
    // line.
    long long bytes = static_cast<long long>(kb) * 1024;
    if (bytes > INT_MAX) {
        bytes = INT_MAX;
    } else if (bytes < INT_MIN) {
        bytes = INT_MIN;
    }
    ScopedCsLock lock(RegistryLock());
    maxSize_ = static_cast<int>(bytes);
}

void JotterImpl::SetMaxFiles(int count) {
    if (count > 0) {
        ScopedCsLock lock(RegistryLock());
        maxFiles_ = count;
    }
}

void JotterImpl::SetLevel(int level) {
    ScopedCsLock lock(RegistryLock());
    level_ = level;
}

void JotterImpl::SetExtraText(const char* text) {
    ScopedCsLock lock(RegistryLock());
    strcpy_s(extraText_, sizeof extraText_, text);
}

void JotterImpl::SetOutputFlags(int flags) {
    ScopedCsLock lock(RegistryLock());
    outFlags_ = flags;
}

// ---- Line formats --------------------------------------------------------

bool JotterImpl::FormatLocalTime(char* out, int size) {
    // Emptied first so that the caller has a valid string even when the clock cannot be read; size
    // must therefore be at least 1.
    out[0] = '\0';
    win32::SYSTEMTIME t;
    if (!win32::GetLocalTime(&t)) {
        return false;
    }
    return sprintf_s(out, static_cast<std::size_t>(size), "%d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth,
                     t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds) > 0;
}

int JotterImpl::FormatStamp(char* out, int size) {
    char time[kTimeSize];
    if (!FormatLocalTime(time, kTimeSize)) {
        out[0] = '\0';
        return 0;
    }
    const int n = sprintf_s(out, static_cast<std::size_t>(size), "[%s][P:%llu/T:%llu]", time,
                            static_cast<unsigned long long>(win32::GetCurrentProcessId()),
                            static_cast<unsigned long long>(win32::GetCurrentThreadId()));
    // Failure is reported as 0, which callers take as "no stamp".
    return n < 0 ? 0 : n;
}

// Returns the prefix length, 0 when there is to be no prefix, or a negative number when it does
// not fit. BeginLine accepts 0 and goes on, while WriteEnterLeave drops the line.
int JotterImpl::FormatPrefix(char* buffer, int size, const char* tag, const char* levelName, const char* function,
                             const char* file, int line) const {
    if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || buffer == nullptr ||
        size <= 0 || *file == '\0') {
        return 0;
    }
    const bool toFile = (outFlags_ & kOutputToFile) != 0 && file_ != nullptr;
    // Without an open file a prefix is made only if the flags ask for it.
    if (!toFile && (outFlags_ & kPrefixWithoutFile) == 0) {
        return 0;
    }
    char name[kPathMax];
    // Only the name behind the last separator goes into the line, which keeps long source paths
    // out of the log.
    SplitPath(file, nullptr, name);
    if (name[0] == '\0') {
        return 0;
    }
    char stamp[kStampSize];
    if (FormatStamp(stamp, kStampSize) == 0) {
        return 0;
    }
    const std::size_t bufSize = static_cast<std::size_t>(size);
    if (*tag != '\0') {
        return sprintf_s(buffer, bufSize, "%s[%s][%s][%s:%d %s]", stamp, levelName, tag, name, line, function);
    }
    return sprintf_s(buffer, bufSize, "%s[%s][%s:%d %s]", stamp, levelName, name, line, function);
}

// ---- Writing (registry lock held) ----------------------------------------

void JotterImpl::PrepareFile() {
    if (file_ != nullptr) {
        FollowPath();
    }
    if (file_ != nullptr) {
        RotateIfNeeded();
    } else {
        OpenLogFile();
    }
}

void JotterImpl::OpenLogFile(bool reopen) {
    // needOpen is set for the first line and after a rotation; a failed open
    // is tried again from retryOpenAt_ on, so that a moment without inodes
    // or space does not silence the log for the rest of the process.
    const bool retry = retryOpen_ && QMOS_GetTickMs() >= retryOpenAt_;
    if (!needOpen_ && !retry) {
        return;
    }
    needOpen_ = false;
    retryOpen_ = false;
    if (file_ == nullptr) {
        if (retry) {
            strcpy_s(fileName_, kPathMax, resolvedName_);
        }
        // Regular files only: a link planted at the name is not written
        // through and a FIFO does not block the line; either goes to the
        // fallback like a file that cannot be opened.
        sprintf_s(openPath_, kPathMax, "%s%s", dir_, fileName_);
        file_ = QMOS_FopenRegular(openPath_, kAppendMode);
        if (file_ == nullptr) {
            sprintf_s(openPath_, kPathMax, "%s%s", dir_, fallbackName_.c_str());
            strcpy_s(fileName_, kPathMax, fallbackName_.c_str());
            file_ = QMOS_FopenRegular(openPath_, kAppendMode);
            if (file_ == nullptr) {
                retryOpen_ = true;
                retryOpenAt_ = QMOS_GetTickMs() + QMOS_ScaledMs(kRetryOpenMs);
                return;
            }
        }
        lineCut_ = false;
        QMOS_FileInfo info;
        if (QMOS_FileInfoOf(file_, &info) != 0) {
            info = QMOS_FileInfo();
        }
        fileId_ = info.id;
        fileSize_ = info.size;
        nextPathCheck_ = QMOS_GetTickMs() + QMOS_ScaledMs(kPathCheckMs);
    }
    char time[kTimeSize];
    if ((!reopen || fileSize_ == 0) && lineBuf_ != nullptr && FormatLocalTime(time, kTimeSize)) {
        const int n = sprintf_s(lineBuf_.get(), kLineBufSize, "Jotter(v3.0) %s%s\r\n", "Begin Time:", time);
        if (n > 0) {
            WriteToFile(lineBuf_.get(), n);
        }
    }
}

void JotterImpl::FollowPath(bool pathChanged) {
    if (!pathChanged) {
        // The file's end, not a count of this logger's own lines: what other
        // processes appended counts. A seek, since an fstat just after a
        // write costs about three writes.
        const long size = QMOS_AppendedFileSize(file_);
        if (size < 0) {
            return;
        }
        fileSize_ = size;
        // Another process renames the file only when it rotates it, that is
        // once it is full: a full file is when to look at the path. Now and
        // then (about once a second) it is looked at anyway, for a file that
        // someone else moved away or removed.
        const std::uint64_t now = QMOS_GetTickMs();
        if (fileSize_ < maxSize_ && now < nextPathCheck_) {
            return;
        }
        nextPathCheck_ = now + QMOS_ScaledMs(kPathCheckMs);
        QMOS_FileInfo named;
        if (QMOS_PathInfoOf(openPath_, &named) == 0 && named.id == fileId_) {
            return;
        }
    }
    // Another process rotated the file away (or removed it): its lines now
    // go to the file the path names, which is made when it is missing.
    QMOS_Fclose(file_);
    file_ = nullptr;
    needOpen_ = true;
    OpenLogFile(true);
}

void JotterImpl::RotateIfNeeded() {
    if (file_ == nullptr) {
        return;
    }
    // fileSize_ was measured just before (FollowPath): other processes'
    // lines count, so the file exceeds its limit by at most one line per
    // writing process.
    if (fileSize_ < maxSize_) {
        return;
    }
    // Without copy names (no ".") or without a listing there is nothing to
    // rotate: the file stays open and keeps growing rather than going silent.
    const char* dot = std::strrchr(fileName_, '.');
    if (dot == nullptr) {
        return;
    }
    // Processes that share the file rotate it one at a time, under a lock on
    // the file itself; one that waited finds the file rotated away and
    // follows the path instead. A process stopped while it rotates delays
    // the others' rotations, never their lines.
    if (rotateAfter_ != 0) {
        if (QMOS_GetTickMs() < rotateAfter_) {
            return;
        }
        rotateAfter_ = 0;
    }
    if (QMOS_LockOpenFile(file_, kRotateLockWaitMs) != 0) {
        rotateAfter_ = QMOS_GetTickMs() + QMOS_ScaledMs(kRetryOpenMs);
        return;
    }
    // Another process may have rotated the file while this one waited.
    QMOS_FileInfo named;
    if (QMOS_PathInfoOf(openPath_, &named) != 0 || named.id != fileId_) {
        QMOS_UnlockOpenFile(file_);
        FollowPath(true);
        return;
    }
    fileSize_ = named.size;
    if (fileSize_ < maxSize_) {
        QMOS_UnlockOpenFile(file_);
        return;
    }
    QMOS_DIR* listing = QMOS_OpenDir(dir_[0] != '\0' ? dir_ : ".");
    if (listing == nullptr) {
        QMOS_UnlockOpenFile(file_);
        return;
    }

    const std::size_t baseLen = static_cast<std::size_t>(dot - fileName_);
    const std::string dir = dir_;
    const std::string base(fileName_, baseLen);
    const std::string ext = dot;
    std::map<int, std::string> copies;  // copy number -> entry name; 0 is the current file
    QMOS_DirEntry buffer;
    QMOS_DirEntry* entry = nullptr;
    while (QMOS_ReadDir_S(listing, &buffer, &entry) == 0 && entry != nullptr) {
        const int k = CopyNumber(entry->name, fileName_, baseLen, maxFiles_);
        if (k == maxFiles_) {
            QMOS_Remove((dir + entry->name).c_str());
        } else if (k >= 0 && k < maxFiles_) {
            copies[k] = entry->name;
        }
    }
    QMOS_CloseDir(listing);

    // From the top down, so each copy moves to a number that is free by then.
    // A rename replaces what stands at its target, so a number still taken
    // (a copy that could not move on, an entry that cannot be removed, a
    // second entry with the same number) ends the moves there: the copies
    // below it, the current file included, stay where they are and no kept
    // copy is overwritten.
    bool currentMoved = true;
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
        const std::string to = dir + base + "_" + std::to_string(it->first + 1) + ext;
        if (QMOS_GetFileKind(to.c_str()) != QMOS_FILE_MISSING ||
            QMOS_Rename((dir + it->second).c_str(), to.c_str()) != 0) {
            currentMoved = false;
            break;
        }
    }

    if (!currentMoved) {
        // The current file is still in place: go on appending to it rather
        // than emptying it.
        QMOS_UnlockOpenFile(file_);
        return;
    }
    // Made as a regular file only: a link planted meanwhile is not
    // truncated through. The lock ends with the old file's close.
    const std::string path = dir + fileName_;
    if (QMOS_FILE* fresh = QMOS_FopenRegular(path.c_str(), "w")) {
        QMOS_Fclose(fresh);
    }
    QMOS_Fclose(file_);
    file_ = nullptr;
    needOpen_ = true;
    OpenLogFile();
}

int JotterImpl::BeginLine(const char* tag, const char* function, const char* file, int line, int level) {
    const int n = FormatPrefix(lineBuf_.get(), kLineBufSize, tag, LevelName(level), function, file, line);
    // 0 is a valid result and means a line without a prefix; only -1 tells the caller to drop the
    // line.
    return n < 0 || n > kLineBufSize - 1 ? -1 : n;
}

// Expects `used` characters of finished text at the start of lineBuf_. If the line end does not
// fit behind them, the whole line is dropped.
void JotterImpl::EndLine(int used) {
    const int n = sprintf_s(lineBuf_.get() + used, static_cast<std::size_t>(kLineBufSize - used), "%s", "\r\n");
    if (n < 0 || used + n >= kLineBufSize) {
        return;
    }
    if ((outFlags_ & kOutputToFile) != 0) {
        WriteToFile(lineBuf_.get(), used + n);
    }
}

void JotterImpl::WriteNarrow(const char* tag, const char* function, const char* file, int line, int level,
                             const char* format, va_list args) {
    // The threshold is inclusive: with level_ 2, levels 0 to 2 are written and 3 is dropped.
    if (format == nullptr || function == nullptr || file == nullptr || tag == nullptr || level > level_ ||
        lineBuf_ == nullptr) {
        return;
    }
    const int n = BeginLine(tag, function, file, line, level);
    if (n < 0) {
        return;
    }
    const int m = vsprintf_s(lineBuf_.get() + n, static_cast<std::size_t>(kLineBufSize - n), format, args);
    // A message that does not fit is dropped whole, prefix included, so the file holds no half
    // lines.
    if (m < 0 || n + m >= kLineBufSize) {
        return;
    }
    EndLine(n + m);
}

void JotterImpl::WriteWide(const char* tag, const char* function, const char* file, int line, int level,
                           const wchar_t* format, va_list args) {
    if (format == nullptr || function == nullptr || file == nullptr || tag == nullptr || level > level_ ||
        lineBuf_ == nullptr) {
        return;
    }
    int n = BeginLine(tag, function, file, line, level);
    if (n < 0) {
        return;
    }
    // Marks the text of a wide line; its length is added to n so that the converted text goes
    // behind it.
    const int label = sprintf_s(lineBuf_.get() + n, static_cast<std::size_t>(kLineBufSize - n), "%s", "Content:");
    if (label < 0) {
        return;
    }
    n += label;
    // Allocated with the first wide line and then kept, so loggers with narrow lines only do
    // without it. After a failed allocation the next wide line tries again.
    if (wideBuf_ == nullptr) {
        wideBuf_.reset(new (std::nothrow) wchar_t[kLineBufSize]);
        if (wideBuf_ == nullptr) {
            return;
        }
    }
    // The size counts wide characters, not bytes. Unlike vsnprintf, vswprintf returns a negative
    // number when the text does not fit, so there is no cut text to handle.
    if (std::vswprintf(wideBuf_.get(), kLineBufSize, format, args) < 0) {
        return;
    }
    // Gets only the room behind prefix and label. One wide character may need several bytes, so a
    // text that fitted wideBuf_ can still be too long here.
    const int m = WideToAnsi(wideBuf_.get(), lineBuf_.get() + n, kLineBufSize - n);
    if (m < 0 || n + m >= kLineBufSize) {
        return;
    }
    EndLine(n + m);
}

void JotterImpl::WriteEnterLeave(const char* tag, const char* function, const char* file, int line, bool enter) {
    // Traces have no level of their own: they are written only when the threshold is at
    // kLevelDebug or above.
    if (function == nullptr || file == nullptr || tag == nullptr || level_ < kLevelDebug || lineBuf_ == nullptr) {
        return;
    }
    char prefix[kTracePrefixSize];
    // The prefix has a buffer of its own because lineBuf_ is the target of the format below, and
    // source and target must not overlap.
    if (FormatPrefix(prefix, kTracePrefixSize, tag, "Dbg", function, file, line) <= 0) {
        return;
    }
    if ((outFlags_ & kOutputToFile) != 0) {
        const int n = sprintf_s(lineBuf_.get(), kLineBufSize, "%s[%s]%s", prefix, enter ? "Enter" : "Leave", "\r\n");
        if (n > 0) {
            WriteToFile(lineBuf_.get(), n);
        }
    }
}

void JotterImpl::WriteToFile(const char* text, int length) {
    if (file_ == nullptr || length < 1) {
        return;
    }
    if (lineCut_) {
        lineCut_ = QMOS_Fwrite("\r\n", 1, 2, file_) != 2;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    const bool whole = QMOS_Fwrite(text, 1, size, file_) == size;
    if (QMOS_Fflush(file_) == 0 && whole && !lineCut_) {
        fileSize_ += length;
        return;
    }
    // A write that ended short may have left part of the line in the file:
    // when the file grew, the next line begins with a line end of its own.
    const long before = fileSize_;
    QMOS_FileInfo info;
    if (QMOS_FileInfoOf(file_, &info) == 0) {
        fileSize_ = info.size;
        lineCut_ = fileSize_ > before;
    }
}

}  // namespace jotter
