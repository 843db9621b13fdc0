/*
 * Turns posted calls into handler calls on one detached thread. Each PostMessage overload fills an
 * item and passes it to Enqueue, which clones the messages, stores the item in the deque and
 * raises the semaphore. msgqueueDispatch waits on that semaphore, removes an item and runs its
 * handler while holding the dispatch turn. CallSync bypasses the deque and needs only the turn, so
 * its call can overtake items that were posted earlier.
 */
#include "core/CommonMessageQueue.h"

#include <exception>
#include <memory>

#include "base/Wiped.h"
#include "core/MessageObject.h"
#include "log/UtilLogger.h"
#include "win32/win32.h"

namespace commonutil {

namespace {

// Unlocks on scope exit, so the lock is also given back when push_front throws in Enqueue.
class QueueLockGuard {
public:
    explicit QueueLockGuard(QMOS_Mutex& mutex) : mutex_(mutex) { QMOS_MutexLock(&mutex_); }
    ~QueueLockGuard() { QMOS_MutexUnLock(&mutex_); }
    QueueLockGuard(const QueueLockGuard&) = delete;
    QueueLockGuard& operator=(const QueueLockGuard&) = delete;

private:
    QMOS_Mutex& mutex_;
};

// Each PostMessage overload sets one of the three handler pointers, and the one that is set
// decides which arguments are passed. The handler's result is dropped. The messages are deleted
// after the dispatch, so a handler must not keep pointers to them.
void CallHandler(const MessageQueueItem& item) {
    if (item.handler2 != nullptr) {
        item.handler2(item.message1, item.userData);
    } else if (item.handler4 != nullptr) {
        item.handler4(item.param1, item.param2, item.message1, item.userData);
    } else if (item.handler5 != nullptr) {
        item.handler5(item.param1, item.param2, item.message1, item.message2, item.userData);
    }
}

// -1 without a call for a null handler; otherwise the handler's result,
// called while the turn is held.
template <typename Handler, typename... Args>
int CallInTurn(DispatchTurn& turn, Handler handler, Args... args) {
    if (handler == nullptr) {
        return -1;
    }
    // An exception from the handler passes through to the caller of CallSync, whereas
    // msgqueueDispatch catches and logs it.
    DispatchTurn::Hold hold(turn);
    return handler(args...);
}

}  // namespace

CommonMessageQueue* CommonMessageQueue::getInst() {
    // Initialisation of a local static is thread-safe, so first calls made at the same moment
    // still create one queue and one thread.
    static CommonMessageQueue* const instance = new CommonMessageQueue;
    return instance;
}

CommonMessageQueue::CommonMessageQueue() {
    ZeroFill(queueLock);
    ZeroFill(semaphore);
    QMOS_MutexInitRecursive(&queueLock, 0);
    // The count starts at 0 to match the empty deque, so the dispatch thread blocks until the
    // first Enqueue.
    QMOS_SemInit(&semaphore, 0, 0);

    // Started last: the thread uses every member from its first line on.
    QMOS_PthreadT handle = 0;
    const int ret = QMOS_PthreadCreate(&handle, nullptr, &CommonMessageQueue::msgqueueDispathThread, this);
    if (ret == 0) {
        QMOS_PthreadDetach(handle);
    }
    QEL_LOG_INFO("commonutil::CommonMessageQueue::CommonMessageQueue") << "QMOS_PthreadCreate ret = " << ret;
}

int CommonMessageQueue::PostMessage(const MessageObject* message1, Handler2 handler, void* userData,
                                    int logEnabled) {
    MessageQueueItem item;
    item.userData = userData;
    item.handler2 = handler;
    item.logEnabled = logEnabled;
    return Enqueue(item, message1, nullptr);
}

int CommonMessageQueue::PostMessage(std::uintptr_t param1, std::uintptr_t param2, const MessageObject* message1,
                                    Handler4 handler, void* userData) {
    MessageQueueItem item;
    item.userData = userData;
    item.param1 = param1;
    item.param2 = param2;
    item.handler4 = handler;
    return Enqueue(item, message1, nullptr);
}

int CommonMessageQueue::PostMessage(std::uintptr_t param1, std::uintptr_t param2, const MessageObject* message1,
                                    const MessageObject* message2, Handler5 handler, void* userData) {
    MessageQueueItem item;
    item.userData = userData;
    item.param1 = param1;
    item.param2 = param2;
    item.handler5 = handler;
    return Enqueue(item, message1, message2);
}

int CommonMessageQueue::Enqueue(MessageQueueItem item, const MessageObject* message1,
                                const MessageObject* message2) {
    // Cloned before queueLock is taken, so a large copy does not hold up other posters or the
    // dispatcher. Until the release calls below, the unique_ptrs free the copies if the second
    // Clone or push_front throws.
    std::unique_ptr<MessageObject> copy1(message1 != nullptr ? message1->Clone() : nullptr);
    std::unique_ptr<MessageObject> copy2(message2 != nullptr ? message2->Clone() : nullptr);
    item.message1 = copy1.get();
    item.message2 = copy2.get();
    {
        QueueLockGuard guard(queueLock);
        // Posting A, B, C leaves C, B, A in the deque; the dispatcher takes from the back and so
        // runs A first.
        items.push_front(item);
    }
    // The queued item owns the copies now.
    copy1.release();
    copy2.release();
    // Raised only after the item is in the deque, so the dispatcher finds an item when it wakes.
    QMOS_SemPost(&semaphore);
    return 0;
}

int CommonMessageQueue::CallSync(MessageObject* message1, Handler2 handler, void* userData) {
    // The message is passed on uncloned and is not deleted here: it stays the caller's, who sees
    // any change the handler makes to it.
    return CallInTurn(dispatchTurn, handler, message1, userData);
}

int CommonMessageQueue::CallSync(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1,
                                 Handler4 handler, void* userData) {
    return CallInTurn(dispatchTurn, handler, param1, param2, message1, userData);
}

int CommonMessageQueue::CallSync(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1,
                                 MessageObject* message2, Handler5 handler, void* userData) {
    return CallInTurn(dispatchTurn, handler, param1, param2, message1, message2, userData);
}

unsigned int CommonMessageQueue::msgqueueDispathThread(void* queue) {
    QEL_LOG_INFO("commonutil::CommonMessageQueue::msgqueueDispathThread") << "msgqueueDispathThread start." << queue;
    CommonMessageQueue* self = static_cast<CommonMessageQueue*>(queue);
    while (self->msgqueueDispatch() == 0) {
    }
    return 0;
}

int CommonMessageQueue::msgqueueDispatch() {
    // Waits before taking queueLock; waiting with the lock held would shut out the very poster
    // that has to end the wait.
    if (QMOS_SemWait(&semaphore) != 0) {
        // Without a working semaphore the thread could only spin.
        QEL_LOG_ERROR("commonutil::CommonMessageQueue::msgqueueDispatch")
            << "QMOS_SemWait failed, err = " << win32::GetLastError() << ", dispatching ends";
        return 1;
    }
    MessageQueueItem item;
    std::size_t left = 0;
    {
        QueueLockGuard guard(queueLock);
        if (!items.empty()) {
            item = items.back();
            items.pop_back();
        }
        // Counted after the removal: with three items queued, the first dispatch logs 2.
        left = items.size();
    }
    // Deleted after the turn is released.
    // Declared in reverse: message1 is deleted first.
    const std::unique_ptr<MessageObject> message2(item.message2);
    const std::unique_ptr<MessageObject> message1(item.message1);

    // Taken outside the queueLock scope to avoid a deadlock: a CallSync handler on another thread
    // holds the turn and may need queueLock to post.
    DispatchTurn::Hold turn(dispatchTurn);
    if (item.logEnabled) {
        QEL_LOG_INFO("commonutil::CommonMessageQueue::msgqueueDispatch")
            << "----------------------------- queue size = " << left << " -----------------------------";
    }
    // Read once the turn is held, so the logged time leaves out the wait for it: 1000 here and
    // 1025 afterwards give 25 ms.
    const std::uint64_t t0 = QMOS_GetSystemTime();
    // An exception from a handler must not end the dispatch thread, which
    // would leave every later item waiting for ever.
    try {
        CallHandler(item);
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("commonutil::CommonMessageQueue::msgqueueDispatch")
            << "handler ended by an exception: " << e.what();
    } catch (...) {
        QEL_LOG_ERROR("commonutil::CommonMessageQueue::msgqueueDispatch") << "handler ended by an unknown exception";
    }
    const std::uint64_t t1 = QMOS_GetSystemTime();
    if (item.logEnabled) {
        QEL_LOG_INFO("commonutil::CommonMessageQueue::msgqueueDispatch")
            << "=========================== proc time = " << static_cast<int>(t1 - t0)
            << " ms ===========================";
    }
    // Also reached after a handler's exception, so msgqueueDispathThread goes on to the next item.
    return 0;
}

}  // namespace commonutil
