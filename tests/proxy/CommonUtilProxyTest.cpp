// Proxy detection over real HTTP: a server and a proxy with Basic
// authentication on 127.0.0.1, probed through the class face; and a process
// that exits while its detection threads are still at work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
