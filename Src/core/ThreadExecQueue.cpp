#include "core/ThreadExecQueue.h"

#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "core/ThreadExec.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"

namespace commonutil {

namespace {

// Guards the creation of the executor. Constant-initialised, so it exists
// before any code of the library runs; after creation nobody takes it.
std::mutex creationLock;
std::atomic<ThreadExecQueue*> instance{nullptr};

// How long the worker looks for a next job, and a caller for its result,
// before going to sleep. Most cache jobs take tens of microseconds: a
// sleeping worker or caller costs a wake-up of about that much on each
// side, which would double their cost. The spin is bounded, so an idle
// executor sleeps within this time.
constexpr std::chrono::microseconds kSpinTime{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() or kSpinTime has passed; done()'s last answer.
template <typename Done>
bool SpinUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) {
                return true;
            }
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
    }
}

}  // namespace

ThreadExecQueue* ThreadExecQueue::getInst() noexcept {
    ThreadExecQueue* inst = instance.load(std::memory_order_acquire);
    if (inst != nullptr) {
        return inst;
    }
    try {
        std::lock_guard<std::mutex> guard(creationLock);
        inst = instance.load(std::memory_order_relaxed);
        if (inst == nullptr) {
            std::unique_ptr<ThreadExecQueue> created(new (std::nothrow) ThreadExecQueue);
            if (created == nullptr || !created->StartWorker()) {
                // No thread has seen it: it goes, and the next call tries again.
                return nullptr;
            }
            // Never destroyed: the detached worker uses it for the process's life.
            inst = created.release();
            instance.store(inst, std::memory_order_release);
        }
        return inst;
    } catch (...) {
        // The creation lock could not be taken.
        return nullptr;
    }
}

bool ThreadExecQueue::StartWorker() {
    QMOS_PthreadT thread = 0;
    if (QMOS_PthreadCreate(&thread, nullptr, &ThreadExecQueue::WorkerMain, this) != 0) {
        QEL_LOG_ERROR("commonutil::ThreadExecQueue::StartWorker") << "start executor worker failed";
        return false;
    }
    // A worker left joinable still serves; nothing ever joins it either way.
    (void)QMOS_PthreadDetach(thread);
    return true;
}

unsigned int ThreadExecQueue::WorkerMain(void* self) {
    static_cast<ThreadExecQueue*>(self)->WorkerLoop();
    return 0;
}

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
    queued.store(tasks.size(), std::memory_order_release);
    ready.notify_all();
}

bool ThreadExecQueue::PopTask(ThreadExecInterface*& out) {
    // A job that arrives while the worker spins is taken without a wake-up;
    // `queued` is only a hint, `tasks` under `lock` decides.
    (void)SpinUntil([this] { return queued.load(std::memory_order_acquire) != 0; });
    std::unique_lock<std::mutex> guard(lock);
    while (tasks.empty()) {
        ready.wait(guard);
    }
    out = tasks.front();
    tasks.pop_front();
    queued.store(tasks.size(), std::memory_order_release);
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
    // A short job's result is collected without sleeping; wait_for with a
    // zero time-out only looks at the shared state.
    (void)SpinUntil([&result] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
}

void ThreadExecQueue::Post(std::function<void()> func) { PushTask(new ThreadNoRetExec(std::move(func))); }

}  // namespace commonutil
