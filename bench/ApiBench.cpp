// Cost of the exported API as a host pays it, through the shared library:
//  - SingleAddConfigCache and QueryConfigCacheByKey of the private manager
//    (after InitCommonUtil in a temporary directory) against the same
//    statements on raw SQLCipher with the same setup (key, busy time-out,
//    full auto-vacuum, the same schema, a statement prepared per operation);
//    the ratio library / raw of the wall time is printed for each;
//  - InitCommonUtil on a first start (empty directory) and on a restart
//    (the files of an earlier start in place). Initialisation runs once per
//    process, so every iteration spawns this binary again with
//    "--init-child <dir>"; the child times its own InitCommonUtil call and
//    writes the nanoseconds to stdout, which becomes the iteration's manual
//    time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CommonUtil.h"
#include "CommonUtilPrivateManager.h"
#include "QelUtilRecords.h"
#include "SpawnChild.h"

namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr int kCalls = 200;
constexpr char kInitChildFlag[] = "--init-child";
constexpr char kTempPrefix[] = "/tmp/qel_api_bench-";
constexpr char kResultError[] = "unexpected result";

// The library initialised once for this process, in a directory of its own
// that also holds the raw database, and the rows the paired benchmarks work
// on.
class Session {
public:
    // The session, or nullptr with the run marked failed when the library
    // did not initialise.
    static Session* Start(benchmark::State& state) {
        static Session session;
        if (!session.ok_) {
            state.SkipWithError("InitCommonUtil failed");
            return nullptr;
        }
        return &session;
    }

    CommonUtilPrivateManager& cache() { return cache_; }
    qelbench::RawDb& raw() { return raw_; }
    const std::vector<QelConfigCache>& rows() const { return rows_; }

    // Empties the library's cache table and the raw one.
    void Empty() {
        cache().DeleteConfigCacheByAll();
        raw_.Exec(qelbench::kDeleteAll);
    }

private:
    Session() : dir_(kTempPrefix), raw_(dir_.File("raw.db")) {
        ok_ = CommonUtil::getInst().InitCommonUtil(qelbench::MakeInitParam(dir_.Path()), nullptr) == 0;
    }

    CommonUtilPrivateManager& cache_ = CommonUtilPrivateManager::getInst();
    qelbench::TempDir dir_;
    qelbench::RawDb raw_;
    const std::vector<QelConfigCache> rows_ = qelbench::MakeRows<std::vector<QelConfigCache>>(kCalls);
    bool ok_ = false;
};

void BM_SingleAddConfigCache(benchmark::State& state) {
    Session* session = Session::Start(state);
    if (session == nullptr) {
        return;
    }
    qelbench::PairTimer timer;
    for (auto _ : state) {
        int libraryOk = 0;
        int rawCount = 0;
        for (const QelConfigCache& row : session->rows()) {
            timer.Run([&] { libraryOk += session->cache().SingleAddConfigCache(row) == 0 ? 1 : 0; },
                      [&] { rawCount += session->raw().Add(row); });
        }
        qelbench::Check(state, libraryOk == kCalls && rawCount == kCalls, kResultError);
        // Every iteration starts on empty tables.
        state.PauseTiming();
        session->Empty();
        state.ResumeTiming();
    }
    timer.Report(state);
}

void BM_QueryConfigCacheByKey(benchmark::State& state) {
    Session* session = Session::Start(state);
    if (session == nullptr) {
        return;
    }
    session->Empty();
    session->cache().BatchAddConfigCache(session->rows().data(), kCalls);
    session->raw().AddAll(session->rows());
    qelbench::PairTimer timer;
    for (auto _ : state) {
        int libraryCount = 0;
        int rawCount = 0;
        QelConfigCache found;
        for (const QelConfigCache& row : session->rows()) {
            timer.Run(
                [&] {
                    int count = 1;
                    if (session->cache().QueryConfigCacheByKey(row.key, &found, &count) == 0) {
                        libraryCount += count;
                    }
                },
                [&] { rawCount += session->raw().QueryByKey(row.key, &found); });
        }
        qelbench::Check(state, libraryCount == kCalls && rawCount == kCalls, kResultError);
    }
    timer.Report(state);
}

long long SpawnInitChild(const std::string& dir) { return qelbench::SpawnSelf({kInitChildFlag, dir}); }

void BM_InitCommonUtilFirstStart(benchmark::State& state) {
    for (auto _ : state) {
        qelbench::TempDir dir(kTempPrefix);
        qelbench::SetChildTime(state, SpawnInitChild(dir.Path()));
    }
}

void BM_InitCommonUtilRestart(benchmark::State& state) {
    qelbench::TempDir dir(kTempPrefix);
    if (SpawnInitChild(dir.Path()) <= 0) {
        state.SkipWithError("the first start failed");
        return;
    }
    for (auto _ : state) {
        qelbench::SetChildTime(state, SpawnInitChild(dir.Path()));
    }
}

BENCHMARK(BM_SingleAddConfigCache)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryConfigCacheByKey)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilRestart)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kInitChildFlag) == 0) {
        return qelbench::RunTimedInit(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qelbench::RunAndPrintRatios();
    benchmark::Shutdown();
    return 0;
}
