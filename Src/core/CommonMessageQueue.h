// A general-purpose asynchronous call queue. Posters on any thread hand over
// a handler with its arguments and up to two messages; the queue keeps its
// own copies of the messages (made through Clone), and its one dispatch
// thread calls the handlers later, one at a time, oldest first, then deletes
// the copies. CallSync calls a handler at once on the caller's thread with
// the caller's own messages, never at the same time as another handler.
//
// Locks: `queueLock` guards `items` and is held only to insert or remove one
// item, never while a handler runs. `dispatchTurn` is held (as a turn, not a
// mutex) around every handler call, dispatched or synchronous; the
// dispatcher releases `queueLock` before it takes the turn. Both may be
// taken again by their holder, so a handler may call PostMessage or CallSync.
//
// The instance is created on the heap by the first getInst, which starts the
// detached dispatch thread, and is never destroyed: that thread uses it until
// the process ends, also while static objects are destroyed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/DispatchTurn.h"
#include "core/MessageQueueItem.h"
#include "os_adapter/os_adapter.h"

namespace commonutil {

class CommonMessageQueue {
public:
    static CommonMessageQueue* getInst();

    CommonMessageQueue(const CommonMessageQueue&) = delete;
    CommonMessageQueue& operator=(const CommonMessageQueue&) = delete;

    // Queue a call; a null message stays null, a null handler is queued and
    // calls nothing. logEnabled 0 keeps the call's two dispatch lines out of
    // the log. Always 0.
    int PostMessage(const MessageObject* message1, Handler2 handler, void* userData, int logEnabled);
    int PostMessage(std::uintptr_t param1, std::uintptr_t param2, const MessageObject* message1, Handler4 handler,
                    void* userData);
    int PostMessage(std::uintptr_t param1, std::uintptr_t param2, const MessageObject* message1,
                    const MessageObject* message2, Handler5 handler, void* userData);

    // The handler's result; -1 (and no call) when handler is null. Waits
    // while a handler runs on another thread.
    int CallSync(MessageObject* message1, Handler2 handler, void* userData);
    int CallSync(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1, Handler4 handler,
                 void* userData);
    int CallSync(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1, MessageObject* message2,
                 Handler5 handler, void* userData);

    // The dispatch thread's body: dispatches while msgqueueDispatch gives 0.
    static unsigned int msgqueueDispathThread(void* queue);
    // Waits for one item and calls its handler. 0 after each item; 1 when the
    // semaphore fails, which ends the dispatch thread.
    int msgqueueDispatch();

    // For tests: threads waiting for the handler turn.
    std::size_t WaitingForTurn() { return dispatchTurn.Waiting(); }

private:
    CommonMessageQueue();

    // Copies the messages into item and queues it.
    int Enqueue(MessageQueueItem item, const MessageObject* message1, const MessageObject* message2);

    QMOS_Mutex queueLock;
    DispatchTurn dispatchTurn;
    QMOS_Sem semaphore;  // one count per item in `items`
    std::deque<MessageQueueItem> items;  // newest at the front, oldest at the back
};

}  // namespace commonutil
