/*
 * Both constructors fill the byte buffer through CopyIn, and Clone gets there through the copy
 * constructor, so a clone and its source never share bytes.
 */
#include "core/BuffMessageObject.h"

#include <cstddef>
#include <cstdlib>

#include "safebnd/safebnd.h"

namespace commonutil {

BuffMessageObject::BuffMessageObject(std::uint32_t word1, std::uint32_t word2, const void* data, int size)
    : word1(word1), word2(word2) {
    CopyIn(data, size);
}

BuffMessageObject::BuffMessageObject(const BuffMessageObject& other)
    : MessageObject(other), word1(other.word1), word2(other.word2) {
    CopyIn(other.buffer, other.size);
}

BuffMessageObject::~BuffMessageObject() {
    std::free(buffer);
    buffer = nullptr;
    size = 0;
}

MessageObject* BuffMessageObject::Clone() const { return new BuffMessageObject(*this); }

void BuffMessageObject::CopyIn(const void* data, int count) {
    if (data == nullptr || count < 1) {
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(count);
    buffer = static_cast<unsigned char*>(std::malloc(bytes));
    if (buffer != nullptr) {
        // Set only once the allocation has succeeded, so a non-zero size always comes with a
        // buffer of that many bytes.
        size = count;
        memcpy_s(buffer, bytes, data, bytes);
    }
}

}  // namespace commonutil
