// The sample host run as a process on files of requests, in the test's
// directory (where the library writes its log), under hostile input: texts
// nested deeper than a JSON reader takes, requests that get no reply, and
// more requests than the service's inbound ring holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

constexpr char kShutDownLine[] = "CommonUtilServiceShutDown exit";
// A host that is still running then is killed: a regression fails the test
// instead of hanging the suite.
constexpr auto kRunDeadline = std::chrono::seconds(60);

struct HostRun {
    // The exit status; -1 when the host did not exit normally, -2 when it
    // was killed at the deadline.
    int status = -1;
    std::string output;  // standard output and error
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The host's summary line; empty when there is none.
std::string Summary(const std::string& output) {
    for (const std::string& line : Lines(output)) {
        if (line.rfind("# ", 0) == 0 && line.find(" requests sent, ") != std::string::npos) {
            return line;
        }
    }
    return std::string();
}

std::size_t CountLinesStartingWith(const std::string& output, const std::string& start) {
    const std::vector<std::string> lines = Lines(output);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

class HostE2ETest : public qeltest::TempDirTest {
protected:
    // Writes `requests` to a file and runs the host on it with --timeout
    // `timeout` (seconds), in the test's directory.
    HostRun Run(const std::string& requests, const char* timeout) const {
        HostRun run;
        const std::string file = Path("requests.jsonl");
        if (!qeltest::WriteFile(file, requests)) {
            ADD_FAILURE() << "cannot write " << file;
            return run;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << errno;
            return run;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(ends[1], STDOUT_FILENO);
            dup2(ends[1], STDERR_FILENO);
            execl(QEL_UTILS_HOST, QEL_UTILS_HOST, "--timeout", timeout, file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            ADD_FAILURE() << "fork: " << errno;
            return run;
        }
        const auto until = std::chrono::steady_clock::now() + kRunDeadline;
        bool ended = false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd wait = {ends[0], POLLIN, 0};
            const int ready = poll(&wait, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            char buffer[65536];
            const ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ended = true;
                break;
            }
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
        close(ends[0]);
        if (!ended) {
            kill(pid, SIGKILL);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "waitpid: " << errno;
            return run;
        }
        run.status = !ended ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
};

// What the host reports of a run that stopped waiting: sent, received,
// without a reply, not sent.
struct Counts {
    std::size_t sent = 0;
    std::size_t received = 0;
    std::size_t unanswered = 0;
    std::size_t notSent = 0;
};

bool ParseCounts(const std::string& summary, Counts* counts) {
    static const std::regex shape(
        R"(# (\d+) requests sent, (\d+) replies and notifications received(?:, (\d+) without a reply)?)"
        R"((?:, (\d+) not sent)?(?:, no reply for sno( \d+)+)?)");
    std::smatch match;
    if (!std::regex_match(summary, match, shape)) {
        return false;
    }
    counts->sent = std::stoul(match[1]);
    counts->received = std::stoul(match[2]);
    counts->unanswered = match[3].matched ? std::stoul(match[3]) : 0;
    counts->notSent = match[4].matched ? std::stoul(match[4]) : 0;
    return true;
}

// The reader of the host takes nesting to a limited depth only: a request
// or reply deeper than that is handled all the same, and the host ends
// normally, having stopped the service.
TEST_F(HostE2ETest, DeepRequestsAndRepliesNeitherStopTheHost) {
    struct Case {
        const char* what;
        std::string request;
        const char* timeout;
        int status;
        std::string summary;
        std::string printed;
    };
    const Case cases[] = {
        // Legal for the service; its exception reply carries the request in
        // "src_req", two levels deeper than the request.
        {"command 13 nested 1000 deep", R"({"cmd":13,"sno":1,"param":)" + Nested(999) + "}", "30", 0,
         "# 1 requests sent, 1 replies and notifications received",
         "\"sno\" : 1,\n   \"src_req\" : {\n      \"cmd\" : 13,"},
        // Too deep for the service, which drops it without a reply.
        {"an array nested 1001 deep", Nested(1001), "1", 3,
         "# 1 requests sent, 0 replies and notifications received, 1 without a reply", ">>> [[["},
        {"a request nested too deep for the host to read its sno",
         R"({"cmd":9,"sno":2,"param":)" + Nested(5000) + "}", "1", 3,
         "# 1 requests sent, 0 replies and notifications received, 1 without a reply", ">>> {\"cmd\":9,\"sno\":2,"},
    };
    int stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = Run(c.request + "\n", c.timeout);
        EXPECT_EQ(run.status, c.status) << run.output.substr(0, 2000);
        EXPECT_EQ(Summary(run.output), c.summary);
        EXPECT_NE(run.output.find(c.printed), std::string::npos);
        EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), ++stops);
    }
}

// Command 10 gets no reply, by design: the host waits for replies while
// too many requests may still be queued, and stops at the time-out.
TEST_F(HostE2ETest, UnansweredRequestsEndTheHostAtTheTimeOut) {
    constexpr std::size_t kLines = 1100;
    std::string requests;
    for (std::size_t sno = 0; sno < kLines; ++sno) {
        requests += R"({"cmd":10,"sno":)" + std::to_string(sno) + "}\n";
    }
    const HostRun run = Run(requests, "1");
    ASSERT_EQ(run.status, 3) << run.output.substr(run.output.size() > 2000 ? run.output.size() - 2000 : 0);
    Counts counts;
    ASSERT_TRUE(ParseCounts(Summary(run.output), &counts)) << Summary(run.output);
    EXPECT_GT(counts.sent, 0u);
    EXPECT_EQ(counts.received, 0u);
    EXPECT_EQ(counts.unanswered, counts.sent);
    EXPECT_EQ(counts.sent + counts.notSent, kLines);
    EXPECT_EQ(CountLinesStartingWith(run.output, ">>> "), counts.sent);
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 1);
}

// A request without a reply no longer counts as queued once a reply to a
// later request shows that the service has taken it: far more unanswered
// requests than the host lets wait in the ring are all sent.
TEST_F(HostE2ETest, AnsweredLaterRequestsReleaseUnansweredEarlierOnes) {
    constexpr unsigned kPairs = 1500;
    std::string requests;
    for (unsigned i = 0; i < kPairs; ++i) {
        requests += R"({"cmd":10,"sno":)" + std::to_string(2 * i) + "}\n";
        requests += R"({"cmd":9,"sno":)" + std::to_string(2 * i + 1) + "}\n";
    }
    const HostRun run = Run(requests, "1");
    ASSERT_EQ(run.status, 3) << run.output.substr(run.output.size() > 2000 ? run.output.size() - 2000 : 0);
    Counts counts;
    ASSERT_TRUE(ParseCounts(Summary(run.output), &counts)) << Summary(run.output);
    EXPECT_EQ(counts.sent, 2 * kPairs);
    EXPECT_EQ(counts.received, kPairs);
    EXPECT_EQ(counts.unanswered, kPairs);
    EXPECT_EQ(counts.notSent, 0u);
    EXPECT_EQ(CountLinesStartingWith(run.output, "<<< reply to sno "), kPairs);
}

// Replies to requests without a "sno" carry none: the host paces by
// counting them, so no request finds the inbound ring full.
TEST_F(HostE2ETest, RequestsWithoutSnoAreAllHandedOverAndAnswered) {
    constexpr std::size_t kLines = 20000;
    std::string requests;
    for (std::size_t i = 0; i < kLines; ++i) {
        requests += "{\"cmd\":9}\n";
    }
    const HostRun run = Run(requests, "30");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Summary(run.output), "# 20000 requests sent, 20000 replies and notifications received");
    EXPECT_EQ(CountLinesStartingWith(run.output, "<<<"), kLines);
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 1);
}

}  // namespace
