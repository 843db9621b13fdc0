// Texts read out of fixed-size byte buffers. Stateless; safe for concurrent
// use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace commonutil {

// The text that a buffer of `size` bytes holds up to its first NUL, never
// beyond the buffer.
inline std::string TextUpToNul(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(std::find(data, data + size, 0) - data));
}

}  // namespace commonutil
