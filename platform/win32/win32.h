// The Windows API calls the library makes, under their Windows names inside
// namespace win32, with plain C++ types, implemented over POSIX. Texts are
// UTF-8 (the "ANSI code page" here); wide texts are UTF-16 (char16_t).
// Every function is safe for concurrent use.
#pragma once

#include <cstdint>

namespace win32 {

struct SYSTEMTIME {
    std::uint16_t wYear;
    std::uint16_t wMonth;  // 1 to 12
    std::uint16_t wDayOfWeek;  // 0 = Sunday
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
};

// Local date and time with milliseconds. false (and a zeroed record) when
// the local time cannot be had.
bool GetLocalTime(SYSTEMTIME* time);

std::uint32_t GetCurrentThreadId();   // the kernel's thread id (gettid)
std::uint32_t GetCurrentProcessId();

// The path of the running executable (module must be null). Returns the
// number of characters copied without the NUL; 0 on failure. A buffer that
// is too small receives the path cut to size - 1 characters and the result
// is size.
std::uint32_t GetModuleFileNameA(const void* module, char* buffer, std::uint32_t size);

// Code pages: 65001 is UTF-8, 0 the system's ANSI code page (also UTF-8).
constexpr unsigned int CP_ACP = 0;
constexpr unsigned int CP_UTF8 = 65001;

// UTF-8 to UTF-16. srcLen -1 means src is NUL-terminated and the NUL is
// converted too. dstLen 0 returns the number of units needed and writes
// nothing. Returns the number of units written, 0 on failure (bad code page,
// null src, buffer too small). Invalid UTF-8 becomes U+FFFD.
int MultiByteToWideChar(unsigned int codePage, std::uint32_t flags, const char* src, int srcLen, char16_t* dst,
                        int dstLen);
// UTF-16 to UTF-8, with the same conventions; a lone surrogate becomes
// U+FFFD. defaultChar and usedDefault are accepted and ignored (UTF-8 can
// write every character).
int WideCharToMultiByte(unsigned int codePage, std::uint32_t flags, const char16_t* src, int srcLen, char* dst,
                        int dstLen, const char* defaultChar, bool* usedDefault);

std::uint32_t GetLastError();  // errno of the calling thread

// Sleeps through the OS adapter's sleep seam (QMOS_SleepMs).
void Sleep(std::uint32_t ms);

// access(2): 0 when the path exists (mode 0) or allows the access, else -1.
int _access(const char* path, int mode);

// File attributes. Read-only means the owner has no write permission; a
// symbolic link is a reparse point and has no other attribute.
constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    std::uint32_t dwFileAttributes;
    std::uint32_t nFileSizeHigh;
    std::uint32_t nFileSizeLow;
};

// lstat(2): a link at the last component is described, not followed. false
// (GetLastError tells why) when the path cannot be examined.
bool GetFileAttributesExA(const char* path, GET_FILEEX_INFO_LEVELS level, WIN32_FILE_ATTRIBUTE_DATA* data);
// Sets or clears the read-only state (the owner's write bit) of a regular
// file or a directory; other attributes are ignored. A link at the last
// component is not followed and nothing else is changed: false (ELOOP for a
// link, EINVAL for a FIFO, socket or device) on failure.
bool SetFileAttributesA(const char* path, std::uint32_t attributes);
// unlink(2) of a regular file: 1 when it was removed, 0 otherwise. Anything
// else at the path (a link, a directory, a FIFO, ...) is left in place
// (EINVAL, EISDIR).
int DeleteFileA(const char* path);

// Case-insensitive comparison of two texts (ASCII letters fold); <0, 0, >0.
int _mbsicmp(const unsigned char* a, const unsigned char* b);

}  // namespace win32
