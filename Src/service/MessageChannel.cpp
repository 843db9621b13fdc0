/*
 * Puts every push, pop and count on the two rings behind a scoped Guard, which releases the lock
 * on each way out, also when copying a text throws. The constructor settles which of two locks
 * serves the channel for its whole life.
 */
#include "service/MessageChannel.h"

class MessageChannel::Guard {
public:
    explicit Guard(MessageChannel& channel) : channel_(channel) {
        // The destructor repeats this test, so mutex_ must not change after construction:
        // otherwise a lock could be released that was not taken.
        if (channel_.mutex_ != nullptr) {
            (void)QMOS_MutexLock(channel_.mutex_);
        } else {
            channel_.fallback_.lock();
        }
    }
    ~Guard() {
        if (channel_.mutex_ != nullptr) {
            (void)QMOS_MutexUnLock(channel_.mutex_);
        } else {
            channel_.fallback_.unlock();
        }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    MessageChannel& channel_;
};

MessageChannel::MessageChannel() : inRing_(kRingSlots), outRing_(kRingSlots) {
    void* storage = QMOS_MemMallocS(sizeof(QMOS_Mutex), 0, __LINE__, __FILE__);
    if (storage == nullptr) {
        return;
    }
    QMOS_Mutex* mutex = static_cast<QMOS_Mutex*>(storage);
    // mutex_ is set only after a successful init, so the destructor cannot destroy an
    // uninitialised mutex.
    if (QMOS_MutexInitRecursive(mutex, 0) == 0) {
        mutex_ = mutex;
    } else {
        QMOS_MemFreeD(storage, __LINE__, __FILE__);
    }
}

MessageChannel::~MessageChannel() {
    if (mutex_ != nullptr) {
        (void)QMOS_MutexDestroy(mutex_);
        QMOS_MemFreeD(mutex_, __LINE__, __FILE__);
    }
}

bool MessageChannel::PushReply(const char* data, std::uint32_t length) {
    Guard guard(*this);
    return outRing_.PushCopy(data, length);
}

bool MessageChannel::PopReply(char** out) {
    Guard guard(*this);
    return outRing_.Pop(out);
}

std::uint32_t MessageChannel::ReplyCount() {
    Guard guard(*this);
    return outRing_.Count();
}

bool MessageChannel::PushRequest(const char* data, std::uint32_t length) {
    Guard guard(*this);
    return inRing_.PushCopy(data, length);
}

bool MessageChannel::PopRequest(char** out) {
    Guard guard(*this);
    return inRing_.Pop(out);
}
