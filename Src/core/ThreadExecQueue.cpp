#include "core/ThreadExecQueue.h"

#include <memory>
#include <utility>

#include "core/ThreadExec.h"

namespace commonutil {

namespace {

// Guards the creation of the executor. Constant-initialised, so it exists
// before any code of the library runs; after creation nobody takes it.
std::mutex creationLock;
std::atomic<ThreadExecQueue*> instance{nullptr};

}  // namespace

ThreadExecQueue* ThreadExecQueue::getInst() {
    ThreadExecQueue* inst = instance.load(std::memory_order_acquire);
    if (inst != nullptr) {
        return inst;
    }
    std::lock_guard<std::mutex> guard(creationLock);
    inst = instance.load(std::memory_order_relaxed);
    if (inst == nullptr) {
        std::unique_ptr<ThreadExecQueue> created(new ThreadExecQueue);
        created->StartWorker();
        // Never destroyed: the detached worker uses it for the process's life.
        inst = created.release();
        instance.store(inst, std::memory_order_release);
    }
    return inst;
}

void ThreadExecQueue::StartWorker() { std::thread(&ThreadExecQueue::WorkerLoop, this).detach(); }

void ThreadExecQueue::WorkerLoop() {
    workerId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
        ThreadExecInterface* job = nullptr;
        if (PopTask(job) && job != nullptr) {
            std::unique_ptr<ThreadExecInterface> owned(job);
            owned->Exec();
        }
    }
}

void ThreadExecQueue::PushTask(ThreadExecInterface* job) {
    std::unique_ptr<ThreadExecInterface> owned(job);
    std::lock_guard<std::mutex> guard(lock);
    tasks.push_back(job);
    owned.release();
    ready.notify_all();
}

bool ThreadExecQueue::PopTask(ThreadExecInterface*& out) {
    std::unique_lock<std::mutex> guard(lock);
    while (tasks.empty()) {
        ready.wait(guard);
    }
    out = tasks.front();
    tasks.pop_front();
    return true;
}

std::size_t ThreadExecQueue::PendingTasks() {
    std::lock_guard<std::mutex> guard(lock);
    return tasks.size();
}

int ThreadExecQueue::RunAndWait(std::function<int()> func) {
    if (workerId.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return ThreadExec::CallCatching(func);
    }
    std::promise<int> promise;
    std::future<int> result = promise.get_future();
    PushTask(new ThreadExec(std::move(func), promise));
    return result.get();
}

void ThreadExecQueue::Post(std::function<void()> func) { PushTask(new ThreadNoRetExec(std::move(func))); }

}  // namespace commonutil
