/*
 * Exercises a message queue that hands posted calls to a dispatch thread and also runs synchronous
 * calls on the caller's own thread. Handlers append text to a shared recorder, and the tests
 * compare that text, and the lines the queue writes to the main log, with what is expected. Where
 * order matters, a gate first occupies the dispatch thread, the test posts items behind it, and
 * opening it lets them run. A test waits for the recorded count and then, by a drain or the gate's
 * destructor, for the running handler to return before it counts log lines.
 */
#include "core/CommonMessageQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/BuffMessageObject.h"
#include "support/Recorded.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using CommonMessageQueueTest = qeltest::TempDirTest;

// What handlers saw, in call order.
using Calls = qeltest::Recorded<std::string>;

// Turns a message into text that outlives it, so a test can compare it after the handler has
// returned. A message with words 1 and 2 and the single byte A gives "buff(1,2,A)".
std::string Describe(const MessageObject* message) {
    // Tested before the cast, because dynamic_cast of a null pointer also gives null and the
    // result would then read "other".
    if (message == nullptr) {
        return "null";
    }
    const auto* buff = dynamic_cast<const BuffMessageObject*>(message);
    if (buff == nullptr) {
        return "other";
    }
    const char* bytes = reinterpret_cast<const char*>(buff->GetBuffer());
    // The length comes from GetSize, so the bytes need no terminating zero.
    return "buff(" + std::to_string(buff->GetWord1()) + "," + std::to_string(buff->GetWord2()) + "," +
           (bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(buff->GetSize())) : "no buffer") + ")";
}

// userData must point to a Calls that outlives the call. The three recording handlers return 2, 4
// and 5, so a synchronous call can be checked to pass back the result of the handler it was given.
int Record2(MessageObject* message1, void* userData) {
    static_cast<Calls*>(userData)->Add("h2 " + Describe(message1));
    return 2;
}

// Parameters 10 and 20 with a null message are recorded as "h4 10 20 null".
int Record4(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1, void* userData) {
    static_cast<Calls*>(userData)->Add("h4 " + std::to_string(param1) + " " + std::to_string(param2) + " " +
                                       Describe(message1));
    return 4;
}

int Record5(std::uintptr_t param1, std::uintptr_t param2, MessageObject* message1, MessageObject* message2,
            void* userData) {
    static_cast<Calls*>(userData)->Add("h5 " + std::to_string(param1) + " " + std::to_string(param2) + " " +
                                       Describe(message1) + " " + Describe(message2));
    return 5;
}

int Nothing(MessageObject*, void*) { return 0; }

// Returns once every handler that was running has returned.
void Drain(CommonMessageQueue* queue) { queue->CallSync(nullptr, &Nothing, nullptr); }

// Holds the dispatch thread inside a handler until Open, so that items queue
// up behind it. The handler records "gate left" before it returns.
class DispatchGate {
public:
    // Returns only once the dispatch thread is inside Hold, so whatever the test posts next has to
    // wait behind it.
    DispatchGate(CommonMessageQueue* queue, Calls* calls) : queue_(queue), calls_(calls) {
        std::future<void> inside = entered_.get_future();
        // Set before the post, because Hold reads open_ on the dispatch thread as soon as the item
        // is taken.
        open_ = opened_.get_future().share();
        queue_->PostMessage(nullptr, &Hold, this, 1);
        inside.wait();
    }
    // Opens the gate even when a failed ASSERT leaves the test early, otherwise the dispatch
    // thread would stay blocked. The drain then keeps this object alive until Hold, which still
    // uses calls_ after the wait, has returned.
    ~DispatchGate() {
        Open();
        Drain(queue_);
    }
    // May be called repeatedly: the flag keeps the destructor from setting the promise a second
    // time, which would throw std::future_error.
    void Open() {
        if (!isOpen_) {
            isOpen_ = true;
            opened_.set_value();
        }
    }

private:
    // Static, so that it converts to a plain handler pointer; the gate itself arrives through
    // userData.
    static int Hold(MessageObject*, void* userData) {
        auto* self = static_cast<DispatchGate*>(userData);
        self->entered_.set_value();
        self->open_.wait();
        self->calls_->Add("gate left");
        return 0;
    }

    CommonMessageQueue* queue_;
    Calls* calls_;
    std::promise<void> entered_;
    std::promise<void> opened_;
    std::shared_future<void> open_;
    bool isOpen_ = false;
};

// The text of each main-log line that ends in `prefix` <number> `suffix`,
// given as the number.
std::vector<long> NumbersBetween(const std::string& prefix, const std::string& suffix) {
    std::vector<long> numbers;
    for (const std::string& line : qeltest::MainLogLines()) {
        // With a 45-character prefix and a 30-character suffix, a line of at + 76 characters
        // leaves 76 - 45 - 30 = 1 character, such as the "2" of a queue size.
        const std::string::size_type at = line.find(prefix);
        if (at == std::string::npos || line.size() < suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number = line.substr(at + prefix.size(), line.size() - suffix.size() - at - prefix.size());
        std::size_t used = 0;
        const long value = std::stol(number, &used);
        // stol stops at the first character that isn't part of a number, so a text with anything
        // after the digits is left out.
        if (used == number.size()) {
            numbers.push_back(value);
        }
    }
    return numbers;
}

std::vector<long> QueueSizes() {
    return NumbersBetween("} " + std::string(29, '-') + " queue size = ", " " + std::string(29, '-'));
}

// Only the number of lines is used, since the measured times differ from run to run.
int ProcTimeLines() {
    return static_cast<int>(
        NumbersBetween("} " + std::string(27, '=') + " proc time = ", " ms " + std::string(27, '=')).size());
}

TEST_F(CommonMessageQueueTest, QueuedCallsRunOldestFirstWithTheirArguments) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    {
        // Declared after calls, so the gate's destructor drains the queue while the recorder still
        // exists.
        DispatchGate gate(queue, &calls);
        const BuffMessageObject a(1, 2, "A", 1);
        const BuffMessageObject c1(5, 6, "C1", 2);
        const BuffMessageObject c2(7, 8, "C2", 2);
        EXPECT_EQ(queue->PostMessage(&a, &Record2, &calls, 1), 0);
        EXPECT_EQ(queue->PostMessage(10, 20, nullptr, &Record4, &calls), 0);
        EXPECT_EQ(queue->PostMessage(30, 40, &c1, &c2, &Record5, &calls), 0);
        gate.Open();
        // Four entries: the gate's own and one from each of the three posted calls.
        ASSERT_TRUE(calls.WaitFor(4));
    }
    const std::vector<std::string> expected = {"gate left", "h2 buff(1,2,A)", "h4 10 20 null",
                                               "h5 30 40 buff(5,6,C1) buff(7,8,C2)"};
    EXPECT_EQ(calls.Items(), expected);
    // The gate is taken with nothing behind it, giving 0. The three posted items are then taken
    // one by one, leaving 2, 1 and 0.
    EXPECT_EQ(QueueSizes(), (std::vector<long>{0, 2, 1, 0})) << "items still waiting behind the one taken";
    EXPECT_EQ(ProcTimeLines(), 4);
    EXPECT_EQ(qeltest::CountLogLines("} QMOS_PthreadCreate ret = 0"), 1);
    EXPECT_EQ(qeltest::CountLogLines("} msgqueueDispathThread start.0x"), 1);
}

TEST_F(CommonMessageQueueTest, HandlerGetsItsOwnCopyOfABufferMessage) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    // Filled in on the dispatch thread. The two pointers are later compared as addresses only and
    // not dereferenced.
    struct Seen {
        const BuffMessageObject* object = nullptr;
        const unsigned char* buffer = nullptr;
        std::string described;
        Calls done;
    } seen;
    const auto examine = [](MessageObject* message1, void* userData) {
        auto* out = static_cast<Seen*>(userData);
        out->object = dynamic_cast<const BuffMessageObject*>(message1);
        out->buffer = out->object != nullptr ? out->object->GetBuffer() : nullptr;
        out->described = Describe(message1);
        // Added last, so that when WaitFor returns on the test thread the other fields have been
        // written.
        out->done.Add("examined");
        return 0;
    };
    const std::string bytes = "0123456789";
    // Addresses are kept as integers because the object they belong to is freed before they are
    // compared.
    std::uintptr_t ownObject = 0;
    std::uintptr_t ownBuffer = 0;
    {
        DispatchGate gate(queue, &calls);
        auto own = std::make_unique<BuffMessageObject>(7, 8, bytes.data(), 10);
        ownObject = reinterpret_cast<std::uintptr_t>(own.get());
        ownBuffer = reinterpret_cast<std::uintptr_t>(own->GetBuffer());
        queue->PostMessage(own.get(), +examine, &seen, 1);
        own.reset();  // the poster frees its own before the handler runs
        gate.Open();
        ASSERT_TRUE(seen.done.WaitFor(1));
    }
    EXPECT_EQ(seen.described, "buff(7,8,0123456789)");
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(seen.object), ownObject);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(seen.buffer), ownBuffer);

    // Copies and clones own separate buffers; no buffer without data.
    struct Case {
        const char* data;
        int size;
        const char* described;
    };
    // A size of zero or below, or null data with a size of 5, must give no buffer, and the clone
    // must then report size 0.
    const Case cases[] = {{"abc", 3, "buff(1,2,abc)"}, {"abc", 0, "buff(1,2,no buffer)"},
                          {"abc", -1, "buff(1,2,no buffer)"}, {nullptr, 5, "buff(1,2,no buffer)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size));
        const BuffMessageObject original(1, 2, c.data, c.size);
        // Clone returns a raw pointer that the caller has to delete.
        const std::unique_ptr<MessageObject> clone(original.Clone());
        EXPECT_EQ(Describe(&original), c.described);
        EXPECT_EQ(Describe(clone.get()), c.described);
        const auto* copy = static_cast<const BuffMessageObject*>(clone.get());
        if (original.GetBuffer() != nullptr) {
            EXPECT_NE(copy->GetBuffer(), original.GetBuffer());
        } else {
            EXPECT_EQ(copy->GetSize(), 0);
        }
    }
}

TEST_F(CommonMessageQueueTest, LogEnabledZeroWritesNoQueueLines) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    queue->PostMessage(nullptr, &Record2, &calls, 0);
    ASSERT_TRUE(calls.WaitFor(1));
    // The recorder is filled before the handler returns, so WaitFor alone doesn't show that the
    // handler has finished.
    Drain(queue);
    EXPECT_TRUE(QueueSizes().empty());
    EXPECT_EQ(ProcTimeLines(), 0);

    queue->PostMessage(nullptr, &Record2, &calls, 1);
    queue->PostMessage(1, 2, nullptr, &Record4, &calls);
    queue->PostMessage(1, 2, nullptr, nullptr, &Record5, &calls);
    // The count includes the entry from the unlogged call above, so 1 + 3 = 4, while only the last
    // three items write lines.
    ASSERT_TRUE(calls.WaitFor(4));
    Drain(queue);
    EXPECT_EQ(QueueSizes().size(), 3U);
    EXPECT_EQ(ProcTimeLines(), 3);
}

TEST_F(CommonMessageQueueTest, NullOrThrowingHandlerDoesNotStopDispatching) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    // The return type is spelled out because a body that only throws would be deduced as void and
    // not match the handler type.
    const auto thrower = [](MessageObject*, void*) -> int { throw std::runtime_error("handler failed"); };
    queue->PostMessage(nullptr, static_cast<Handler2>(nullptr), nullptr, 1);
    queue->PostMessage(1, 2, nullptr, static_cast<Handler4>(nullptr), nullptr);
    queue->PostMessage(nullptr, +thrower, nullptr, 1);
    queue->PostMessage(3, 4, nullptr, &Record4, &calls);
    // Items run oldest first, so this one record shows that the two null handlers and the throwing
    // one were already passed.
    ASSERT_TRUE(calls.WaitFor(1));
    Drain(queue);
    EXPECT_EQ(calls.Items(), std::vector<std::string>{"h4 3 4 null"});
    EXPECT_EQ(QueueSizes().size(), 4U) << "an item without a handler still writes its lines";
    EXPECT_EQ(ProcTimeLines(), 4);
    EXPECT_EQ(qeltest::CountLogLines("} handler ended by an exception: handler failed"), 1);
}

TEST_F(CommonMessageQueueTest, CallSyncRunsOnTheCallerWithItsOwnMessages) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    const BuffMessageObject m1(1, 1, "x", 1);
    const BuffMessageObject m2(2, 2, "y", 1);
    // CallSync takes non-const messages. The objects are const, so the handlers used here must
    // only read them.
    auto* p1 = const_cast<BuffMessageObject*>(&m1);
    auto* p2 = const_cast<BuffMessageObject*>(&m2);

    EXPECT_EQ(queue->CallSync(p1, &Record2, &calls), 2);
    EXPECT_EQ(queue->CallSync(3, 4, p1, &Record4, &calls), 4);
    EXPECT_EQ(queue->CallSync(5, 6, p1, p2, &Record5, &calls), 5);
    // A null handler gives -1 in all three forms and records nothing, so the list below has just
    // three entries.
    EXPECT_EQ(queue->CallSync(p1, static_cast<Handler2>(nullptr), &calls), -1);
    EXPECT_EQ(queue->CallSync(3, 4, p1, static_cast<Handler4>(nullptr), &calls), -1);
    EXPECT_EQ(queue->CallSync(5, 6, p1, p2, static_cast<Handler5>(nullptr), &calls), -1);
    const std::vector<std::string> expected = {"h2 buff(1,1,x)", "h4 3 4 buff(1,1,x)",
                                               "h5 5 6 buff(1,1,x) buff(2,2,y)"};
    EXPECT_EQ(calls.Items(), expected);

    struct Context {
        const MessageObject* own;
        const MessageObject* seen = nullptr;
        std::thread::id thread;
    } context{p1, nullptr, {}};
    const auto where = [](MessageObject* message1, void* userData) {
        auto* out = static_cast<Context*>(userData);
        out->seen = message1;
        out->thread = std::this_thread::get_id();
        return 0;
    };
    EXPECT_EQ(queue->CallSync(p1, +where, &context), 0);
    EXPECT_EQ(context.seen, context.own) << "no copy is made";
    EXPECT_EQ(context.thread, std::this_thread::get_id());
    EXPECT_TRUE(QueueSizes().empty()) << "synchronous calls write no dispatch lines";
}

TEST_F(CommonMessageQueueTest, CallSyncWaitsWhileADispatchedHandlerRuns) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    int result = 0;
    {
        DispatchGate gate(queue, &calls);
        // Between this line and the join the test must not return early, as destroying a joinable
        // std::thread ends the process. That is why the checks use EXPECT and not ASSERT.
        std::thread caller([&] {
            result = queue->CallSync(nullptr, [](MessageObject*, void* userData) {
                static_cast<Calls*>(userData)->Add("sync");
                return 9;
            }, &calls);
        });
        // Waits until the caller is really queued for its turn; opening the gate sooner could let
        // the test pass without any overlap.
        const bool blocked = qeltest::WaitUntil([&] { return queue->WaitingForTurn() == 1; });
        EXPECT_TRUE(blocked) << "the synchronous caller does not wait for the turn";
        EXPECT_TRUE(calls.Items().empty()) << "the synchronous handler ran beside the dispatched one";
        // Has to come before the join, because the caller can't finish while Hold keeps the turn.
        gate.Open();
        caller.join();
    }
    EXPECT_EQ(result, 9);
    EXPECT_EQ(calls.Items(), (std::vector<std::string>{"gate left", "sync"}));
}

TEST_F(CommonMessageQueueTest, HandlerMayPostAndCallSyncOnItsOwnThread) {
    CommonMessageQueue* queue = CommonMessageQueue::getInst();
    Calls calls;
    const auto outer = [](MessageObject*, void* userData) {
        auto* seen = static_cast<Calls*>(userData);
        seen->Add("outer");
        CommonMessageQueue* self = CommonMessageQueue::getInst();
        self->PostMessage(nullptr, &Record2, seen, 1);
        // Runs at once inside the outer handler, on the thread that already has the turn; waiting
        // for that turn here would block forever. The item posted just before it stays queued
        // until outer returns.
        seen->Add("nested returned " + std::to_string(self->CallSync(nullptr, &Record2, seen)));
        return 0;
    };
    queue->PostMessage(nullptr, +outer, &calls, 1);
    ASSERT_TRUE(calls.WaitFor(4));
    Drain(queue);
    const std::vector<std::string> expected = {"outer", "h2 null", "nested returned 2", "h2 null"};
    EXPECT_EQ(calls.Items(), expected) << "the posted call runs after the handler that posted it";
}

// At exit, static objects are destroyed while the detached dispatch thread
// may still be taking items; the queue it uses must outlive them.
TEST_F(CommonMessageQueueTest, DispatchGoesOnWhileTheProcessExits) {
    const int status = qeltest::InChildProcess([]() -> int {
        // The promises are allocated and never deleted, so destruction of static objects can't
        // take them away from handlers still running during exit.
        static std::promise<void>* const release = new std::promise<void>;
        static std::promise<void>* const lastRan = new std::promise<void>;
        static std::promise<void>* const entered = new std::promise<void>;
        // Registered before the queue exists, so it runs after any exit-time
        // clean-up of the queue.
        std::atexit([] {
            release->set_value();
            const bool ran = lastRan->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            // Decides the child's exit status: 0 if the second item ran within ten seconds,
            // otherwise 3. _Exit ends the process without running further exit handlers.
            std::_Exit(ran ? 0 : 3);
        });
        CommonMessageQueue* queue = CommonMessageQueue::getInst();
        const auto hold = [](MessageObject*, void*) {
            entered->set_value();
            release->get_future().wait();
            return 0;
        };
        const auto last = [](MessageObject*, void*) {
            lastRan->set_value();
            return 0;
        };
        const BuffMessageObject message(1, 2, "bytes", 5);
        queue->PostMessage(nullptr, +hold, nullptr, 1);
        queue->PostMessage(&message, +last, nullptr, 1);
        // Makes sure the dispatch thread is inside hold when exit starts, so the second item can
        // only be taken after the exit handler releases it.
        entered->get_future().wait();
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace commonutil
