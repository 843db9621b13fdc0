#include "log/Utf16Text.h"

#include <climits>
#include <cstddef>

#include "win32/win32.h"

namespace commonutil {

std::u16string Utf8ToUtf16(const std::string& text) {
    if (text.empty() || text.size() >= static_cast<std::size_t>(INT_MAX)) {
        return std::u16string();
    }
    // UTF-8 never needs more UTF-16 units than it has bytes.
    const int n = static_cast<int>(text.size());
    std::u16string buffer(text.size() + 1, u'\0');
    win32::MultiByteToWideChar(win32::CP_UTF8, 0, text.data(), n, &buffer[0], n + 1);
    buffer.resize(buffer.find(u'\0'));
    return buffer;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    if (text.empty() || text.size() >= static_cast<std::size_t>(INT_MAX / 3)) {
        return std::string();
    }
    // At most 3 bytes a unit (a surrogate pair gives 4 bytes for 2 units).
    const int n = static_cast<int>(text.size());
    std::string buffer(text.size() * 3 + 1, '\0');
    win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), n, &buffer[0], n * 3 + 1, nullptr, nullptr);
    buffer.resize(buffer.find('\0'));
    return buffer;
}

}  // namespace commonutil
