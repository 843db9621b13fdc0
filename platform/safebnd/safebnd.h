// Bounded C string and memory functions.
//
// Contract shared by all of them: destMax is the whole size of the
// destination. A result of 0 means the operation was done in full. When the
// output does not fit (or an argument is null or a size is 0), nothing
// partial is left behind: a text destination becomes the empty text (when it
// has room for the NUL) and the result is non-zero. Safe for concurrent use
// on distinct destinations.
#pragma once

#include <cstdarg>
#include <cstddef>

// Error results (non-zero).
constexpr int SAFEBND_EINVAL = 22;  // null pointer or zero size
constexpr int SAFEBND_ERANGE = 34;  // does not fit
constexpr int SAFEBND_EOVERLAP = 54;  // memcpy_s on overlapping buffers

// On failure (count > destMax, null src, overlap for memcpy_s) the whole
// destination is zeroed, so no partial copy remains.
int memcpy_s(void* dest, std::size_t destMax, const void* src, std::size_t count);
int memmove_s(void* dest, std::size_t destMax, const void* src, std::size_t count);
// Fills min(count, destMax) bytes with c; non-zero when count > destMax.
// Never optimised away, so it can wipe keys and passwords.
int memset_s(void* dest, std::size_t destMax, int c, std::size_t count);

int strcpy_s(char* dest, std::size_t destMax, const char* src);
// Copies at most count characters of src and terminates.
int strncpy_s(char* dest, std::size_t destMax, const char* src, std::size_t count);
// Appends at most count characters of src; on failure dest becomes empty.
int strncat_s(char* dest, std::size_t destMax, const char* src, std::size_t count);

// The number of characters written without the NUL; -1 when the output does
// not fit destMax (dest becomes empty) or an argument is bad.
int sprintf_s(char* dest, std::size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsprintf_s(char* dest, std::size_t destMax, const char* format, va_list args);
// Writes at most count characters (count < destMax): longer output is cut
// at count and gives -1. With count >= destMax it behaves as sprintf_s.
int snprintf_s(char* dest, std::size_t destMax, std::size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
