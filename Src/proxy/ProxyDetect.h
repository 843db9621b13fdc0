// Decides which proxy reaches the detection server: the user's proxy or a
// direct connection. GetProxy answers at once when the outcome is known;
// otherwise it starts a run of three threads (a direct probe, a probe
// through the user's proxy, a 10-second time-out) and the first of them
// that decides answers the waiting callback on its own thread.
//
// Thread rules: every operation may be called on any thread at the same
// time. One mutex guards every field; it is never held during a probe, the
// time-out's wait or a callback. Each run belongs to a generation that only
// Reset advances, and its threads carry copies of the run's URL and user
// proxy: a probe of an older generation changes nothing and answers nobody,
// and its time-out answers only a callback that a reset left waiting with
// no run of the current generation to decide it. So a run that a reset has
// made old ends at once: its probes abort their transfers, and its time-out
// stops waiting unless it still has such a callback to answer. Bursts of
// resets therefore leave no threads or sockets behind.
// The object is created on the heap at first use and never destroyed, so a
// detection thread that is still running at exit never touches freed memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "QelUtilCallbacks.h"
#include "QelUtilRecords.h"
#include "base/ResultCodes.h"

namespace commonutil {

enum ProxyDetectState : int {
    LOGIN_E_PROXY_UNKNOWN = 0,    // nothing known
    LOGIN_E_PROXY_NO_NEED = 1,    // the user gave no proxy server
    LOGIN_E_PROXY_DETECTING = 2,  // a run is in progress
    LOGIN_E_PROXY_DETECTED = 3,   // a probe succeeded; usingProxy holds its proxy
};

// The longest detection URL: the probe's request block holds it in 256
// bytes with its NUL.
constexpr std::size_t kMaxDetectUrlLength = 255;

// The detection URL used when the caller gives none: the environment
// variable QEL_UTILS_PROXY_DETECT_URL when set and not empty, else the value
// fixed at build time.
std::string DefaultProxyDetectUrl();

class ProxyDetect {
public:
    static ProxyDetect& getInst();

    ProxyDetect(const ProxyDetect&) = delete;
    ProxyDetect& operator=(const ProxyDetect&) = delete;

    // Stores the user's proxy and the detection URL (empty: the default);
    // a changed proxy resets what was learnt. Always 0.
    int SetUserInfo(ProxyInfo proxy, std::string url);
    // 0 when `callback` was answered before the return, 30001 when the
    // answer follows. A callback still waiting is replaced and never called.
    int GetProxy(GetProxyCompletedCallback* callback);
    // Forgets what was learnt and asks again with `callback`.
    void NetworkChange(std::string localIP, GetProxyCompletedCallback* callback);

    // One probe of the current URL through `proxy` (an empty server: direct);
    // 0 when the URL was reached, 1 when not.
    int detectURL(ProxyInfo proxy);
    // Reads the proxy of the Internet settings into ieProxy: 0 when one was
    // found, 1 otherwise.
    int getIEProxy();
    void GetUserProxy(ProxyInfo& proxy);

    // Marks `callback` as the library's own: when another callback replaces
    // it before it was answered, it is deleted, since nobody will call it.
    // Answered callbacks delete themselves.
    void AdoptCallback(GetProxyCompletedCallback* callback);

    // Thread entries of a run. The argument is the run's task (owned by the
    // thread); null returns at once.
    static unsigned int DetectNoProxyThread(void* task);
    static unsigned int DetectUserProxyThread(void* task);
    static unsigned int DetectTimeoutThread(void* task);

    // Test seam: while held, a run's time-out does not begin to count; it
    // counts from the release. A run made old meanwhile still ends at once.
    // The time-out lasts 10 s times the OS adapter's sleep scale
    // (QMOS_TestSetSleepScale), as a sleep would.
    void TestHoldTimeouts(bool hold);

    // Snapshots for tests and diagnostics.
    int State();
    std::string ServerURL();
    ProxyInfo UsingProxy();
    ProxyInfo IEProxy();

private:
    struct DetectTask;

    ProxyDetect() = default;

    // Callers hold lock_.
    void Reset();
    // Makes `proxy` the user's proxy and the one in use, and `url` (empty:
    // the default) the detection URL.
    void StoreUserInfo(const ProxyInfo& proxy, std::string url);
    static bool IsProxyChanged(const ProxyInfo& a, const ProxyInfo& b);
    // Takes the waiting callback out of its slot (null when none).
    GetProxyCompletedCallback* TakeCallback();
    // Stores `callback` as the waiting one; returns a replaced callback of
    // the library's own, which the caller deletes after unlocking.
    GetProxyCompletedCallback* PutCallback(GetProxyCompletedCallback* callback);
    // Starts the three threads of a run; true when the time-out thread runs.
    bool StartRun();

    // Calls the callback taken from the slot (if any), outside the lock.
    static void NotifyCallbacks(GetProxyCompletedCallback* callback, const ProxyInfo& proxy);
    // One probe; `task` (null for none) aborts it once its run is old.
    static int Probe(const ProxyInfo& proxy, const std::string& url, DetectTask* task);
    // The probe's abort check: non-zero once a reset has made the run of
    // the task (its context) old, whose answer would be dropped.
    static int RunIsOld(void* task);
    // The body of the two probe threads: the direct probe or the one
    // through the task's user proxy.
    static void RunProbe(DetectTask& task, bool direct);
    static void RunTimeout(DetectTask& task);
    // Waits out the run's time-out with `lock` (on lock_) held around the
    // wait; false when the wait ended early because the run had nothing
    // left to do (TimeoutIsPointless).
    bool AwaitTimeout(std::unique_lock<std::mutex>& lock, std::uint64_t runGeneration);
    // The run of `runGeneration` is old, and no callback waits that only
    // its time-out could answer. Callers hold lock_.
    bool TimeoutIsPointless(std::uint64_t runGeneration) const;
    // Runs a thread's body; nothing it throws (a host callback, memory)
    // may end the process from a detached thread.
    template <typename Body>
    static unsigned int RunDetached(void* task, const char* site, Body body);
    // A probe of `task` succeeded.
    void ProbeSucceeded(const DetectTask& task, bool direct);

    std::mutex lock_;  // guards every field below
    ProxyInfo ieProxy;
    ProxyInfo usingProxy;
    ProxyInfo userProxy;
    std::string serverURL;
    int state = LOGIN_E_PROXY_UNKNOWN;
    // Not owned, unless it is in ownedCallbacks (the library's own objects,
    // deleted when replaced before they were answered).
    GetProxyCompletedCallback* pendingCallback = nullptr;
    // Written under lock_; the probes' abort checks read it without it.
    std::atomic<std::uint64_t> generation{0};
    std::unordered_set<GetProxyCompletedCallback*> ownedCallbacks;
    bool timeoutsHeld = false;
    // Signalled, under lock_, whenever a time-out may have become pointless
    // (a reset, a run started, a callback taken) or the hold was released.
    std::condition_variable changed_;
};

}  // namespace commonutil
