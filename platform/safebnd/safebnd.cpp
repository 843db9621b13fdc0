#include "safebnd/safebnd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Keeps a fill from being dropped as a dead store: the compiler must assume
// the asm reads the memory behind dest.
void ForceWrite(void* dest) { __asm__ __volatile__("" : : "r"(dest) : "memory"); }

bool Overlap(const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + bSize && y < x + aSize;
}

// A failed memory copy clears the whole destination: no partial copy remains.
int FailMemory(void* dest, std::size_t destMax, int error) {
    std::memset(dest, 0, destMax);
    return error;
}

int FailText(char* dest, int error) {
    dest[0] = '\0';
    return error;
}

// Formatting writes before it knows whether the output fits: an overflow
// wipes what was written, not just the first byte.
int FailFormat(char* dest, std::size_t destMax) {
    std::memset(dest, 0, destMax);
    ForceWrite(dest);
    return -1;
}

}  // namespace

int memmove_s(void* dest, std::size_t destMax, const void* src, std::size_t count) {
    if (dest == nullptr || destMax == 0) {
        return SAFEBND_EINVAL;
    }
    if (src == nullptr) {
        return FailMemory(dest, destMax, SAFEBND_EINVAL);
    }
    if (count > destMax) {
        return FailMemory(dest, destMax, SAFEBND_ERANGE);
    }
    std::memmove(dest, src, count);
    return 0;
}

// memmove_s, except that overlapping buffers are refused.
int memcpy_s(void* dest, std::size_t destMax, const void* src, std::size_t count) {
    if (dest != nullptr && src != nullptr && count <= destMax && Overlap(dest, count, src, count)) {
        return FailMemory(dest, destMax, SAFEBND_EOVERLAP);
    }
    return memmove_s(dest, destMax, src, count);
}

int memset_s(void* dest, std::size_t destMax, int c, std::size_t count) {
    if (dest == nullptr || destMax == 0) {
        return SAFEBND_EINVAL;
    }
    const std::size_t n = count < destMax ? count : destMax;
    std::memset(dest, c, n);
    ForceWrite(dest);
    return count > destMax ? SAFEBND_ERANGE : 0;
}

int strncpy_s(char* dest, std::size_t destMax, const char* src, std::size_t count) {
    if (dest == nullptr || destMax == 0) {
        return SAFEBND_EINVAL;
    }
    if (src == nullptr) {
        return FailText(dest, SAFEBND_EINVAL);
    }
    const std::size_t length = strnlen(src, count < destMax ? count : destMax);
    if (length == destMax) {
        return FailText(dest, SAFEBND_ERANGE);
    }
    std::memmove(dest, src, length);
    dest[length] = '\0';
    return 0;
}

// A whole text is a text cut at a count it can never reach.
int strcpy_s(char* dest, std::size_t destMax, const char* src) { return strncpy_s(dest, destMax, src, destMax); }

int strncat_s(char* dest, std::size_t destMax, const char* src, std::size_t count) {
    if (dest == nullptr || destMax == 0) {
        return SAFEBND_EINVAL;
    }
    if (src == nullptr) {
        return FailText(dest, SAFEBND_EINVAL);
    }
    const std::size_t used = strnlen(dest, destMax);
    if (used == destMax) {  // dest holds no terminated text
        return FailText(dest, SAFEBND_EINVAL);
    }
    const std::size_t room = destMax - used;  // includes the byte for the NUL
    const std::size_t length = strnlen(src, count < room ? count : room);
    if (length == room) {
        return FailText(dest, SAFEBND_ERANGE);
    }
    std::memmove(dest + used, src, length);
    dest[used + length] = '\0';
    return 0;
}

int vsprintf_s(char* dest, std::size_t destMax, const char* format, va_list args) {
    if (dest == nullptr || destMax == 0) {
        return -1;
    }
    if (format == nullptr) {
        dest[0] = '\0';
        return -1;
    }
    const int written = std::vsnprintf(dest, destMax, format, args);
    if (written < 0 || static_cast<std::size_t>(written) >= destMax) {
        return FailFormat(dest, destMax);
    }
    return written;
}

int sprintf_s(char* dest, std::size_t destMax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

int snprintf_s(char* dest, std::size_t destMax, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result;
    if (count >= destMax || dest == nullptr || format == nullptr) {
        result = vsprintf_s(dest, destMax, format, args);
    } else {
        // vsnprintf cuts at count characters and terminates the cut text.
        const int written = std::vsnprintf(dest, count + 1, format, args);
        if (written < 0) {
            result = FailFormat(dest, destMax);
        } else {
            result = static_cast<std::size_t>(written) > count ? -1 : written;
        }
    }
    va_end(args);
    return result;
}
