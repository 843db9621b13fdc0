// UTF-8 <-> UTF-16 conversion, for the masking that counts UTF-16 units.
// Stateless; safe for concurrent use.
#pragma once

#include <string>

namespace commonutil {

// Invalid input becomes U+FFFD; the result ends at an embedded NUL.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace commonutil
