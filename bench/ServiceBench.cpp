// The message service through the shared library's C exports, as a host
// drives it: command 9 requests handed over with RecvMsgImport and their
// replies collected with SendMsgExport / FreeExportMsg, against a minimal
// in-process baseline doing the same handoff (a mutex-guarded deque each
// way and one polling worker that sleeps 5 ms when it finds nothing, like
// the service worker, parsing the request with JsonCpp's strict reader and
// writing the same styled reply).
//  - Command9Throughput: batches of kBatch requests sent at once, timed
//    until the last reply is collected; counters give requests per second
//    of each side.
//  - Command9Latency: one request at a time, sent after a pause of 0 to
//    6 ms so that it meets the worker anywhere in its idle sleep; the
//    median time from handing it over to collecting its reply for each
//    side.
// The ratio library / baseline of each is printed at the end. Both sides
// are measured alternately in one run, so that both meet the same state of
// the machine. The host side polls with a yield between empty polls.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CommonUtilExports.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
constexpr char kCustomDescription[] = "kiv_commonutil_config_custom_param";

std::string Request(unsigned sno) { return "{\"cmd\":9,\"sno\":" + std::to_string(sno) + "}"; }

// The library's service, started once for the process.
class LibraryService {
public:
    static LibraryService* Get(benchmark::State& state) {
        static LibraryService service;
        if (!service.ok_) {
            state.SkipWithError("ServiceStartup failed");
            return nullptr;
        }
        return &service;
    }

    void Send(const std::string& text) { RecvMsgImport(text.data(), static_cast<std::uint32_t>(text.size())); }

    // Takes the oldest reply; false when there is none.
    bool Take() {
        char* text = nullptr;
        if (!SendMsgExport(&text)) {
            return false;
        }
        FreeExportMsg(text);
        return true;
    }

private:
    LibraryService() : ok_(ServiceStartup() == 0) {}
    ~LibraryService() { ServiceShutDown(); }

    bool ok_;
};

// The baseline: the same handoff with standard containers. The worker owns
// the parsing and the reply; `mutex` guards both queues and `stop`.
class BaselineService {
public:
    static BaselineService* Get() {
        static BaselineService service;
        return &service;
    }

    void Send(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        in_.push_back(text);
    }

    bool Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (out_.empty()) {
            return false;
        }
        out_.pop_front();
        return true;
    }

private:
    BaselineService() : worker_([this] { Run(); }) {}
    ~BaselineService() {
        stop_.store(true);
        worker_.join();
    }

    void Run() {
        while (!stop_.load()) {
            std::string text;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!in_.empty()) {
                    text = std::move(in_.front());
                    in_.pop_front();
                }
            }
            if (text.empty()) {
                std::this_thread::sleep_for(kIdleSleep);
                continue;
            }
            Json::Reader reader(Json::Features::strictMode());
            Json::Value request;
            if (!reader.parse(text, request, true) || !request.isObject()) {
                continue;
            }
            Json::Value reply(Json::objectValue);
            reply["description"] =
                request["description"].isString() ? request["description"] : Json::Value(kCustomDescription);
            reply["rsp"] = request["cmd"].asUInt();
            reply["result"] = 0;
            if (request["sno"].isUInt()) {
                reply["sno"] = request["sno"].asUInt();
            }
            Json::StyledWriter writer;
            std::string out = writer.write(reply);
            std::lock_guard<std::mutex> lock(mutex_);
            out_.push_back(std::move(out));
        }
    }

    std::mutex mutex_;
    std::deque<std::string> in_;
    std::deque<std::string> out_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

template <typename Service>
bool WaitForReplies(Service& service, int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int taken = 0;
    while (taken < count) {
        if (service.Take()) {
            ++taken;
        } else if (Clock::now() > deadline) {
            return false;
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

template <typename Service>
bool RunBatch(Service& service, unsigned* sno) {
    for (int i = 0; i < kBatch; ++i) {
        service.Send(Request((*sno)++));
    }
    return WaitForReplies(service, kBatch);
}

void BM_Command9Throughput(benchmark::State& state) {
    LibraryService* library = LibraryService::Get(state);
    if (library == nullptr) {
        return;
    }
    BaselineService* baseline = BaselineService::Get();
    qelbench::PairTimer timer;
    unsigned sno = 1;
    bool ok = true;
    int batches = 0;
    for (auto _ : state) {
        timer.Run([&] { ok = RunBatch(*library, &sno) && ok; }, [&] { ok = RunBatch(*baseline, &sno) && ok; });
        ++batches;
    }
    qelbench::Check(state, ok, "replies missing");
    timer.Report(state);
    // library_ms and raw_ms are per batch; requests per second of each.
    const double libraryMs = state.counters["library_ms"];
    const double rawMs = state.counters["raw_ms"];
    if (libraryMs > 0 && rawMs > 0) {
        state.counters["library_req_per_s"] = kBatch * 1e3 / libraryMs;
        state.counters["baseline_req_per_s"] = kBatch * 1e3 / rawMs;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(batches) * kBatch * 2);
}

template <typename Service>
double OneRoundTripMs(Service& service, unsigned sno, bool* ok) {
    const std::string request = Request(sno);
    const auto start = Clock::now();
    service.Send(request);
    *ok = WaitForReplies(service, 1) && *ok;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void BM_Command9Latency(benchmark::State& state) {
    LibraryService* library = LibraryService::Get(state);
    if (library == nullptr) {
        return;
    }
    BaselineService* baseline = BaselineService::Get();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pauseUs(0, 6000);
    std::vector<double> librarySamples;
    std::vector<double> baselineSamples;
    unsigned sno = 1000000;
    bool ok = true;
    bool libraryFirst = true;
    for (auto _ : state) {
        double total = 0;
        for (int side = 0; side < 2; ++side) {
            const bool libraryTurn = (side == 0) == libraryFirst;
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            const double ms = libraryTurn ? OneRoundTripMs(*library, sno++, &ok) : OneRoundTripMs(*baseline, sno++, &ok);
            (libraryTurn ? librarySamples : baselineSamples).push_back(ms);
            total += ms;
        }
        libraryFirst = !libraryFirst;
        state.SetIterationTime(total * 1e-3);
    }
    qelbench::Check(state, ok, "replies missing");
    // Medians under the names the ratio reporter pairs.
    state.counters["library_ms"] = Median(librarySamples);
    state.counters["raw_ms"] = Median(baselineSamples);
}

BENCHMARK(BM_Command9Throughput)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Command9Latency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qelbench::RunAndPrintRatios();
    benchmark::Shutdown();
    return 0;
}
