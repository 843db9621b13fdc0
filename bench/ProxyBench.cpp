// Proxy detection against one bare probe. The library side starts a fresh
// run with NetworkChange and waits for the completion callback; the run's
// direct probe is refused at once and its probe through the user's proxy
// (a loopback proxy that answers every request itself) decides it. The
// peer is a single kiv_http_syn_send through the same proxy to the same
// URL, so the ratio shows what the run costs beyond its one useful probe:
// three thread starts, the locking and the log lines.
//
// Every run leaves its time-out thread asleep; the sleep scale shortens it
// to 500 ms and the iteration count is fixed, so the number of live threads
// stays bounded. Runs in a temporary directory, where the log goes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "BenchSupport.h"
#include "CommonUtil.h"
#include "QelUtilCallbacks.h"
#include "httptrans/httptrans.h"
#include "os_adapter/os_adapter.h"
#include "proxy/ProxyDetect.h"
#include "support/LoopbackHttp.h"

namespace {

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-secret";
constexpr int kIterations = 100;

// Receives the answer of a run on the detection thread that decided it.
class Waiter : public commonutil::GetProxyCompletedCallback {
public:
    void OnGetProxyCompleted(const commonutil::ProxyInfo& proxy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = proxy.proxyServer;
        done_ = true;
        changed_.notify_all();
    }

    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        server_.clear();
    }

    // The answered proxy server; false when no answer came in time.
    bool Wait(std::string* server) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; })) {
            return false;
        }
        *server = server_;
        return true;
    }

private:
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    bool done_ = false;
    std::string server_;
};

// A fresh detection run, timed from its start to the callback; true when
// the probe through the proxy decided it.
bool DetectOnce(Waiter& waiter) {
    waiter.Arm();
    commonutil::CommonUtil::NetworkChange("10.0.0.1", 8, &waiter);
    std::string server;
    return waiter.Wait(&server) && server == "127.0.0.1" &&
           commonutil::ProxyDetect::getInst().State() == commonutil::LOGIN_E_PROXY_DETECTED;
}

bool BareProbe(const std::string& url, std::uint16_t port, bool credentials) {
    kiv_http_proxy proxy{};
    std::strcpy(proxy.server, "127.0.0.1");
    proxy.port = port;
    if (credentials) {
        std::strcpy(proxy.account, kUser);
        std::strcpy(proxy.password, kPassword);
    }
    kiv_http_request request{};
    request.url = url.c_str();
    request.proxy = &proxy;
    const int result = kiv_http_syn_send(&request);
    QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request.responseBody), __LINE__, __FILE__);
    QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request.responseHeaders), __LINE__, __FILE__);
    return result == KIV_HTTP_OK;
}

void DetectThroughProxy(benchmark::State& state, bool credentials) {
    qeltest::LoopbackHttpProxy proxy;
    proxy.AnswerItself(true);
    if (credentials) {
        proxy.RequireCredentials(kUser, kPassword);
    }
    const std::string url = qeltest::RefusedUrl("/detect");

    commonutil::tagQelUtilProxyInfo record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.proxyServer, "127.0.0.1");
    record.proxyPort = proxy.Port();
    if (credentials) {
        std::strcpy(record.proxyAccount, kUser);
        std::strcpy(record.proxyAccPswd, kPassword);
    }
    commonutil::CommonUtil::SetUserInfo(record, url.c_str(), static_cast<int>(url.size()));

    // Never destroyed: the deciding thread may still be inside the callback
    // when the wait has ended.
    static Waiter* const waiter = new Waiter;
    qelbench::PairTimer timer;
    bool ok = true;
    for (auto _ : state) {
        timer.Run([&] { ok = DetectOnce(*waiter) && ok; },
                  [&] { ok = BareProbe(url, proxy.Port(), credentials) && ok; });
        if (!ok) {
            state.SkipWithError("detection not decided by the probe through the proxy, or the probe failed");
            break;
        }
    }
    timer.Report(state);
}

void BM_DetectThroughProxy(benchmark::State& state) { DetectThroughProxy(state, false); }
void BM_DetectThroughAuthProxy(benchmark::State& state) { DetectThroughProxy(state, true); }

BENCHMARK(BM_DetectThroughProxy)->UseRealTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectThroughAuthProxy)->UseRealTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The 10-second time-out of every run lasts 500 ms.
    QMOS_TestSetSleepScale(0.05);
    qelbench::TempDir dir("/tmp/qel-proxy-bench-");
    char cwd[4096];
    const bool moved = getcwd(cwd, sizeof cwd) != nullptr && chdir(dir.Path().c_str()) == 0;
    qelbench::RunAndPrintRatios();
    benchmark::Shutdown();
    if (moved) {
        (void)!chdir(cwd);
    }
    return 0;
}
