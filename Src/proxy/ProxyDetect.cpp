#include "proxy/ProxyDetect.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/Wiped.h"
#include "httptrans/httptrans.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "proxy/HostPort.h"
#include "proxy/UrlText.h"
#include "registry/registry.h"
#include "safebnd/safebnd.h"

#ifndef QEL_PROXY_DETECT_URL
#define QEL_PROXY_DETECT_URL "http://proxy-detect.invalid/"
#endif

namespace commonutil {

namespace {

constexpr char kDetectUrlVariable[] = "QEL_UTILS_PROXY_DETECT_URL";
constexpr unsigned int kTimeoutMs = 10000;
constexpr std::size_t kBlockText = 256;

// The length of the clear password, for log lines that must not show it.
std::size_t PasswordLength(const ProxyInfo& proxy) {
    std::string clear = proxy.getProxyPassword();
    const std::size_t length = clear.size();
    WipeText(clear);
    return length;
}

void LogUserInfo(const ProxyInfo& proxy, const std::string& url) {
    QEL_LOG_INFO("commonutil::ProxyDetect::SetUserInfo")
        << "<in> proxy=" << UrlWithoutUserInfo(proxy.proxyServer) << " " << proxy.proxyPort << " " << MaskByLength(proxy.proxyAccount)
        << " psdnum=" << PasswordLength(proxy) << " serverURL=" << UrlWithoutUserInfo(url);
}

// The 10-second time-out of a run, scaled as the OS adapter scales sleeps,
// so that the tests' sleep scale applies to it as well.
std::chrono::nanoseconds ScaledTimeout() {
    const double ns = static_cast<double>(kTimeoutMs) * QMOS_TestGetSleepScale() * 1e6;
    if (!(ns >= 1.0)) {  // also catches NaN
        return std::chrono::nanoseconds(0);
    }
    // Far beyond any real time-out; keeps the deadline within the clock's range.
    constexpr double kMaxNs = 1e18;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns < kMaxNs ? ns : kMaxNs));
}

// The proxy block of a probe through `proxy`; the clear password lives only
// here and is wiped with the block when the probe ends.
class ProxyBlock {
public:
    explicit ProxyBlock(const ProxyInfo& proxy) {
        kiv_http_proxy& block = block_.get();
        std::string password = proxy.getProxyPassword();
        // A text that does not fit is sent empty: the copies' results are
        // not needed beyond that.
        (void)strcpy_s(block.server, kBlockText, proxy.proxyServer.c_str());
        block.port = proxy.proxyPort;
        (void)strcpy_s(block.account, kBlockText, proxy.proxyAccount.c_str());
        (void)strcpy_s(block.password, kBlockText, password.c_str());
        WipeText(password);
    }

    kiv_http_proxy* get() { return &block_.get(); }

private:
    Wiped<kiv_http_proxy> block_;
};

}  // namespace

std::string DefaultProxyDetectUrl() {
    std::string url = QMOS_GetEnv(kDetectUrlVariable);
    // A setting the probes could not carry would be sent empty by every run.
    if (url.size() > kMaxDetectUrlLength) {
        QEL_LOG_ERROR("commonutil::ProxyDetect::DefaultProxyDetectUrl")
            << kDetectUrlVariable << " too long: " << url.size() << " characters, at most " << kMaxDetectUrlLength
            << "; the built-in URL is used";
        url.clear();
    }
    return url.empty() ? std::string(QEL_PROXY_DETECT_URL) : url;
}

// What a detection thread works on: the run's generation and its own
// copies of the URL and the proxy to probe, taken under the lock when the
// run started.
struct ProxyDetect::DetectTask {
    ProxyDetect* detect;
    std::uint64_t generation;
    std::string url;
    ProxyInfo proxy;  // the user's proxy; DetectNoProxyThread probes directly
};

ProxyDetect& ProxyDetect::getInst() {
    // Never destroyed: detection threads may still use it while the process
    // exits.
    static ProxyDetect* const instance = new ProxyDetect;
    return *instance;
}

int ProxyDetect::SetUserInfo(ProxyInfo proxy, std::string url) {
    LogUserInfo(proxy, url);
    std::lock_guard<std::mutex> lock(lock_);
    if (IsProxyChanged(proxy, userProxy)) {
        Reset();
    }
    // Also when nothing changed: a kept result then answers with the user's
    // proxy, even where the direct probe had won.
    StoreUserInfo(proxy, std::move(url));
    return kResultOk;
}

int ProxyDetect::GetProxy(GetProxyCompletedCallback* callback) {
    GetProxyCompletedCallback* answer = nullptr;
    ProxyInfo record;
    int result = kResultOk;
    std::unique_lock<std::mutex> lock(lock_);
    std::unique_ptr<GetProxyCompletedCallback> replaced(PutCallback(callback));
    switch (state) {
        case LOGIN_E_PROXY_NO_NEED:
            QEL_LOG_INFO("commonutil::ProxyDetect::GetProxy") << "GetProxy return: No need proxy";
            answer = TakeCallback();
            record = userProxy;
            break;
        case LOGIN_E_PROXY_DETECTED:
            QEL_LOG_INFO("commonutil::ProxyDetect::GetProxy") << "GetProxy return: SUCCESS: "
                                                               << UrlWithoutUserInfo(usingProxy.proxyServer);
            answer = TakeCallback();
            record = usingProxy;
            break;
        case LOGIN_E_PROXY_DETECTING:
            QEL_LOG_INFO("commonutil::ProxyDetect::GetProxy") << "GetProxy return: COMMONUTIL_E_ERR_PROXY_UNFINISH";
            result = COMMONUTIL_E_ERR_PROXY_UNFINISH;
            break;
        default:
            if (userProxy.proxyServer.empty()) {
                usingProxy.clear();
                state = LOGIN_E_PROXY_NO_NEED;
                QEL_LOG_INFO("commonutil::ProxyDetect::GetProxy") << "GetProxy return: No need proxy";
                answer = TakeCallback();
                break;
            }
            state = LOGIN_E_PROXY_DETECTING;
            // An older run's time-out that kept a callback waiting may
            // leave it to this run now.
            changed_.notify_all();
            result = COMMONUTIL_E_ERR_PROXY_UNFINISH;
            if (!StartRun()) {
                // Without its time-out the run could stay undecided for
                // ever: it ends now, as a time-out would end it. The probes
                // that did start may still succeed and turn state 0 into 3.
                state = LOGIN_E_PROXY_UNKNOWN;
                QEL_LOG_INFO("commonutil::ProxyDetect::GetProxy") << "state=LOGIN_E_PROXY_UNKNOWN";
                answer = TakeCallback();
                record = userProxy;
                result = kResultOk;
            }
            break;
    }
    lock.unlock();
    replaced.reset();
    NotifyCallbacks(answer, record);
    return result;
}

void ProxyDetect::NetworkChange(std::string localIP, GetProxyCompletedCallback* callback) {
    QEL_LOG_INFO("commonutil::ProxyDetect::NetworkChange") << "new localIP=" << MaskIpAddress(localIP);
    {
        // One step under the lock, so that no other SetUserInfo can fall
        // between the reset and the settings being stored again.
        std::lock_guard<std::mutex> lock(lock_);
        const ProxyInfo proxy = userProxy;
        std::string url = serverURL;
        Reset();
        LogUserInfo(proxy, url);
        StoreUserInfo(proxy, std::move(url));
    }
    (void)GetProxy(callback);
}

int ProxyDetect::detectURL(ProxyInfo proxy) {
    std::string url;
    {
        std::lock_guard<std::mutex> lock(lock_);
        url = serverURL;
    }
    return Probe(proxy, url, nullptr);
}

int ProxyDetect::Probe(const ProxyInfo& proxy, const std::string& url, DetectTask* task) {
    char urlText[kMaxDetectUrlLength + 1];
    (void)strcpy_s(urlText, sizeof urlText, url.c_str());
    kiv_http_request request;
    (void)ZeroFill(request);
    request.url = urlText;
    request.method = 0;
    if (task != nullptr) {
        request.abortCheck = &ProxyDetect::RunIsOld;
        request.abortContext = task;
    }
    std::optional<ProxyBlock> block;
    if (!proxy.proxyServer.empty()) {
        request.proxy = block.emplace(proxy).get();
    }
    const int r = kiv_http_syn_send(&request);
    QEL_LOG_INFO("commonutil::ProxyDetect::detectURL")
        << "detectproxy=" << UrlWithoutUserInfo(proxy.proxyServer) << ", port=" << proxy.proxyPort
        << ", url=" << UrlWithoutUserInfo(urlText) << ", kiv_http_syn_send; ret=" << r
        << ", statusCode=" << request.statusCode;
    QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request.responseBody), __LINE__, __FILE__);
    QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request.responseHeaders), __LINE__, __FILE__);
    (void)ZeroFill(request);
    return r == 0 ? 0 : 1;
}

int ProxyDetect::getIEProxy() {
    win32::HKEY key = 0;
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, win32::kInternetSettingsKeyPath, 0,
                             win32::KEY_READ | win32::KEY_WRITE, &key) != win32::ERROR_SUCCESS) {
        return 1;
    }
    struct KeyCloser {
        win32::HKEY key;
        ~KeyCloser() { (void)win32::RegCloseKey(key); }
    } closer{key};
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    if (win32::RegQueryValueExA(key, "ProxyServer", nullptr, &type, nullptr, &length) != win32::ERROR_SUCCESS) {
        QEL_LOG_WARN("commonutil::ProxyDetect::getIEProxy") << "get regedit failed: no IE";
        return 1;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::uint32_t size = length;
    if (win32::RegQueryValueExA(key, "ProxyServer", nullptr, &type, reinterpret_cast<unsigned char*>(&text[0]),
                                &size) != win32::ERROR_SUCCESS) {
        QEL_LOG_WARN("commonutil::ProxyDetect::getIEProxy") << "get regedit failed: no IE ProxyServer key";
        return 1;
    }
    // The value may carry its terminator or not: the text ends at the
    // length read, or at an earlier NUL.
    text.resize(std::strlen(text.c_str()));
    std::string host;
    int port = 0;
    SplitHostPort(text, host, port);
    std::lock_guard<std::mutex> lock(lock_);
    ieProxy.proxyServer = host;
    ieProxy.proxyPort = host.empty() ? 0 : port;
    if (host.empty()) {
        QEL_LOG_INFO("commonutil::ProxyDetect::getIEProxy") << "get regedit success: no proxy";
        return 1;
    }
    QEL_LOG_INFO("commonutil::ProxyDetect::getIEProxy") << "get IE Proxy = " << UrlWithoutUserInfo(text);
    return 0;
}

void ProxyDetect::GetUserProxy(ProxyInfo& proxy) {
    std::lock_guard<std::mutex> lock(lock_);
    proxy = userProxy;
}

void ProxyDetect::AdoptCallback(GetProxyCompletedCallback* callback) {
    if (callback == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(lock_);
    ownedCallbacks.insert(callback);
}

template <typename Body>
unsigned int ProxyDetect::RunDetached(void* task, const char* site, Body body) {
    std::unique_ptr<DetectTask> owned(static_cast<DetectTask*>(task));
    if (owned == nullptr) {
        return 0;
    }
    try {
        body(*owned);
    } catch (const std::exception& error) {
        QEL_LOG_ERROR(site) << "detection thread failed: " << error.what();
    } catch (...) {
        QEL_LOG_ERROR(site) << "detection thread failed";
    }
    return 0;
}

unsigned int ProxyDetect::DetectNoProxyThread(void* task) {
    return RunDetached(task, "commonutil::ProxyDetect::DetectNoProxyThread",
                       [](DetectTask& owned) { RunProbe(owned, true); });
}

unsigned int ProxyDetect::DetectUserProxyThread(void* task) {
    return RunDetached(task, "commonutil::ProxyDetect::DetectUserProxyThread",
                       [](DetectTask& owned) { RunProbe(owned, false); });
}

unsigned int ProxyDetect::DetectTimeoutThread(void* task) {
    return RunDetached(task, "commonutil::ProxyDetect::DetectTimeoutThread", &ProxyDetect::RunTimeout);
}

void ProxyDetect::RunProbe(DetectTask& task, bool direct) {
    if (direct) {
        task.proxy.clear();
    }
    if (Probe(task.proxy, task.url, &task) == 0) {
        task.detect->ProbeSucceeded(task, direct);
    }
}

int ProxyDetect::RunIsOld(void* task) {
    const DetectTask& run = *static_cast<const DetectTask*>(task);
    return run.generation != run.detect->generation.load() ? 1 : 0;
}

void ProxyDetect::RunTimeout(DetectTask& task) {
    ProxyDetect& detect = *task.detect;
    GetProxyCompletedCallback* answer = nullptr;
    ProxyInfo record;
    {
        std::unique_lock<std::mutex> lock(detect.lock_);
        if (!detect.AwaitTimeout(lock, task.generation)) {
            return;
        }
        if (task.generation == detect.generation && detect.state == LOGIN_E_PROXY_DETECTING) {
            // The run's own time-out ends it undecided, also when nobody
            // waits, so that the next GetProxy starts a new run.
            detect.state = LOGIN_E_PROXY_UNKNOWN;
            QEL_LOG_INFO("commonutil::ProxyDetect::DetectTimeoutThread") << "state=LOGIN_E_PROXY_UNKNOWN";
            answer = detect.TakeCallback();
        } else if (detect.state == LOGIN_E_PROXY_UNKNOWN && detect.pendingCallback != nullptr) {
            // A callback left waiting by a reset during an earlier run: no
            // run of the current generation will answer it.
            QEL_LOG_INFO("commonutil::ProxyDetect::DetectTimeoutThread") << "state=LOGIN_E_PROXY_UNKNOWN";
            answer = detect.TakeCallback();
        }
        if (answer != nullptr) {
            record = detect.userProxy;
        }
    }
    NotifyCallbacks(answer, record);
}

bool ProxyDetect::AwaitTimeout(std::unique_lock<std::mutex>& lock, std::uint64_t runGeneration) {
    const auto pointless = [&] { return TimeoutIsPointless(runGeneration); };
    changed_.wait(lock, [&] { return !timeoutsHeld || pointless(); });
    if (pointless()) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + ScaledTimeout();
    return !changed_.wait_until(lock, deadline, pointless);
}

bool ProxyDetect::TimeoutIsPointless(std::uint64_t runGeneration) const {
    // A callback that a reset left waiting keeps the old run's time-out:
    // nothing else would answer it until a newer run takes it over.
    const bool orphanWaits = state == LOGIN_E_PROXY_UNKNOWN && pendingCallback != nullptr;
    return runGeneration != generation.load() && !orphanWaits;
}

void ProxyDetect::ProbeSucceeded(const DetectTask& task, bool direct) {
    const char* site = direct ? "commonutil::ProxyDetect::DetectNoProxyThread"
                              : "commonutil::ProxyDetect::DetectUserProxyThread";
    const char* which = direct ? "NoProxy" : "UserProxy";
    GetProxyCompletedCallback* answer = nullptr;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (task.generation != generation) {
            QEL_LOG_INFO(site) << "probe of an earlier setting ignored: " << which;
            return;
        }
        // The last success sets the cached answer; a waiting callback gets
        // the first one's.
        usingProxy = task.proxy;
        state = LOGIN_E_PROXY_DETECTED;
        QEL_LOG_INFO(site) << "GetProxy return: SUCCESS: " << which;
        answer = TakeCallback();
    }
    NotifyCallbacks(answer, task.proxy);
}

void ProxyDetect::TestHoldTimeouts(bool hold) {
    std::lock_guard<std::mutex> lock(lock_);
    timeoutsHeld = hold;
    changed_.notify_all();
}

int ProxyDetect::State() {
    std::lock_guard<std::mutex> lock(lock_);
    return state;
}

std::string ProxyDetect::ServerURL() {
    std::lock_guard<std::mutex> lock(lock_);
    return serverURL;
}

ProxyInfo ProxyDetect::UsingProxy() {
    std::lock_guard<std::mutex> lock(lock_);
    return usingProxy;
}

ProxyInfo ProxyDetect::IEProxy() {
    std::lock_guard<std::mutex> lock(lock_);
    return ieProxy;
}

void ProxyDetect::Reset() {
    state = LOGIN_E_PROXY_UNKNOWN;
    userProxy.clear();
    usingProxy.clear();
    ieProxy.clear();
    ++generation;
    changed_.notify_all();
}

void ProxyDetect::StoreUserInfo(const ProxyInfo& proxy, std::string url) {
    serverURL = url.empty() ? DefaultProxyDetectUrl() : std::move(url);
    userProxy = proxy;
    usingProxy = userProxy;
}

bool ProxyDetect::IsProxyChanged(const ProxyInfo& a, const ProxyInfo& b) {
    if (a.proxyServer != b.proxyServer || a.proxyPort != b.proxyPort || a.proxyAccount != b.proxyAccount) {
        return true;
    }
    std::string first = a.getProxyPassword();
    std::string second = b.getProxyPassword();
    const bool changed = first != second;
    WipeText(first);
    WipeText(second);
    return changed;
}

GetProxyCompletedCallback* ProxyDetect::TakeCallback() {
    GetProxyCompletedCallback* callback = pendingCallback;
    pendingCallback = nullptr;
    if (callback != nullptr) {
        changed_.notify_all();
    }
    // A library callback that is answered deletes itself.
    ownedCallbacks.erase(callback);
    return callback;
}

GetProxyCompletedCallback* ProxyDetect::PutCallback(GetProxyCompletedCallback* callback) {
    GetProxyCompletedCallback* replaced = pendingCallback;
    pendingCallback = callback;
    if (replaced == nullptr || replaced == callback || ownedCallbacks.erase(replaced) == 0) {
        return nullptr;
    }
    return replaced;
}

bool ProxyDetect::StartRun() {
    struct Entry {
        QMOS_ThreadFunc fn;
        const char* failure;
    };
    static const Entry kThreads[] = {
        {&ProxyDetect::DetectNoProxyThread, "Create thread to ProxyDetect failed"},
        {&ProxyDetect::DetectUserProxyThread, "Create thread to ProxyDetect failed"},
        {&ProxyDetect::DetectTimeoutThread, "Create thread to ProxyDetect failed:DetectTimeoutThread"},
    };
    bool timeoutRuns = false;
    for (const Entry& entry : kThreads) {
        DetectTask* task = new (std::nothrow) DetectTask{this, generation, serverURL, userProxy};
        QMOS_PthreadT thread = 0;
        const int rc = task == nullptr ? -1 : QMOS_PthreadCreate(&thread, nullptr, entry.fn, task);
        if (rc != 0) {
            delete task;
            QEL_LOG_ERROR("commonutil::ProxyDetect::GetProxy") << entry.failure;
            continue;
        }
        // Nobody joins a detection thread.
        (void)QMOS_PthreadDetach(thread);
        if (entry.fn == &ProxyDetect::DetectTimeoutThread) {
            timeoutRuns = true;
        }
    }
    return timeoutRuns;
}

void ProxyDetect::NotifyCallbacks(GetProxyCompletedCallback* callback, const ProxyInfo& proxy) {
    if (callback != nullptr) {
        callback->OnGetProxyCompleted(proxy);
    }
}

}  // namespace commonutil
