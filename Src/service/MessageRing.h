// A bounded first-in-first-out queue of owned NUL-terminated texts: a fixed
// array of text pointers indexed by free-running 32-bit counters. `head`
// counts texts ever appended, `tail` texts ever taken; both wrap, which is
// harmless because the capacity (a power of two) divides 2^32.
//
// A queued text is a heap copy (new[]) owned by the ring; whoever pops it
// owns it and releases it with delete[]. Texts still queued are released
// with the ring.
//
// REQUIRES: external synchronisation. MessageChannel guards its rings.
#pragma once

#include <cstdint>
#include <memory>

class MessageRing {
public:
    explicit MessageRing(std::uint32_t capacity);
    ~MessageRing();
    MessageRing(const MessageRing&) = delete;
    MessageRing& operator=(const MessageRing&) = delete;

    // Appends a copy of exactly `length` bytes of `data` (inner NULs
    // included) followed by a NUL. False for a null or empty text, a length
    // that leaves no room for the NUL, or a full ring.
    bool PushCopy(const char* data, std::uint32_t length);
    // Appends the pointer itself and takes ownership; false when full.
    bool Push(char* text);
    // Takes the oldest text into *out. False when out is null or the ring
    // is empty (*out untouched), and for a consumed slot that held no text.
    bool Pop(char** out);
    std::uint32_t Count() const { return head_ - tail_; }

    // Test seam: moves both counters of an empty ring to `value`, so tests
    // can cross the 2^32 wrap.
    void SetCountersForTest(std::uint32_t value);

private:
    bool Full() const { return head_ - tail_ >= capacity_; }
    char*& Slot(std::uint32_t counter) { return slots_[counter & (capacity_ - 1)]; }

    const std::uint32_t capacity_;
    std::unique_ptr<char*[]> slots_;
    std::uint32_t head_ = 0;
    std::uint32_t tail_ = 0;
};
