// Helpers of the proxy-detection suites: a scripted HTTP transport (through
// the transport's test seam) that answers direct and proxy probes as told
// and can hold them in flight, and a callback that records its answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtil.h"
#include "QelUtilCallbacks.h"
#include "httptrans/httptrans.h"
#include "os_adapter/os_adapter.h"

namespace proxytest {

// A probe as the transport saw it.
struct SeenProbe {
    std::string url;
    bool direct = true;  // no proxy block
    std::string server;
    int port = 0;
    std::string account;
    std::string password;
};

// One outcome per path; a held path blocks its probes until released.
class ScriptedTransport {
public:
    static ScriptedTransport& Get() {
        static ScriptedTransport* const transport = new ScriptedTransport;
        return *transport;
    }

    void Install() { kiv_http_TestSetTransport(&ScriptedTransport::Send); }

    void SetResults(int direct, int proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        directResult_ = direct;
        proxyResult_ = proxy;
    }
    void Hold(bool direct, bool proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdDirect_ = direct;
        holdProxy_ = proxy;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdDirect_ = holdProxy_ = false;
        changed_.notify_all();
    }
    // Probes that have reached the transport (also those still held).
    bool WaitForProbes(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return probes_.size() >= count; });
    }
    // Probes that have returned from the transport.
    bool WaitForFinished(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ >= count; });
    }
    std::vector<SeenProbe> Probes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }

private:
    static int Send(kiv_http_request* request) { return Get().Answer(request); }

    int Answer(kiv_http_request* request) {
        SeenProbe seen;
        seen.url = request->url;
        seen.direct = request->proxy == nullptr;
        if (!seen.direct) {
            seen.server = request->proxy->server;
            seen.port = request->proxy->port;
            seen.account = request->proxy->account;
            seen.password = request->proxy->password;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        probes_.push_back(seen);
        changed_.notify_all();
        changed_.wait(lock, [&] { return seen.direct ? !holdDirect_ : !holdProxy_; });
        // The caller must release what the transport hands back.
        request->statusCode = 200;
        request->responseBody = static_cast<char*>(QMOS_MemMallocS(3, 0, __LINE__, __FILE__));
        if (request->responseBody != nullptr) {
            std::memcpy(request->responseBody, "ok", 3);
        }
        ++finished_;
        changed_.notify_all();
        return seen.direct ? directResult_ : proxyResult_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int directResult_ = KIV_HTTP_E_TRANSPORT;
    int proxyResult_ = KIV_HTTP_E_TRANSPORT;
    bool holdDirect_ = false;
    bool holdProxy_ = false;
    int finished_ = 0;
    std::vector<SeenProbe> probes_;
};

// An answer as a callback received it.
struct Answer {
    std::string server;
    int port = 0;
    std::string account;
    std::string password;  // decrypted
    std::thread::id thread;
};

class RecordingCallback : public commonutil::GetProxyCompletedCallback {
public:
    void OnGetProxyCompleted(const commonutil::ProxyInfo& proxy) override {
        Answer answer{proxy.proxyServer, proxy.proxyPort, proxy.proxyAccount, proxy.getProxyPassword(),
                      std::this_thread::get_id()};
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(answer);
        changed_.notify_all();
    }

    bool WaitForAnswer() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); });
    }
    std::vector<Answer> Answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Answer> answers_;
};

// A callback that lives for the rest of the process: a detection thread
// may still be inside its call when the test has seen the answer.
inline RecordingCallback& MakeCallback() {
    static std::mutex* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::unique_ptr<RecordingCallback>>;
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(std::make_unique<RecordingCallback>());
    return *kept->back();
}

// A user proxy record for CommonUtil::SetUserInfo.
inline commonutil::tagQelUtilProxyInfo UserProxy(const char* server, int port, const char* account,
                                                 const char* password) {
    commonutil::tagQelUtilProxyInfo record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.proxyServer, server, sizeof record.proxyServer - 1);
    record.proxyPort = port;
    std::strncpy(record.proxyAccount, account, sizeof record.proxyAccount - 1);
    std::strncpy(record.proxyAccPswd, password, sizeof record.proxyAccPswd - 1);
    return record;
}

inline int SetUser(const commonutil::tagQelUtilProxyInfo& record, const std::string& url) {
    return commonutil::CommonUtil::SetUserInfo(record, url.c_str(), static_cast<int>(url.size()) + 1);
}

}  // namespace proxytest
