// What the cache database bootstrap costs at InitCommonUtil, with and
// without the integrity check of an existing database file: on a first
// start (empty directory, nothing to check) and on a restart that finds a
// database of 10,000 rows. Initialisation runs once per process, so every
// iteration spawns this binary again ("--init-child <dir> <check>"); the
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

const char* CheckArg(benchmark::State& state) { return state.range(0) != 0 ? "1" : "0"; }

void BM_InitCommonUtilFirstStart(benchmark::State& state) {
    for (auto _ : state) {
        qelbench::TempDir dir(kTempPrefix);
        qelbench::SetChildTime(state, qelbench::SpawnSelf({kInitChildFlag, dir.Path(), CheckArg(state)}));
    }
}

// The restarts only read, so one filled directory serves every iteration.
void BM_InitCommonUtilRestart(benchmark::State& state) {
    qelbench::TempDir dir(kTempPrefix);
    if (qelbench::SpawnSelf({kFillChildFlag, dir.Path()}) <= 0) {
        state.SkipWithError("filling the database failed");
        return;
    }
    for (auto _ : state) {
        qelbench::SetChildTime(state, qelbench::SpawnSelf({kInitChildFlag, dir.Path(), CheckArg(state)}));
    }
}

BENCHMARK(BM_InitCommonUtilFirstStart)->ArgName("check")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilRestart)->ArgName("check")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
