/*
 * Stores texts at head_ and hands them out at tail_, moving a counter only once its slot is
 * settled, so a refused or throwing push leaves the queue unchanged.
 */
#include "service/MessageRing.h"

#include <cstddef>

#include "safebnd/safebnd.h"

MessageRing::MessageRing(std::uint32_t capacity) : capacity_(capacity), slots_(new char*[capacity]()) {}

MessageRing::~MessageRing() {
    // Tests != because head_ may have wrapped below tail_: with tail_ 4294967295, head_ 1 and 2048
    // slots, slots 2047 and 0 are freed.
    while (head_ != tail_) {
        delete[] Slot(tail_);
        ++tail_;
    }
}

bool MessageRing::PushCopy(const char* data, std::uint32_t length) {
    // The copy needs length + 1 bytes, which must not wrap to 0.
    if (data == nullptr || length == 0 || length == UINT32_MAX || Full()) {
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    std::unique_ptr<char[]> copy(new char[size]);
    (void)memcpy_s(copy.get(), size, data, length);
    copy[length] = '\0';
    Slot(head_) = copy.release();
    ++head_;
    return true;
}

bool MessageRing::Push(char* text) {
    if (Full()) {
        return false;
    }
    Slot(head_) = text;
    ++head_;
    return true;
}

bool MessageRing::Pop(char** out) {
    if (out == nullptr || head_ == tail_) {
        return false;
    }
    char*& slot = Slot(tail_);
    *out = slot;
    // Clears the ring's own slot through the reference, as the caller now owns the text.
    slot = nullptr;
    ++tail_;
    return *out != nullptr;
}

void MessageRing::SetCountersForTest(std::uint32_t value) {
    if (head_ == tail_) {
        head_ = value;
        tail_ = value;
    }
}
