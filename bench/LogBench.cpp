// Cost of one log line of the front end (statement, stamp, Jotter write and
// flush into "qel_util.log") against spdlog's basic file sink flushing every
// line, for 1 and 8 threads. Both write the same 100-byte line (CR LF
// included). At the end the ratio front end / spdlog of the wall time per
// line is printed for each thread count.
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "log/UtilLogger.h"

namespace {

constexpr char kSite[] = "commonutil::LogBench::Line";
// Stamp (23) + "[T:nnnnn]" (9) + tag (7) + "{site[NN]} " (32) + payload (27)
// + CR LF (2) = 100 bytes for a thread id of five digits.
const std::string kPayload = "payload of one bench line.";

std::shared_ptr<spdlog::logger>& SpdLogger() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}

void BM_FrontEnd(benchmark::State& state) {
    for (auto _ : state) {
        QEL_LOG_INFO(kSite) << kPayload;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) {
    spdlog::logger& logger = *SpdLogger();
    for (auto _ : state) {
        logger.info("{{{}[{}]}} {}", kSite, __LINE__, kPayload);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FrontEnd)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_Spdlog)->UseRealTime()->Threads(1)->Threads(8);

// Console output plus the wall time per line of every run, by family and
// thread count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is read in logs as often as on a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                timePerLine_[run.run_name.function_name][run.threads] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        const auto frontEnd = timePerLine_.find("BM_FrontEnd");
        const auto spd = timePerLine_.find("BM_Spdlog");
        if (frontEnd == timePerLine_.end() || spd == timePerLine_.end()) {
            return;
        }
        for (const auto& [threads, time] : frontEnd->second) {
            const auto other = spd->second.find(threads);
            if (other != spd->second.end() && other->second > 0) {
                std::printf("ratio front_end/spdlog threads=%lld: %.2f\n", static_cast<long long>(threads),
                            time / other->second);
            }
        }
    }

private:
    std::map<std::string, std::map<int64_t, double>> timePerLine_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    char pattern[] = "/tmp/qel_log_bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;

    commonutil::UtilLogger::SetLogParam(dir.c_str(), 2, 5120, 2);
    SpdLogger() = spdlog::basic_logger_mt("bench", dir + "/spdlog.log", true);
    SpdLogger()->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d %H:%M:%S.%e[T:%5t][ INFO]%v", spdlog::pattern_time_type::local, "\r\n"));
    SpdLogger()->flush_on(spdlog::level::trace);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();

    SpdLogger().reset();
    spdlog::shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    benchmark::Shutdown();
    return 0;
}
