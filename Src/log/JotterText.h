// Text conversions of the Jotter library. Wide texts in (AnsiToWide,
// Utf8ToWide) are UTF-16; the wide text out of a wide log format is wchar_t
// (32-bit here). The system's ANSI code page is UTF-8. Free functions without
// state; safe for concurrent use.
#pragma once

namespace jotter {

// Converts text into buffer, which holds *length UTF-16 units, without a
// terminator, and returns the number of units written; 0 for an empty text
// or when the buffer is too small. With a null buffer only stores the number
// of units the text needs into *length (and returns it).
int AnsiToWide(const char* text, char16_t* buffer, int* length);
int Utf8ToWide(const char* text, char16_t* buffer, int* length);

// Converts a NUL-terminated wide text into the ANSI code page (UTF-8) in a
// buffer of `size` bytes, terminated. Returns the number of bytes written
// without the NUL, or -1 when the text does not fit (the buffer then holds
// the empty text). Values that are no Unicode scalar become U+FFFD.
int WideToAnsi(const wchar_t* text, char* buffer, int size);

}  // namespace jotter
