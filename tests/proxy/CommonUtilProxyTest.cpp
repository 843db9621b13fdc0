// Proxy detection over real HTTP: a server and a proxy with Basic
// authentication on 127.0.0.1, probed through the class face; a burst of
// restarts against a proxy that never answers; and a process that exits
// while its detection threads are still at work.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommonUtil.h"
#include "os_adapter/os_adapter.h"
#include "proxy/ProxyDetect.h"
#include "proxy/ProxyTestSupport.h"
#include "support/LoopbackHttp.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using proxytest::Answer;
using proxytest::MakeCallback;
using proxytest::RecordingCallback;
using proxytest::SetUser;
using proxytest::UserProxy;

constexpr char kAccount[] = "alice";
constexpr char kPassword[] = "Pr0xy-Secret";

// The threads of this process now.
int ThreadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return count;
}

class CommonUtilProxyTest : public qeltest::TempDirTest {
protected:
    void TearDown() override {
        QMOS_TestSetSleepScale(1.0);
        TempDirTest::TearDown();
    }

    // Sets the user's proxy and the URL, starts a run and waits for its
    // answer.
    static Answer Detect(int proxyPort, const char* password, const std::string& url) {
        EXPECT_EQ(SetUser(UserProxy("127.0.0.1", proxyPort, kAccount, password), url), 0);
        RecordingCallback& callback = MakeCallback();
        EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
        EXPECT_TRUE(callback.WaitForAnswer());
        const std::vector<Answer> answers = callback.Answers();
        return answers.empty() ? Answer() : answers[0];
    }
};

TEST_F(CommonUtilProxyTest, TheDirectPathWinsWhenTheServerAnswersDirectly) {
    qeltest::LoopbackHttpServer server(204);
    const Answer answer = Detect(qeltest::RefusedPort(), kPassword, server.Url("/detect"));
    EXPECT_EQ(answer.server, "");
    EXPECT_EQ(answer.port, 0);
    EXPECT_EQ(ProxyDetect::getInst().State(), LOGIN_E_PROXY_DETECTED);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(server.Requests()[0].target, "/detect");
}

TEST_F(CommonUtilProxyTest, OnlyTheProxyPathWorks) {
    qeltest::LoopbackHttpProxy proxy;
    proxy.RequireCredentials(kAccount, kPassword);
    proxy.AnswerItself(true);
    const std::string url = qeltest::RefusedUrl("/detect");
    const Answer answer = Detect(proxy.Port(), kPassword, url);
    EXPECT_EQ(answer.server, "127.0.0.1");
    EXPECT_EQ(answer.port, proxy.Port());
    EXPECT_EQ(answer.account, kAccount);
    EXPECT_EQ(answer.password, kPassword);
    EXPECT_EQ(proxy.AuthorisedCount(), 1);
    EXPECT_EQ(proxy.Requests()[0].target, url);
    EXPECT_EQ(ProxyDetect::getInst().State(), LOGIN_E_PROXY_DETECTED);
    EXPECT_EQ(qeltest::CountLogLines(kPassword), 0);
}

TEST_F(CommonUtilProxyTest, AProxyThatForwardsReachesTheServer) {
    qeltest::LoopbackHttpServer server;
    qeltest::LoopbackHttpProxy proxy;
    proxy.RequireCredentials(kAccount, kPassword);
    // The direct probe of the same URL may win: either answer is right, and
    // both paths reach the server.
    const Answer answer = Detect(proxy.Port(), kPassword, server.Url("/via"));
    EXPECT_TRUE(answer.server.empty() || answer.server == "127.0.0.1");
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_TRUE(qeltest::WaitUntil([&] { return proxy.AuthorisedCount() == 1; }));
}

TEST_F(CommonUtilProxyTest, AWrongPasswordFailsTheProxyProbeAndTheTimeOutAnswers) {
    QMOS_TestSetSleepScale(0.001);
    qeltest::LoopbackHttpProxy proxy;
    proxy.RequireCredentials(kAccount, kPassword);
    proxy.AnswerItself(true);
    const Answer answer = Detect(proxy.Port(), "wrong-password", qeltest::RefusedUrl("/detect"));
    // The time-out's answer is the user's proxy, and the run is undecided.
    EXPECT_EQ(answer.server, "127.0.0.1");
    EXPECT_EQ(answer.password, "wrong-password");
    EXPECT_EQ(ProxyDetect::getInst().State(), LOGIN_E_PROXY_UNKNOWN);
    ASSERT_TRUE(qeltest::WaitUntil([] { return qeltest::CountLogLines("ret=3, statusCode=407") == 1; }));
    EXPECT_EQ(proxy.AuthorisedCount(), 0);
    EXPECT_GE(proxy.RequestCount(), 1);
    EXPECT_EQ(qeltest::CountLogLines("wrong-password"), 0);
}

// A burst of network changes against a proxy that accepts and never
// answers: every run that a newer one replaced ends at once (its probe's
// transfer aborted, its time-out's wait ended), so neither threads nor
// sockets pile up, and the newest run still answers.
TEST_F(CommonUtilProxyTest, ABurstOfNetworkChangesLeavesOnlyTheNewestRunWhichStillAnswers) {
    // The time-out of a run lasts 3 s: long enough that a time-out which
    // kept waiting after its run was replaced would still be seen below.
    QMOS_TestSetSleepScale(0.3);
    qeltest::LoopbackSilentListener proxy;
    // The direct path is refused at once, so only the proxy's probes and
    // the time-outs can hold a run open.
    ASSERT_EQ(SetUser(UserProxy("127.0.0.1", proxy.Port(), kAccount, kPassword), qeltest::RefusedUrl("/detect")), 0);
    const int before = ThreadCount();
    ASSERT_GT(before, 0);

    constexpr int kCalls = 300;
    std::vector<RecordingCallback*> callbacks;
    for (int i = 0; i < kCalls; ++i) {
        callbacks.push_back(&MakeCallback());
        CommonUtil::NetworkChange("10.0.0.1", 8, callbacks.back());
    }
    ASSERT_TRUE(proxy.WaitForAccepted(1));

    // At most the newest run's probe through the proxy and its time-out
    // remain, well within the transport's own 10-second time-out.
    constexpr int kFew = 3;
    constexpr auto kSettle = std::chrono::seconds(2);
    EXPECT_TRUE(qeltest::WaitUntil([&] { return ThreadCount() <= before + kFew; }, kSettle))
        << ThreadCount() - before << " threads above the start";
    EXPECT_TRUE(proxy.WaitForOpenAtMost(kFew, 2000)) << proxy.OpenCount() << " connections still open";

    // The newest run's time-out answers with the user's proxy; no replaced
    // run answered anybody.
    ASSERT_TRUE(callbacks.back()->WaitForAnswer());
    EXPECT_EQ(callbacks.back()->Answers()[0].server, "127.0.0.1");
    EXPECT_EQ(callbacks.back()->Answers()[0].port, proxy.Port());
    for (int i = 0; i + 1 < kCalls; ++i) {
        EXPECT_TRUE(callbacks[i]->Answers().empty()) << "callback " << i;
    }
    EXPECT_EQ(ProxyDetect::getInst().State(), LOGIN_E_PROXY_UNKNOWN);
}

TEST_F(CommonUtilProxyTest, TheProcessExitsCleanlyWhileDetectionThreadsRun) {
    struct Case {
        const char* name;
        bool duringProbe;  // else during the time-out's sleep
    };
    for (const Case& c : {Case{"probe in flight", true}, Case{"time-out sleeping", false}}) {
        SCOPED_TRACE(c.name);
        const int status = qeltest::InChildProcess([&] {
            qeltest::LoopbackHttpServer server;
            server.Hold();
            const std::string url = c.duringProbe ? server.Url("/held") : qeltest::RefusedUrl("/detect");
            (void)SetUser(UserProxy("127.0.0.1", qeltest::RefusedPort(), kAccount, kPassword), url);
            (void)CommonUtil::GetProxy(&MakeCallback());
            if (c.duringProbe) {
                if (!server.WaitForRequests(1)) {
                    return 2;
                }
            } else if (!qeltest::WaitUntil(
                           [&] { return qeltest::CountLogLines("url=" + url + ", kiv_http_syn_send; ret=") == 2; })) {
                return 3;
            }
            std::exit(0);  // static destructors and exit handlers run now
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
}  // namespace commonutil
