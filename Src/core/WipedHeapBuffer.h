// A work buffer on the OS adapter's heap for key material, clear text or
// cipher text: it is wiped before it is released. Owned by one scope.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"

namespace commonutil {

// The text that a buffer of `size` bytes holds up to its first NUL, never
// beyond the buffer.
inline std::string TextUpToNul(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(std::find(data, data + size, 0) - data));
}

// Overwrites a text that held a secret, then empties it.
inline void WipeText(std::string& text) {
    if (!text.empty()) {
        memset_s(&text[0], text.size(), 0, text.size());
    }
    text.clear();
}

class WipedHeapBuffer {
public:
    explicit WipedHeapBuffer(std::size_t size)
        : size_(size), data_(static_cast<unsigned char*>(QMOS_MemMallocS(size, 0, __LINE__, __FILE__))) {}
    ~WipedHeapBuffer() {
        if (data_ != nullptr) {
            memset_s(data_, size_, 0, size_);
            QMOS_MemFreeD(data_, __LINE__, __FILE__);
        }
    }
    WipedHeapBuffer(const WipedHeapBuffer&) = delete;
    WipedHeapBuffer& operator=(const WipedHeapBuffer&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* bytes() { return data_; }
    char* chars() { return reinterpret_cast<char*>(data_); }
    std::string Text() const { return TextUpToNul(data_, size_); }

private:
    std::size_t size_;
    unsigned char* data_;
};

}  // namespace commonutil
