// Memory that held a secret (key material, clear text, cipher text) is
// wiped before it is given up: WipeText for a text, WipedHeapBuffer for a
// work buffer on the OS adapter's heap. The wipe is safebnd's memset_s,
// which the compiler cannot drop as a dead store. Each object is owned by
// one scope.
#pragma once

#include <cstddef>
#include <string>

#include "base/BufferText.h"
#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"

namespace commonutil {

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
