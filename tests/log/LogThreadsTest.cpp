// Many threads logging through the front end at once: while the Jotter
// rotates the main log, and while another thread moves both logs with
// SetLogPath.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/LogLineShape.h"
#include "log/UtilLogger.h"
#include "support/TestSupport.h"
#include "win32/win32.h"

namespace commonutil {
namespace {

using qeltest::ListDir;
using qeltest::ReadCrLfLines;

constexpr char kSite[] = "commonutil::LogThreadsTest::Log";
const std::string kPadding(64, 'x');

struct ParsedLine {
    std::string kernelId;
    std::string tag;
    int thread = -1;
    int seq = -1;
};

int ToInt(const std::string& digits) { return digits.empty() ? -1 : std::stoi(digits); }

// A whole line of the statement in LogFrom: stamp, thread id, tag, site,
// thread index, sequence number and the full padding.
bool ParseLine(const std::string& line, ParsedLine& out) {
    std::size_t pos = qeltest::StampLength(line, &out.kernelId);
    if (pos == 0) {
        return false;
    }
    for (const char* tag : {"[ INFO]", "[ FATAL]"}) {
        if (line.compare(pos, std::strlen(tag), tag) == 0) {
            out.tag = tag;
        }
    }
    pos += out.tag.size();
    std::string thread;
    std::string seq;
    return !out.tag.empty() && qeltest::EatShape(line, pos, "{") && qeltest::EatShape(line, pos, kSite) &&
           qeltest::EatShape(line, pos, "[") && qeltest::EatNumber(line, pos) &&
           qeltest::EatShape(line, pos, "]} thread ") && qeltest::EatNumber(line, pos, &thread) &&
           qeltest::EatShape(line, pos, " seq ") && qeltest::EatNumber(line, pos, &seq) &&
           qeltest::EatShape(line, pos, " ") && qeltest::EatShape(line, pos, kPadding.c_str()) &&
           qeltest::EatShape(line, pos, ".") && pos == line.size() && (out.thread = ToInt(thread)) >= 0 &&
           (out.seq = ToInt(seq)) >= 0;
}

void LogFrom(int thread, int seq, bool fatal = false) {
    if (fatal) {
        QEL_LOG_FATAL(kSite) << "thread " << thread << " seq " << seq << " " << kPadding << ".";
    } else {
        QEL_LOG_INFO(kSite) << "thread " << thread << " seq " << seq << " " << kPadding << ".";
    }
}

struct Seen {
    std::map<std::pair<int, int>, int> count;  // (thread, seq) -> lines
    std::map<int, std::set<std::string>> kernelIds;  // thread -> ids seen
};

// Checks that every log file in `dir` starts with a header and that every
// other line is a header or whole, and records the lines.
void Collect(const std::string& dir, Seen& seen) {
    for (const std::string& name : ListDir(dir)) {
        const std::string path = dir + "/" + name;
        const std::vector<std::string> lines = ReadCrLfLines(path);
        ASSERT_FALSE(lines.empty()) << path;
        EXPECT_TRUE(qeltest::IsJotterHeader(lines[0])) << path << ": " << lines[0];
        const bool fatalFile = name.rfind("utilfatal", 0) == 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            // A directory used again gets its logs reopened: a new header.
            if (qeltest::IsJotterHeader(lines[i])) {
                continue;
            }
            ParsedLine parsed;
            ASSERT_TRUE(ParseLine(lines[i], parsed)) << path << ": " << lines[i];
            EXPECT_EQ(parsed.tag, fatalFile ? "[ FATAL]" : "[ INFO]") << path << ": " << lines[i];
            ++seen.count[{parsed.thread, parsed.seq}];
            seen.kernelIds[parsed.thread].insert(parsed.kernelId);
        }
    }
}

using LogThreadsTest = qeltest::TempDirTest;

TEST_F(LogThreadsTest, SixteenThreadsWhileTheMainLogRotates) {
    constexpr int kThreads = 16;
    constexpr int kLines = 100;
    // 1 KB files hold about ten lines: the log rotates over a hundred times;
    // enough copies are kept that no line is deleted.
    UtilLogger::SetLogParam(Path("logs").c_str(), 2, 1, 1000);

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::uint32_t> tids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            tids[t] = win32::GetCurrentThreadId();
            start.wait();
            for (int i = 0; i < kLines; ++i) {
                LogFrom(t, i);
            }
        });
    }
    go.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::vector<std::string> files = ListDir(Path("logs"));
    EXPECT_GT(files.size(), 50u);
    Seen seen;
    Collect(Path("logs"), seen);
    EXPECT_EQ(seen.count.size(), static_cast<std::size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ((seen.count[{t, i}]), 1) << "thread " << t << " seq " << i;
        }
        EXPECT_EQ(seen.kernelIds[t], (std::set<std::string>{std::to_string(tids[t])})) << "thread " << t;
    }
}

TEST_F(LogThreadsTest, SetLogPathWhileThreadsLog) {
    constexpr int kThreads = 8;
    constexpr int kSwitches = 60;
    const std::vector<std::string> dirs = {Path("a"), Path("b"), Path("c")};
    UtilLogger::SetLogParam(Path("first").c_str(), 2, 5120, 2);
    LogFrom(kThreads, 0);

    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<bool> switching{true};
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.wait();
            int seq = 0;
            while (switching.load()) {
                LogFrom(t, seq, seq % 8 == 7);
                ++seq;
                logged.fetch_add(1);
            }
            // After the last switch nothing may be dropped.
            LogFrom(t, 1000000);
            LogFrom(t, 1000001, true);
        });
    }
    std::thread switcher([&] {
        start.wait();
        // Lets the loggers write a few lines between two switches, so that
        // every switch meets lines in flight.
        for (int i = 0; i < kSwitches; ++i) {
            const int target = logged.load() + kThreads;
            while (logged.load() < target) {
                std::this_thread::yield();
            }
            UtilLogger::SetLogPath(dirs[i % dirs.size()]);
        }
        switching.store(false);
    });
    go.set_value();
    switcher.join();
    for (std::thread& thread : threads) {
        thread.join();
    }

    Seen seen;
    Collect(Path("first"), seen);
    for (const std::string& dir : dirs) {
        Collect(dir, seen);
    }
    for (const auto& entry : seen.count) {
        EXPECT_EQ(entry.second, 1) << "thread " << entry.first.first << " seq " << entry.first.second;
    }
    EXPECT_EQ((seen.count[{kThreads, 0}]), 1);

    // The last switch went to dirs[(kSwitches - 1) % 3]; the final lines are
    // there, each exactly once.
    Seen last;
    Collect(dirs[(kSwitches - 1) % dirs.size()], last);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ((last.count[{t, 1000000}]), 1) << "thread " << t;
        EXPECT_EQ((last.count[{t, 1000001}]), 1) << "thread " << t;
    }
}

}  // namespace
}  // namespace commonutil
