// One request/reply pair of the message service: `inRing` holds request
// texts, `outRing` reply and notification texts, 2048 slots each.
//
// Safe for concurrent use: host threads, the service worker and
// proxy-detection threads push and pop at once. Every ring operation runs
// under the channel's recursive platform mutex; when the platform cannot
// create it, a std::recursive_mutex of the channel stands in, so a channel
// is never left unguarded. The lock is held only for the ring operation
// itself.
#pragma once

#include <cstdint>
#include <mutex>

#include "os_adapter/os_adapter.h"
#include "service/MessageRing.h"

class MessageChannel {
public:
    static constexpr std::uint32_t kRingSlots = 2048;

    MessageChannel();
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    bool PushReply(const char* data, std::uint32_t length);
    bool PopReply(char** out);
    std::uint32_t ReplyCount();

    bool PushRequest(const char* data, std::uint32_t length);
    bool PopRequest(char** out);

    // False when the platform mutex could not be made and the stand-in
    // guards the rings.
    bool HasPlatformMutex() const { return mutex_ != nullptr; }

private:
    class Guard;

    MessageRing inRing_;
    MessageRing outRing_;
    QMOS_Mutex* mutex_ = nullptr;  // owned; null when the platform failed
    std::recursive_mutex fallback_;
};
