// A scripted HTTP transport for the suites that drive proxy detection
// without a network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "httptrans/httptrans.h"
#include "os_adapter/os_adapter.h"

namespace qeltest {

// A probe as the transport saw it.
struct SeenProbe {
    std::string url;
    bool direct = true;  // no proxy block
    std::string server;
    int port = 0;
    std::string account;
    std::string password;
};

// Answers the probes of kiv_http_syn_send through its test seam: one result
// per path (direct, or through a proxy), and a held path keeps its probes
// waiting until released. Lives for the whole process: detection threads
// may still be inside it when a test ends.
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
    // Held probes go on; those through a proxy now get `proxy`.
    void Release(int proxy) {
        std::lock_guard<std::mutex> lock(mutex_);
        proxyResult_ = proxy;
        holdDirect_ = holdProxy_ = false;
        changed_.notify_all();
    }
    // Probes that have reached the transport (also those still held).
    bool WaitForProbes(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return probes_.size() >= count; });
    }
    // A probe of the path is waiting in its hold.
    bool WaitForHeld(bool direct) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return (direct ? heldDirect_ : heldProxy_) > 0; });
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
        int& held = seen.direct ? heldDirect_ : heldProxy_;
        ++held;
        changed_.notify_all();
        changed_.wait(lock, [&] { return seen.direct ? !holdDirect_ : !holdProxy_; });
        --held;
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
    int heldDirect_ = 0;
    int heldProxy_ = 0;
    int finished_ = 0;
    std::vector<SeenProbe> probes_;
};

}  // namespace qeltest
