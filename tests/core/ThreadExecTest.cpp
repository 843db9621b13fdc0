/*
 * Tests the executor that runs jobs of many threads on a single worker thread. Callers get the
 * shared instance from getInst, then either wait for a job's result with RunAndWait or leave a job
 * behind with Post; RunOr supplies a fallback code when no worker could be started. The tests
 * cover concurrent first use, queue order, failed thread starts, exceptions, nested calls and the
 * idle state. Where timing matters, they hold threads at fixed points with condition variables or
 * a gate job instead of sleeping.
 */
#include "core/ThreadExecQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadId.h"
#include "os_adapter/os_adapter.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using ThreadExecTest = qeltest::TempDirTest;

// Linux keeps one directory per live thread here, so the number of entries is the number of
// threads in the process.
std::size_t ProcessThreadCount() { return qeltest::ListDir("/proc/self/task").size(); }

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Holds the worker inside a job until Open, so that jobs queue up behind it.
class WorkerGate {
public:
    // Returns only when the worker is inside the gate job. That job has then left the queue, so
    // PendingTasks counts just the jobs posted after it.
    explicit WorkerGate(ThreadExecQueue* exec) {
        std::future<void> inside = entered_.get_future();
        std::shared_future<void> open = open_.get_future().share();
        // The job holds its own copy of the shared future, so it can still finish its wait when
        // the gate object is already gone.
        exec->Post([this, open] {
            entered_.set_value();
            open.wait();
        });
        inside.wait();
    }
    ~WorkerGate() { Open(); }
    void Open() {
        // A promise may be set only once, and a second set_value would throw. The flag lets the
        // destructor call Open even after an explicit call.
        if (!opened_) {
            opened_ = true;
            open_.set_value();
        }
    }

private:
    // Members, not locals: the job is still inside set_value when the
    // constructor's wait returns.
    std::promise<void> entered_;
    std::promise<void> open_;
    bool opened_ = false;
};

TEST_F(ThreadExecTest, ConcurrentFirstCallsShareOneExecutorAndOneWorker) {
    constexpr int kThreads = 32;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    int created = 0;
    bool go = false;
    bool finish = false;
    std::vector<ThreadExecQueue*> instances(kThreads, nullptr);
    std::vector<std::thread::id> ranOn(kThreads);

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread stops twice: before getInst, so that all start together, and after it, so
        // that none ends before the threads are counted. The lock is released around getInst, or
        // the calls would run one after another.
        threads.emplace_back([&, i] {
            std::unique_lock<std::mutex> lk(m);
            ++arrived;
            cv.notify_all();
            cv.wait(lk, [&] { return go; });
            lk.unlock();
            instances[i] = ThreadExecQueue::getInst();
            lk.lock();
            ++created;
            cv.notify_all();
            cv.wait(lk, [&] { return finish; });
            lk.unlock();
            instances[i]->RunAndWait([&ranOn, i] {
                ranOn[i] = std::this_thread::get_id();
                return 0;
            });
        });
    }
    std::size_t before = 0;
    std::size_t after = 0;
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return arrived == kThreads; });
        // Every test thread exists and none has called getInst yet.
        before = ProcessThreadCount();
        // The 32 test threads are alive at both counts, so a difference can come only from threads
        // that getInst started. This needs a start without a worker; one left running would make
        // the difference 0.
        go = true;
        cv.notify_all();
        cv.wait(lk, [&] { return created == kThreads; });
        after = ProcessThreadCount();
        finish = true;
        cv.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }

    EXPECT_EQ(after, before + 1) << "exactly one worker thread is started";
    ASSERT_NE(instances[0], nullptr);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(instances[i], instances[0]) << i;
        EXPECT_EQ(ranOn[i], ranOn[0]) << i;
    }
    EXPECT_EQ(ThreadExecQueue::getInst(), instances[0]);
}

TEST_F(ThreadExecTest, JobsOfManyThreadsRunInQueueOrderOneAtATime) {
    constexpr int kThreads = 16;
    ThreadExecQueue* exec = ThreadExecQueue::getInst();
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::array<std::atomic<bool>, kThreads> jobDone{};
    // An array and not std::vector<bool>, which packs its elements into shared bytes: several
    // threads write their own element here at the same time.
    std::array<bool, kThreads> doneWhenReleased{};
    std::array<int, kThreads> results{};
    std::atomic<int> released{0};

    std::vector<std::thread> threads;
    {
        // While the gate holds the worker, jobs can only pile up. The end of this block opens it
        // and lets them run.
        WorkerGate gate(exec);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                results[i] = exec->RunAndWait([&, i] {
                    // fetch_add returns the old value, so anything but 0 means another job is
                    // still running. The vector below has no lock and relies on the same rule.
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    order.push_back(i);
                    jobDone[i] = true;
                    running.fetch_sub(1);
                    return 100 + i;
                });
                // Read straight after the call returns, this shows whether the caller was held
                // until its own job had run.
                doneWhenReleased[i] = jobDone[i].load();
                ++released;
            });
            // Thread i+1 submits only once job i is queued, so the queue order is 0..15.
            const std::size_t queued = static_cast<std::size_t>(i) + 1;
            if (!qeltest::WaitUntil([&] { return exec->PendingTasks() == queued; })) {
                ADD_FAILURE() << "job " << i << " was not queued";
                // Leaving the loop still opens the gate and reaches the joins below. Returning
                // from the test here would destroy joinable threads and end the process.
                break;
            }
        }
        EXPECT_EQ(released.load(), 0) << "a caller left before its job ran";
    }
    for (std::thread& t : threads) {
        t.join();
    }

    std::vector<int> expected;
    for (int i = 0; i < kThreads; ++i) {
        expected.push_back(i);
        EXPECT_EQ(results[i], 100 + i) << "caller " << i << " got another job's result";
        EXPECT_TRUE(doneWhenReleased[i]) << "caller " << i << " was released before its own job ran";
    }
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped.load());
}

TEST_F(ThreadExecTest, WorkerThatCannotStartLeavesNoExecutorUntilAThreadCanStart) {
    // Two thread starts fail: the direct getInst call uses up the first and RunOr the second,
    // which gives the two log lines counted below.
    QMOS_TestFailThreadStarts(0, 2);
    const std::size_t threadsBefore = ProcessThreadCount();
    EXPECT_EQ(ThreadExecQueue::getInst(), nullptr);
    EXPECT_EQ(ThreadExecQueue::RunOr(77, [] { return 0; }), 77) << "the job did not run";
    EXPECT_EQ(ProcessThreadCount(), threadsBefore);
    EXPECT_EQ(qeltest::CountLogLines("} start executor worker failed"), 2);

    // The seam is spent: the next call starts the one worker.
    EXPECT_EQ(ThreadExecQueue::RunOr(77, [] { return 5; }), 5);
    ThreadExecQueue* const exec = ThreadExecQueue::getInst();
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(ThreadExecQueue::getInst(), exec);
    // 77 would mean that the job never ran, while 1 is the code for a job that ended by an
    // exception. The two must stay distinct.
    EXPECT_EQ(ThreadExecQueue::RunOr(77, []() -> int { throw std::runtime_error("job failed"); }), 1)
        << "a job's own failure is still the job's";
}

TEST_F(ThreadExecTest, EscapingExceptionGivesOneAndTheWorkerGoesOn) {
    ThreadExecQueue* exec = ThreadExecQueue::getInst();

    EXPECT_EQ(exec->RunAndWait([]() -> int { throw std::runtime_error("disk on fire"); }), 1);
    EXPECT_EQ(exec->RunAndWait([]() -> int { throw 42; }), 1);
    // An empty function is accepted and fails only when the worker calls it, as
    // std::bad_function_call.
    EXPECT_EQ(exec->RunAndWait(std::function<int()>()), 1);
    // A posted job has no caller to report to, so its failure shows only in the log. The
    // RunAndWait that follows also makes sure the line is written before the lines are counted.
    exec->Post([] { throw std::logic_error("posted job failed"); });
    EXPECT_EQ(exec->RunAndWait([] { return 10001; }), 10001) << "the next job runs and its code passes unchanged";

    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ThreadExec::Exec["), 3);
    EXPECT_EQ(qeltest::CountLogLines("} job ended by an exception: disk on fire"), 1);
    EXPECT_EQ(qeltest::CountLogLines("} job ended by an unknown exception"), 1);
    EXPECT_EQ(qeltest::CountLogLines("} job ended by an exception: bad_function_call"), 1);
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ThreadNoRetExec::Exec["), 1);
    EXPECT_EQ(qeltest::CountLogLines("} job ended by an exception: posted job failed"), 1);
}

TEST_F(ThreadExecTest, RunAndWaitInsideAJobRunsAtOnceOnTheWorker) {
    ThreadExecQueue* exec = ThreadExecQueue::getInst();
    std::thread::id outer;
    std::thread::id inner;
    std::vector<std::string> steps;

    const int result = exec->RunAndWait([&] {
        outer = std::this_thread::get_id();
        steps.push_back("outer begins");
        // If this call were queued, the worker would wait for a job that only it can run, and
        // would hang for good. It therefore runs in place, between the two outer steps.
        const int value = ThreadExecQueue::getInst()->RunAndWait([&] {
            inner = std::this_thread::get_id();
            steps.push_back("inner");
            return 41;
        });
        const int failed = ThreadExecQueue::getInst()->RunAndWait([]() -> int { throw std::runtime_error("inner"); });
        steps.push_back("outer ends");
        // Packs both inner results into one code: 41 * 10 + 1 = 411, where the 1 comes from the
        // inner job that threw.
        return value * 10 + failed;
    });

    EXPECT_EQ(result, 411);
    EXPECT_EQ(inner, outer);
    EXPECT_NE(outer, std::this_thread::get_id());
    EXPECT_EQ(steps, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
    EXPECT_EQ(exec->RunAndWait([] { return 5; }), 5);
}

TEST_F(ThreadExecTest, IdleWorkerSleepsOnItsConditionVariableWithoutTimeout) {
    ThreadExecQueue* exec = ThreadExecQueue::getInst();
    // The job returns the worker's own thread id, which names its directory below /proc/self/task.
    const int worker = exec->RunAndWait([] { return GetCurrentThreadIdInt(); });

    // With nothing queued the worker blocks in an untimed futex wait (system
    // call 202, no timeout argument): it is neither spinning nor waking up
    // on a timer. Nothing else can block it: the queue lock is free.
    const std::string path = "/proc/self/task/" + std::to_string(worker) + "/syscall";
    std::string seen;
    const bool asleep = qeltest::WaitUntil([&] {
        seen = qeltest::ReadFile(path);
        const std::vector<std::string> words = Words(seen);
        // The first word is the system call number and the arguments follow, so word 4 is the
        // fourth argument, the futex timeout. A thread that is on the CPU gives just "running",
        // hence the size check before indexing. Polling allows for the moment the worker needs to
        // go to sleep.
        return words.size() > 4 && words[0] == "202" && words[4] == "0x0";
    });
    EXPECT_TRUE(asleep) << path << ": " << seen;
    EXPECT_EQ(exec->PendingTasks(), 0u);

    EXPECT_EQ(exec->RunAndWait([] { return GetCurrentThreadIdInt(); }), worker) << "a new job wakes the same worker";
}

TEST_F(ThreadExecTest, PostedJobsRunInOrderBeforeLaterJobs) {
    ThreadExecQueue* exec = ThreadExecQueue::getInst();
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        exec->Post([&order, i] { order.push_back(i); });
    }
    // Waiting here also keeps the local vector alive until the posted jobs, which hold a reference
    // to it, are done. The result is 6: five posted entries plus the one added by this job.
    EXPECT_EQ(exec->RunAndWait([&order] {
        order.push_back(5);
        return static_cast<int>(order.size());
    }),
              6);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace commonutil
