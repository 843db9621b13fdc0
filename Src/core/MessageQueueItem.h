// One call waiting in the message queue, and the three handler forms it may
// hold. param1, param2 and userData are the poster's own values, passed
// through unchanged; userData always comes last. A handler's int is
// returned by CallSync and ignored when the call is dispatched.
#pragma once

#include <cstdint>

namespace commonutil {

class MessageObject;

using Handler2 = int (*)(MessageObject* message1, void* userData);
using Handler4 = int (*)(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1, void* userData);
using Handler5 = int (*)(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1,
                         MessageObject* message2, void* userData);

// A plain record, copied in and out of the queue. message1 and message2 are
// the queue's own copies while the item waits; whoever takes the item from
// the queue owns them. At most one handler is set.
struct MessageQueueItem {
    void* userData = nullptr;
    std::uintptr_t param1 = 0;
    std::uintptr_t param2 = 0;
    MessageObject* message1 = nullptr;
    MessageObject* message2 = nullptr;
    Handler2 handler2 = nullptr;
    Handler4 handler4 = nullptr;
    Handler5 handler5 = nullptr;
    int logEnabled = 1;
};

}  // namespace commonutil
