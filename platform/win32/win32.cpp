#include "win32/win32.h"

#include "os_adapter/os_adapter.h"

#include <limits.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace win32 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(unsigned int codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

// Collects output units: counts only when there is no destination (size
// query), otherwise writes and fails once the destination is full.
template <typename Unit>
class Output {
public:
    Output(Unit* dst, int dstLen) : dst_(dstLen > 0 ? dst : nullptr), capacity_(dstLen) {}

    bool Put(Unit unit) {
        if (dst_ != nullptr) {
            if (count_ >= capacity_) {
                return false;
            }
            dst_[count_] = unit;
        } else if (count_ == INT_MAX) {
            return false;
        }
        ++count_;
        return true;
    }

    int Count() const { return count_; }

private:
    Unit* dst_;
    int capacity_;
    int count_ = 0;
};

bool PutUtf16(Output<char16_t>& out, char32_t cp) {
    if (cp < 0x10000) {
        return out.Put(static_cast<char16_t>(cp));
    }
    cp -= 0x10000;
    return out.Put(static_cast<char16_t>(0xD800 + (cp >> 10))) && out.Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

bool PutUtf8(Output<char>& out, char32_t cp) {
    if (cp < 0x80) {
        return out.Put(static_cast<char>(cp));
    }
    if (cp < 0x800) {
        return out.Put(static_cast<char>(0xC0 | (cp >> 6))) && out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    if (cp < 0x10000) {
        return out.Put(static_cast<char>(0xE0 | (cp >> 12))) && out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) &&
               out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out.Put(static_cast<char>(0xF0 | (cp >> 18))) && out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F))) &&
           out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F))) && out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Decodes one character of well-formed UTF-8 at s[*i] (end exclusive) and
// advances *i. An ill-formed sequence yields U+FFFD and consumes its maximal
// subpart: the lead byte and the continuation bytes that were still valid,
// so the next character starts at the first byte that broke the sequence.
// The second-byte ranges exclude overlong forms, surrogates and values
// beyond U+10FFFF.
char32_t DecodeUtf8(const unsigned char* s, std::size_t end, std::size_t* i) {
    const unsigned char lead = s[*i];
    if (lead < 0x80) {
        ++*i;
        return lead;
    }
    int need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            lo = 0xA0;
        } else if (lead == 0xED) {
            hi = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            lo = 0x90;
        } else if (lead == 0xF4) {
            hi = 0x8F;
        }
    } else {
        ++*i;
        return kReplacement;
    }
    std::size_t at = *i + 1;
    for (int k = 0; k < need; ++k, ++at) {
        if (at >= end || s[at] < lo || s[at] > hi) {
            *i = at;
            return kReplacement;
        }
        cp = (cp << 6) | (s[at] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    *i = at;
    return cp;
}

// errno values standing for ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS
// (bad code page) and ERROR_INSUFFICIENT_BUFFER.
int Fail(int error) {
    errno = error;
    return 0;
}

thread_local std::uint32_t t_threadId = 0;

// A forked child runs on a new thread id: forget the one cached by the
// thread that called fork.
void ForgetThreadId() { t_threadId = 0; }

}  // namespace

bool GetLocalTime(SYSTEMTIME* time) {
    if (time == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        std::memset(time, 0, sizeof *time);
        return false;
    }
    // localtime_r takes a process-wide lock; every log line asks for the
    // time, so each thread converts a given second only once. Offsets to
    // local time change only at whole seconds.
    thread_local time_t t_cachedSecond = -1;
    thread_local struct tm t_cachedLocal;
    if (now.tv_sec != t_cachedSecond) {
        if (localtime_r(&now.tv_sec, &t_cachedLocal) == nullptr) {
            t_cachedSecond = -1;
            std::memset(time, 0, sizeof *time);
            return false;
        }
        t_cachedSecond = now.tv_sec;
    }
    const struct tm& local = t_cachedLocal;
    time->wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    time->wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    time->wDay = static_cast<std::uint16_t>(local.tm_mday);
    time->wHour = static_cast<std::uint16_t>(local.tm_hour);
    time->wMinute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second (tm_sec 60) is shown as the last second of the minute.
    time->wSecond = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    time->wMilliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
    return true;
}

std::uint32_t GetCurrentThreadId() {
    static const int forkHook = pthread_atfork(nullptr, nullptr, &ForgetThreadId);
    (void)forkHook;
    if (t_threadId == 0) {
        t_threadId = static_cast<std::uint32_t>(gettid());
    }
    return t_threadId;
}

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t GetModuleFileNameA(const void* module, char* buffer, std::uint32_t size) {
    if (module != nullptr || buffer == nullptr || size == 0) {
        return static_cast<std::uint32_t>(Fail(EINVAL));
    }
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        if (length >= 0) {
            errno = ENAMETOOLONG;
        }
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(length);
    if (n < size) {
        std::memcpy(buffer, path, n);
        buffer[n] = '\0';
        return static_cast<std::uint32_t>(n);
    }
    std::memcpy(buffer, path, size - 1);
    buffer[size - 1] = '\0';
    errno = ENOBUFS;
    return size;
}

int MultiByteToWideChar(unsigned int codePage, std::uint32_t /*flags*/, const char* src, int srcLen, char16_t* dst,
                        int dstLen) {
    if (!IsUtf8CodePage(codePage)) {
        return Fail(EINVAL);
    }
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && dst == nullptr)) {
        return Fail(EINVAL);
    }
    const std::size_t end = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(src);
    Output<char16_t> out(dst, dstLen);
    std::size_t i = 0;
    while (i < end) {
        if (bytes[i] < 0x80) {
            if (!out.Put(static_cast<char16_t>(bytes[i]))) {
                return Fail(ENOBUFS);
            }
            ++i;
            continue;
        }
        if (!PutUtf16(out, DecodeUtf8(bytes, end, &i))) {
            return Fail(ENOBUFS);
        }
    }
    return out.Count();
}

int WideCharToMultiByte(unsigned int codePage, std::uint32_t /*flags*/, const char16_t* src, int srcLen, char* dst,
                        int dstLen, const char* /*defaultChar*/, bool* /*usedDefault*/) {
    if (!IsUtf8CodePage(codePage)) {
        return Fail(EINVAL);
    }
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && dst == nullptr)) {
        return Fail(EINVAL);
    }
    std::size_t end;
    if (srcLen == -1) {
        end = 0;
        while (src[end] != 0) {
            ++end;
        }
        ++end;
    } else {
        end = static_cast<std::size_t>(srcLen);
    }
    Output<char> out(dst, dstLen);
    for (std::size_t i = 0; i < end; ++i) {
        char32_t cp = src[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < end && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        }
        if (!PutUtf8(out, cp)) {
            return Fail(ENOBUFS);
        }
    }
    return out.Count();
}

std::uint32_t GetLastError() { return static_cast<std::uint32_t>(errno); }

void Sleep(std::uint32_t ms) { QMOS_SleepMs(ms); }

int _access(const char* path, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return access(path, mode) == 0 ? 0 : -1;
}

bool GetFileAttributesExA(const char* path, GET_FILEEX_INFO_LEVELS level, WIN32_FILE_ATTRIBUTE_DATA* data) {
    if (path == nullptr || data == nullptr || level != GetFileExInfoStandard) {
        errno = EINVAL;
        return false;
    }
    // Like Windows, a link is described itself, not the file it points to.
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return false;
    }
    std::uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    } else {
        if (S_ISDIR(st.st_mode)) {
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        }
        if ((st.st_mode & S_IWUSR) == 0) {
            attributes |= FILE_ATTRIBUTE_READONLY;
        }
    }
    data->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<std::uint32_t>(size >> 32);
    data->nFileSizeLow = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
    return true;
}

bool SetFileAttributesA(const char* path, std::uint32_t attributes) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    // The mode is changed through a descriptor of the file itself: a link
    // at the path is not followed (ELOOP) and a FIFO does not block the
    // open; only a regular file or a directory is changed.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool changed = false;
    if (fstat(fd, &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            errno = EINVAL;
        } else {
            mode_t mode = st.st_mode & 07777;
            if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
            } else {
                mode |= S_IWUSR;
            }
            changed = fchmod(fd, mode) == 0;
        }
    }
    const int error = errno;
    close(fd);
    errno = error;
    return changed;
}

int DeleteFileA(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Only a regular file is deleted; a link, FIFO, socket or device that
    // stands where a file of the library is expected is left in place.
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 0;
    }
    return unlink(path) == 0 ? 1 : 0;
}

int _mbsicmp(const unsigned char* a, const unsigned char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return strcasecmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

}  // namespace win32
