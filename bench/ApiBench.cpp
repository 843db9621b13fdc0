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
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CommonUtil.h"
#include "CommonUtilPrivateManager.h"
#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"

extern char** environ;

namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr int kCalls = 200;
constexpr char kInitChildFlag[] = "--init-child";
constexpr char kTempPrefix[] = "/tmp/qel_api_bench-";
constexpr char kResultError[] = "unexpected result";

commonutil::tagQelUtilInitParam MakeInitParam(const std::string& dir) {
    commonutil::tagQelUtilInitParam param;
    std::memset(&param, 0, sizeof param);
    std::snprintf(param.logPath, sizeof param.logPath, "%s", dir.c_str());
    std::snprintf(param.dbPath, sizeof param.dbPath, "%s", dir.c_str());
    param.logLevel = commonutil::UTIL_LOG_LEVEL_INFO;
    param.logSize = 5120;
    param.fileCount = 2;
    return param;
}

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
        ok_ = CommonUtil::getInst().InitCommonUtil(MakeInitParam(dir_.Path()), nullptr) == 0;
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

// Runs "<this binary> --init-child <dir>" and returns the nanoseconds it
// reports, or -1 when it failed.
long long SpawnInitChild(const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = kInitChildFlag;
    std::string dirArg = dir;
    std::string selfArg = self;
    char* argv[] = {selfArg.data(), flag.data(), dirArg.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);

    std::string output;
    char buffer[64];
    ssize_t n = 0;
    while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::strtoll(output.c_str(), nullptr, 10);
}

void SetInitTime(benchmark::State& state, long long nanoseconds) {
    if (nanoseconds <= 0) {
        state.SkipWithError("the initialising child failed");
        return;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
}

void BM_InitCommonUtilFirstStart(benchmark::State& state) {
    for (auto _ : state) {
        qelbench::TempDir dir(kTempPrefix);
        SetInitTime(state, SpawnInitChild(dir.Path()));
    }
}

void BM_InitCommonUtilRestart(benchmark::State& state) {
    qelbench::TempDir dir(kTempPrefix);
    if (SpawnInitChild(dir.Path()) <= 0) {
        state.SkipWithError("the first start failed");
        return;
    }
    for (auto _ : state) {
        SetInitTime(state, SpawnInitChild(dir.Path()));
    }
}

BENCHMARK(BM_SingleAddConfigCache)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryConfigCacheByKey)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilFirstStart)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitCommonUtilRestart)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child side of the initialisation benchmarks: one timed
// InitCommonUtil in `dir`; its nanoseconds on stdout.
int RunInitChild(const char* dir) {
    const commonutil::tagQelUtilInitParam param = MakeInitParam(dir);
    const auto start = std::chrono::steady_clock::now();
    const int result = CommonUtil::getInst().InitCommonUtil(param, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (result != 0) {
        std::fprintf(stderr, "InitCommonUtil returned %d\n", result);
        return 1;
    }
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kInitChildFlag) == 0) {
        return RunInitChild(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qelbench::RunAndPrintRatios();
    benchmark::Shutdown();
    return 0;
}
