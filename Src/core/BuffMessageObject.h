// A message carrying two 32-bit values and its own copy of a byte buffer,
// taken from the C heap. Copies (and clones) copy the bytes, so each object
// frees only its own buffer. Not shared between threads: the queue hands
// each handler a copy of its own.
#pragma once

#include <cstdint>

#include "core/MessageObject.h"

namespace commonutil {

class BuffMessageObject : public MessageObject {
public:
    // Copies size bytes of data; no buffer (and size 0) when data is null,
    // size is below 1 or the allocation fails.
    BuffMessageObject(std::uint32_t word1, std::uint32_t word2, const void* data, int size);
    BuffMessageObject(const BuffMessageObject& other);
    BuffMessageObject& operator=(const BuffMessageObject&) = delete;
    ~BuffMessageObject() override;

    MessageObject* Clone() const override;

    std::uint32_t GetWord1() const { return word1; }
    std::uint32_t GetWord2() const { return word2; }
    const unsigned char* GetBuffer() const { return buffer; }
    int GetSize() const { return size; }

private:
    void CopyIn(const void* data, int count);

    std::uint32_t word1;
    std::uint32_t word2;
    unsigned char* buffer = nullptr;  // owned, from std::malloc
    int size = 0;
};

}  // namespace commonutil
