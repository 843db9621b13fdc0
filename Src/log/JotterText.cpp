/*
 * Converts narrow text to UTF-16 through the system call, and wchar_t text to UTF-8 by hand. The
 * two inbound functions differ only in the code page they hand to one shared helper, which serves
 * both the size query and the conversion. The outbound one encodes one character at a time and
 * leaves an empty text rather than a partial one when space runs out.
 */
#include "log/JotterText.h"

#include <cstdint>
#include <cstring>

#include "win32/win32.h"

namespace jotter {

namespace {

int ToWide(unsigned int codePage, const char* text, char16_t* buffer, int* length) {
    if (text == nullptr || length == nullptr) {
        return 0;
    }
    const int srcLen = static_cast<int>(std::strlen(text));
    // A source length of 0 is an invalid argument to MultiByteToWideChar, so empty text is
    // answered here, for the size query as well.
    if (srcLen == 0) {
        if (buffer == nullptr) {
            *length = 0;
        }
        return 0;
    }
    if (buffer == nullptr) {
        *length = win32::MultiByteToWideChar(codePage, 0, text, srcLen, nullptr, 0);
        return *length;
    }
    if (*length <= 0) {
        return 0;
    }
    return win32::MultiByteToWideChar(codePage, 0, text, srcLen, buffer, *length);
}

// Writes the UTF-8 form of one scalar value; returns its length in bytes.
int EncodeUtf8(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

int AnsiToWide(const char* text, char16_t* buffer, int* length) {
    return ToWide(win32::CP_ACP, text, buffer, length);
}

int Utf8ToWide(const char* text, char16_t* buffer, int* length) {
    return ToWide(win32::CP_UTF8, text, buffer, length);
}

int WideToAnsi(const wchar_t* text, char* buffer, int size) {
    if (text == nullptr || buffer == nullptr || size <= 0) {
        return -1;
    }
    int used = 0;
    for (; *text != L'\0'; ++text) {
        // A negative wchar_t becomes a huge unsigned value, so the range check below catches it
        // too.
        std::uint32_t cp = static_cast<std::uint32_t>(*text);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
        }
        char bytes[4];
        const int n = EncodeUtf8(cp, bytes);
        // Equality also fails, which keeps one byte for the NUL: a three-byte character fits a
        // buffer of 4 but not of 3.
        if (used + n >= size) {
            buffer[0] = '\0';
            return -1;
        }
        std::memcpy(buffer + used, bytes, static_cast<std::size_t>(n));
        used += n;
    }
    buffer[used] = '\0';
    return used;
}

}  // namespace jotter
