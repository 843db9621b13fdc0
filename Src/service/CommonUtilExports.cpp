// The C face of the message service: the six exports with the prefix
// CommonUtil that do the work, and their plain twins.
//
// Starting and stopping are serialised by the lifecycle lock, which guards
// g_stServiceThread. It is never held across the join: a joining thread
// marks `joining` and releases the lock, so the worker itself (should a
// request it handles call an export) is never blocked by the thread waiting
// for it, and other callers wait on the condition until the join is over.
#include "CommonUtilExports.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/ResultCodes.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "service/CommonUtilService.h"
#include "service/ServiceGlobals.h"

namespace {

// The worker not yet joined; it may be ending already when it stopped
// itself (see CommonUtilServiceShutDown). 0 when there is none. Guarded by
// the lifecycle lock.
QMOS_PthreadT g_stServiceThread = 0;

// On the heap and never destroyed, like the service state: a thread may
// still call an export while the process exits.
struct Lifecycle {
    std::mutex lock;
    std::condition_variable joined;
    bool joining = false;  // a thread waits for g_stServiceThread with the lock released
};

Lifecycle& GetLifecycle() {
    static Lifecycle* const lifecycle = new Lifecycle;
    return *lifecycle;
}

// REQUIRES: `lock` holds the lifecycle lock, g_stServiceThread is set, no
// other join is in progress and the caller is not the worker. Returns
// QMOS_PthreadJoin's result; the handle is cleared either way.
int JoinWorker(Lifecycle& lifecycle, std::unique_lock<std::mutex>& lock) {
    const QMOS_PthreadT handle = g_stServiceThread;
    lifecycle.joining = true;
    lock.unlock();
    const int result = QMOS_PthreadJoin(handle, nullptr);
    lock.lock();
    g_stServiceThread = 0;
    lifecycle.joining = false;
    lifecycle.joined.notify_all();
    return result;
}

void LogJoinError(const char* caller, int result) {
    if (result != 0) {
        QEL_LOG_INFO(caller) << "g_stServiceThread join error, ret = " << result;
    }
}

}  // namespace

extern "C" {

int CommonUtilServiceStartup(void) {
    Lifecycle& lifecycle = GetLifecycle();
    std::unique_lock<std::mutex> lock(lifecycle.lock);
    if (t_onServiceWorker) {
        // A request on the running worker asks for the service: it cannot
        // wait for itself. Unless somebody already waits for it to end, it
        // simply goes on serving (undoing its own ServiceShutDown).
        if (lifecycle.joining) {
            return commonutil::kStartupWorkerEnding;
        }
        g_bServiceStop.store(0);
        return commonutil::kResultOk;
    }
    lifecycle.joined.wait(lock, [&lifecycle] { return !lifecycle.joining; });
    if (g_stServiceThread != 0) {
        if (g_bServiceStop.load() == 0) {
            return commonutil::kResultOk;
        }
        // The worker stopped itself and nobody has waited for it yet.
        const int joined = JoinWorker(lifecycle, lock);
        LogJoinError("CommonUtilServiceStartup", joined);
    }
    try {
        (void)AcquireOrCreateService();
    } catch (const std::exception&) {
        return commonutil::kStartupNoMemory;
    }
    // Cleared before the worker exists, so a ServiceShutDown that follows
    // this call always ends it, however late it begins to run.
    g_bServiceStop.store(0);
    const int result = QMOS_PthreadCreate(&g_stServiceThread, nullptr, &CommonUtilService::ServiceThread, nullptr);
    if (result != 0) {
        g_stServiceThread = 0;
    }
    return result;
}

void CommonUtilServiceShutDown(void) {
    Lifecycle& lifecycle = GetLifecycle();
    std::unique_lock<std::mutex> lock(lifecycle.lock);
    if (t_onServiceWorker) {
        // The worker ends after the request in hand; the next ServiceStartup
        // or ServiceShutDown on another thread joins it.
        g_bServiceStop.store(1);
        return;
    }
    // A ServiceStartup may run while this call waits for another join and
    // start a new worker: the flag is set only once no join is running, for
    // the very worker this call then joins.
    lifecycle.joined.wait(lock, [&lifecycle] { return !lifecycle.joining; });
    g_bServiceStop.store(1);
    if (g_stServiceThread == 0) {
        return;
    }
    const int joined = JoinWorker(lifecycle, lock);
    lock.unlock();
    LogJoinError("CommonUtilServiceShutDown", joined);
    QEL_LOG_INFO("CommonUtilServiceShutDown") << "CommonUtilServiceShutDown exit";
}

void CommonUtilRecvMsgImport(const char* text, uint32_t length) {
    const std::shared_ptr<CommonUtilService> service = AcquireService();
    if (service == nullptr) {
        return;
    }
    try {
        (void)service->ChannelA().PushRequest(text, length);
    } catch (const std::exception&) {
        // No memory for the copy: dropped like a request that finds the
        // ring full.
    }
}

bool CommonUtilSendMsgExport(char** out) {
    const std::shared_ptr<CommonUtilService> service = AcquireService();
    return service != nullptr && service->ChannelA().PopReply(out);
}

void CommonUtilFreeExportMsg(char* text) { delete[] text; }

void CommonUtilProcessRecvMsg(const char* text) {
    try {
        const std::shared_ptr<CommonUtilService> service = AcquireOrCreateService();
        service->ProcessMsg(text);
    } catch (const std::exception&) {
        // No memory for the service object: the request is dropped.
    }
}

int ServiceStartup(void) { return CommonUtilServiceStartup(); }
void ServiceShutDown(void) { CommonUtilServiceShutDown(); }
void RecvMsgImport(const char* text, uint32_t length) { CommonUtilRecvMsgImport(text, length); }
bool SendMsgExport(char** out) { return CommonUtilSendMsgExport(out); }
void FreeExportMsg(char* text) { CommonUtilFreeExportMsg(text); }
void ProcessRecvMsg(const char* text) { CommonUtilProcessRecvMsg(text); }

}  // extern "C"
