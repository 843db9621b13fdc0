// What the cache database bootstrap costs at InitCommonUtil, with and
// without the integrity check of an existing database file: on a first
// start (empty directory, nothing to check) and on a restart that finds a
// database of 10,000 rows, both sides in each iteration, and the ratio of
// the two. Initialisation runs once per process, so every start spawns this
// binary again ("--init-child <dir> <check>"); the
// child turns the check off through the storage's seam when asked, times
// its own InitCommonUtil and prints the nanoseconds. Linked with the static
// library for that seam.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CommonUtil.h"
#include "CommonUtilPrivateManager.h"
#include "QelUtilRecords.h"
#include "SpawnChild.h"
#include "cacheDB/SQLiteDB.h"

namespace {

using commonutil::CommonUtil;
using commonutil::QelConfigCache;

constexpr int kRows = 10000;
constexpr char kInitChildFlag[] = "--init-child";
constexpr char kFillChildFlag[] = "--fill-child";
constexpr char kTempPrefix[] = "/tmp/qel_bootstrap_bench-";

// Each iteration starts once with the integrity check and once without,
// in alternating order, so that both sides meet the same machine; the
// iteration's time is the pair's, and the counters give each side's mean.
class CheckPair {
public:
    void Run(benchmark::State& state, const std::string& withDir, const std::string& withoutDir) {
        long long with = 0;
        long long without = 0;
        if (withFirst_) {
            with = qelbench::SpawnSelf({kInitChildFlag, withDir, "1"});
            without = qelbench::SpawnSelf({kInitChildFlag, withoutDir, "0"});
        } else {
            without = qelbench::SpawnSelf({kInitChildFlag, withoutDir, "0"});
            with = qelbench::SpawnSelf({kInitChildFlag, withDir, "1"});
        }
        withFirst_ = !withFirst_;
        qelbench::SetChildTime(state, with > 0 && without > 0 ? with + without : -1);
        with_ += static_cast<double>(with);
        without_ += static_cast<double>(without);
        ++runs_;
    }
    void Report(benchmark::State& state) const {
        if (runs_ > 0) {
            state.counters["check_ms"] = with_ * 1e-6 / runs_;
            state.counters["no_check_ms"] = without_ * 1e-6 / runs_;
        }
    }

private:
    double with_ = 0;
    double without_ = 0;
    bool withFirst_ = true;
    int runs_ = 0;
};

// Each side of a first start gets an empty directory of its own.
void BM_InitCommonUtilFirstStart(benchmark::State& state) {
    CheckPair pair;
    for (auto _ : state) {
        const qelbench::TempDir withDir(kTempPrefix);
        const qelbench::TempDir withoutDir(kTempPrefix);
        pair.Run(state, withDir.Path(), withoutDir.Path());
    }
    pair.Report(state);
}

// The restarts only read, so one filled directory serves both sides.
void BM_InitCommonUtilRestart(benchmark::State& state) {
    qelbench::TempDir dir(kTempPrefix);
    if (qelbench::SpawnSelf({kFillChildFlag, dir.Path()}) <= 0) {
        state.SkipWithError("filling the database failed");
        return;
    }
    CheckPair pair;
    for (auto _ : state) {
        pair.Run(state, dir.Path(), dir.Path());
    }
    pair.Report(state);
}

BENCHMARK(BM_InitCommonUtilFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilRestart)->UseManualTime()->Unit(benchmark::kMillisecond);

// One timed InitCommonUtil in `dir`, the integrity check on or off.
int RunInitChild(const char* dir, bool check) {
    commonutil::SQLiteDB::TestSetIntegrityCheck(check);
    return qelbench::RunTimedInit(dir);
}

// A first start in `dir` that stores kRows rows; prints 1 on success.
int RunFillChild(const char* dir) {
    if (CommonUtil::getInst().InitCommonUtil(qelbench::MakeInitParam(dir), nullptr) != 0) {
        return 1;
    }
    const std::vector<QelConfigCache> rows = qelbench::MakeRows<std::vector<QelConfigCache>>(kRows);
    if (commonutil::CommonUtilPrivateManager::getInst().BatchAddConfigCache(rows.data(), kRows) != 0) {
        return 1;
    }
    std::printf("1\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kInitChildFlag) == 0) {
        return RunInitChild(argv[2], std::strcmp(argv[3], "1") == 0);
    }
    if (argc == 3 && std::strcmp(argv[1], kFillChildFlag) == 0) {
        return RunFillChild(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qelbench::RunAndPrintRatios(qelbench::RatioReporter("check_ms", "no_check_ms", "check/no_check"));
    benchmark::Shutdown();
    return 0;
}
