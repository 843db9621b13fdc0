// The sample host run as a process on files of requests, in the test's
// directory (where the library writes its log), under hostile input: texts
// nested deeper than a JSON reader takes, requests that get no reply, more
// requests than the service's inbound ring holds, a reply that comes only
// at proxy detection's time-out, and arguments it must refuse.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "support/LoopbackHttp.h"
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
    // Writes `requests` to a file and runs the host on it, with --timeout
    // `timeout` (seconds) unless that is null, in the test's directory.
    HostRun Run(const std::string& requests, const char* timeout) const {
        const std::string file = RequestFile(requests);
        return timeout != nullptr ? RunHost({"--timeout", timeout, file}) : RunHost({file});
    }

    // A file of `requests` in the test's directory; its path.
    std::string RequestFile(const std::string& requests) const {
        const std::string file = Path("requests.jsonl");
        if (!qeltest::WriteFile(file, requests)) {
            ADD_FAILURE() << "cannot write " << file;
        }
        return file;
    }

    // Runs the host with `args`, in the test's directory.
    static HostRun RunHost(const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(QEL_UTILS_HOST)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        HostRun run;
        run.status = qeltest::InChildProcessWithin(
            kRunDeadline,
            [&] {
                execv(QEL_UTILS_HOST, argv.data());
                return 127;
            },
            &run.output);
        return run;
    }
};

// The summary's list of "sno"s without a reply.
std::string NoReplyFor(const std::vector<unsigned>& snos) {
    std::string list = ", no reply for sno";
    for (const unsigned sno : snos) {
        list += " " + std::to_string(sno);
    }
    return list;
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
    // How many it sends before it stops waiting is the host's choice.
    const std::size_t sent = CountLinesStartingWith(run.output, ">>> ");
    ASSERT_GT(sent, 0u);
    ASSERT_LE(sent, kLines);
    std::vector<unsigned> unanswered(sent);
    std::iota(unanswered.begin(), unanswered.end(), 0u);
    const std::string notSent = sent < kLines ? ", " + std::to_string(kLines - sent) + " not sent" : "";
    EXPECT_EQ(Summary(run.output), "# " + std::to_string(sent) + " requests sent, 0 replies and notifications received, " +
                                       std::to_string(sent) + " without a reply" + notSent + NoReplyFor(unanswered));
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 1);
}

// A request without a reply no longer counts as queued once a reply to a
// later request shows that the service has taken it: far more unanswered
// requests than the host lets wait in the ring are all sent.
TEST_F(HostE2ETest, AnsweredLaterRequestsReleaseUnansweredEarlierOnes) {
    constexpr unsigned kPairs = 1500;
    std::string requests;
    std::vector<unsigned> unanswered;
    for (unsigned sno = 0; sno < 2 * kPairs; sno += 2) {
        requests += R"({"cmd":10,"sno":)" + std::to_string(sno) + "}\n";
        requests += R"({"cmd":9,"sno":)" + std::to_string(sno + 1) + "}\n";
        unanswered.push_back(sno);
    }
    const HostRun run = Run(requests, "1");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(Summary(run.output), "# 3000 requests sent, 1500 replies and notifications received, 1500 without a reply" +
                                       NoReplyFor(unanswered));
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

// With a proxy and a detection URL that both refuse, detection answers
// command 7 only at its 10-second time-out, with the user's proxy. The
// host's defaults wait for that reply. The library's time-out cannot be
// shortened from outside its process, so this test waits it out.
TEST_F(HostE2ETest, WithItsDefaultsTheHostWaitsForTheProxyAnswerOfDetectionsTimeOut) {
    const std::string proxyPort = std::to_string(qeltest::RefusedPort());
    const HostRun run =
        Run(R"({"cmd":6,"sno":1,"param":{"proxyServer":"127.0.0.1","proxyPort":)" + proxyPort +
                R"(,"serverURL":")" + qeltest::RefusedUrl("/detect") + "\"}}\n" + R"({"cmd":7,"sno":2})" + "\n",
            nullptr);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Summary(run.output), "# 2 requests sent, 2 replies and notifications received");
    const std::string::size_type reply = run.output.find("<<< reply to sno 2\n");
    ASSERT_NE(reply, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"proxyPort\" : " + proxyPort, reply), std::string::npos) << run.output;
}

// A --lib that cannot be loaded is named with the loader's reason, and no
// other library takes its place: nothing is sent.
TEST_F(HostE2ETest, ALibraryThatCannotBeLoadedIsNamedAndNothingIsSent) {
    // Longer than an ELF header, so that the loader reads it as one.
    ASSERT_TRUE(qeltest::WriteFile(Path("not-a-library.so"), std::string(256, 'x')));
    const struct {
        std::string path;
        const char* reason;  // part of the loader's error
    } cases[] = {
        {Path("missing/libqel_utils.so"), "No such file or directory"},
        {Path("not-a-library.so"), "invalid ELF header"},
        {Dir(), "Is a directory"},
    };
    const std::string file = RequestFile("{\"cmd\":9,\"sno\":1}\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HostRun run = RunHost({"--lib", c.path, file});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_EQ(run.output.rfind("qelutil_host: cannot load " + c.path + ": ", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("# loaded"), std::string::npos) << run.output;
        EXPECT_EQ(CountLinesStartingWith(run.output, ">>> "), 0u);
    }
}

// Arguments the host cannot take end it with the usage line and status 2
// before it loads the library or reads a request.
TEST_F(HostE2ETest, BadArgumentsAreUsageErrors) {
    const std::string file = RequestFile("{\"cmd\":9,\"sno\":1}\n");
    const std::vector<std::string> cases[] = {
        {"--timeout", "abc", file}, {"--timeout", "0", file},     {"--timeout", "-1", file},
        {"--timeout", "2s", file},  {"--timeout", "", file},      {"--timeout", "nan", file},
        {"--timeout", "1e9", file}, {file, "--timeout"},          {"--lib", "", file},
        {"--verbose", file},        {file, file},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string shown;
        for (const std::string& arg : args) {
            shown += " '" + arg + "'";
        }
        SCOPED_TRACE(shown);
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output.rfind("usage: qelutil_host ", 0), 0u) << run.output;
        EXPECT_EQ(Lines(run.output).size(), 1u) << run.output;
    }
}

}  // namespace
