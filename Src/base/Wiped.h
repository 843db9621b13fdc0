// Zeroing and wiping of memory. Every zero fill of the library is ZeroFill,
// which is safebnd's memset_s: the compiler cannot drop it as a dead store,
// so the same call wipes memory that held a secret (key material, clear
// text, cipher text, a record with a clear password) before it is given
// up: WipeText for a text, Wiped for memory that is wiped when its scope
// ends.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "base/BufferText.h"
#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"

namespace commonutil {

// Zero-fills `size` bytes at `data`; memset_s's result (non-zero when data is
// null or size is 0, and then nothing is written).
inline int ZeroFill(void* data, std::size_t size) { return memset_s(data, size, 0, size); }

// Zero-fills an object whole, padding included: a record, a lock block or
// an array of fixed size. (A pointer would be zeroed itself, not what it
// points to: give the range instead.)
template <typename T>
int ZeroFill(T& object) {
    static_assert(std::is_trivially_copyable<T>::value && !std::is_pointer<T>::value && !std::is_const<T>::value,
                  "ZeroFill takes a plain record or array");
    return ZeroFill(&object, sizeof object);
}

// Overwrites a text that held a secret, then empties it.
inline void WipeText(std::string& text) {
    if (!text.empty()) {
        ZeroFill(&text[0], text.size());
    }
    text.clear();
}

// An object that holds a secret, wiped by ZeroFill when its scope ends,
// however it ends. Wiped<T> holds a T in place (a record, or a byte array
// of fixed size) and starts zeroed. Wiped<unsigned char[]> is a byte buffer
// of run-time size on the OS adapter's heap: it may fail to be had (false),
// and holds what the allocator gave until it is written. Not copyable.
template <typename T>
class Wiped {
public:
    Wiped() { ZeroFill(value_); }
    ~Wiped() { ZeroFill(value_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    T& get() { return value_; }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(&value_); }
    char* chars() { return reinterpret_cast<char*>(&value_); }
    std::string Text() const { return TextUpToNul(reinterpret_cast<const unsigned char*>(&value_), sizeof value_); }

private:
    T value_;
};

template <>
class Wiped<unsigned char[]> {
public:
    explicit Wiped(std::size_t size)
        : size_(size), data_(static_cast<unsigned char*>(QMOS_MemMallocS(size, 0, __LINE__, __FILE__))) {}
    ~Wiped() {
        if (data_ != nullptr) {
            ZeroFill(data_, size_);
            QMOS_MemFreeD(data_, __LINE__, __FILE__);
        }
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    unsigned char* bytes() { return data_; }
    char* chars() { return reinterpret_cast<char*>(data_); }
    std::string Text() const { return TextUpToNul(data_, size_); }

private:
    std::size_t size_;
    unsigned char* data_;
};

}  // namespace commonutil
