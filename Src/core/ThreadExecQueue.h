// The executor: the library's single worker. One process-wide queue of jobs
// and one detached thread that runs them one at a time, oldest first. Calls
// that change shared state (initialisation, the cache database, ping runs)
// run on it, so they never overlap and the cache database is only used from
// the worker's thread.
//
// Any thread may submit. `lock` guards `tasks` and is held only to append or
// remove a job and to notify `ready`; jobs run without it. The instance is
// created on the heap by the first getInst and never destroyed, because the
// detached worker uses it until the process ends. The worker is started
// through the OS adapter's thread call; when it cannot be started there is
// no executor, and the library's calls answer through RunOr with their own
// failure code instead of raising.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace commonutil {

class ThreadExecInterface;

class ThreadExecQueue {
public:
    // The process-wide executor; the first call creates it and starts its
    // worker. Null when no worker can be started: nothing is kept then, so a
    // later call tries again.
    static ThreadExecQueue* getInst() noexcept;

    // Runs func on the executor and returns its int (1 when func throws);
    // `failure` when there is no executor or the job cannot be queued. No
    // exception leaves it, so an exported call can answer as for any other
    // failure.
    template <typename Func>
    static int RunOr(int failure, Func&& func) noexcept {
        try {
            ThreadExecQueue* const queue = getInst();
            return queue != nullptr ? queue->RunAndWait(std::function<int()>(std::forward<Func>(func))) : failure;
        } catch (...) {
            return failure;
        }
    }

    ThreadExecQueue(const ThreadExecQueue&) = delete;
    ThreadExecQueue& operator=(const ThreadExecQueue&) = delete;

    // Runs func on the worker and returns its int once it has run; 1 when
    // func throws. Called on the worker itself (from inside a job) it runs
    // func at once, since waiting for the worker there would never end.
    int RunAndWait(std::function<int()> func);
    // Queues func and returns at once.
    void Post(std::function<void()> func);

    // Appends a job; the queue owns it from this call on (it is deleted when
    // it cannot be queued).
    void PushTask(ThreadExecInterface* job);
    // Waits while the queue is empty, then takes the oldest job into out.
    bool PopTask(ThreadExecInterface*& out);

    // For tests: the number of jobs queued and not yet taken by the worker.
    std::size_t PendingTasks();

private:
    ThreadExecQueue() = default;

    // Starts the worker thread and detaches it; false when it cannot be
    // started. Runs under the creation lock, before the instance is
    // published.
    bool StartWorker();
    // The worker's thread function (the instance is its argument) and body;
    // neither returns.
    static unsigned int WorkerMain(void* self);
    void WorkerLoop();

    std::mutex lock;
    std::list<ThreadExecInterface*> tasks;  // oldest at the front
    std::condition_variable ready;
    // tasks.size(), stored under `lock`; read without it by the spinning
    // worker as a hint that a job is waiting.
    std::atomic<std::size_t> queued{0};
    // Set by the worker itself before it takes its first job, so every job
    // sees it; other threads only compare it with their own id.
    std::atomic<std::thread::id> workerId{};
};

}  // namespace commonutil
