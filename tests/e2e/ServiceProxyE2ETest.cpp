// The proxy commands through the C exports of the loaded library, against
// a real HTTP server and a real HTTP proxy with Basic authentication on
// 127.0.0.1. Only cases that a probe decides: the library's 10-second
// detection time-out cannot be shortened from outside.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServiceE2EHost.h"
#include "support/LoopbackHttp.h"

namespace e2e {
namespace {

constexpr char kAccount[] = "proxy.user";
constexpr char kPassword[] = "pr0xy-Pa55word";

struct Case {
    const char* name;
    bool directRefused;      // else the detection URL is the loopback server's
    const char* password;    // sent with command 6
    bool answeredThroughProxy;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ServiceProxyE2ETest : public ServiceE2ETest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ServiceE2ETest::SetUp();
        proxy.RequireCredentials(kAccount, kPassword);
        ASSERT_EQ(api().ServiceStartup(), 0);
    }

    // The one reply that comes later, from a detection thread.
    Json::Value DeferredReply(const std::string& request) {
        Send(request);
        const std::vector<std::string> replies = WaitReplies(1);
        if (replies.size() != 1) {
            ADD_FAILURE() << replies.size() << " replies to " << request;
            return Json::Value();
        }
        return ParseReply(replies[0]);
    }

    qeltest::LoopbackHttpServer server;
    qeltest::LoopbackHttpProxy proxy;
};

TEST_P(ServiceProxyE2ETest, RepliesNameTheProxyThatReachedTheUrlAndTheLogHasNoPassword) {
    const Case& c = GetParam();
    // Answering itself, the proxy reaches the URL whatever the URL is.
    proxy.AnswerItself(c.directRefused);
    const std::string url = c.directRefused ? qeltest::RefusedUrl("/detect") : server.Url("/detect");
    const Json::Value set = ExchangeOne(R"({"cmd":6,"sno":1,"param":{"proxyServer":"127.0.0.1","proxyPort":)" +
                                        std::to_string(proxy.Port()) + R"(,"proxyAccount":)" + Quoted(kAccount) +
                                        R"(,"proxyAccPswd":)" + Quoted(c.password) +
                                        R"(,"serverURL":)" + Quoted(url) + "}}");
    EXPECT_EQ(set["result"].asInt(), 0);

    Json::Value expected(Json::objectValue);
    expected["proxyServer"] = c.answeredThroughProxy ? "127.0.0.1" : "";
    expected["proxyPort"] = c.answeredThroughProxy ? static_cast<int>(proxy.Port()) : 0;
    expected["proxyAccount"] = c.answeredThroughProxy ? kAccount : "";
    expected["proxyAccPswd"] = c.answeredThroughProxy ? kPassword : "";

    // Asked during the run, answered by the probe that succeeded; asked
    // again, answered at once; after a network change, by a new run.
    const Json::Value first = DeferredReply(R"({"cmd":7,"sno":2})");
    EXPECT_EQ(first["sno"].asUInt(), 2u);
    EXPECT_EQ(first["result"].asInt(), 0);
    EXPECT_EQ(first["param"], expected);
    const Json::Value again = ExchangeOne(R"({"cmd":7,"sno":3})");
    EXPECT_EQ(again["param"], first["param"]);
    const Json::Value changed = DeferredReply(R"({"cmd":8,"sno":4,"param":{"localIP":"127.0.0.1"}})");
    EXPECT_EQ(changed["rsp"].asUInt(), 8u);
    EXPECT_EQ(changed["param"], first["param"]);

    EXPECT_EQ(proxy.AuthorisedCount() > 0, c.answeredThroughProxy);
    EXPECT_EQ(server.RequestCount() > 0, !c.directRefused);
    EXPECT_FALSE(qeltest::MainLogLines().empty());
    EXPECT_EQ(qeltest::CountLogLines(c.password), 0);
    EXPECT_EQ(qeltest::CountLogLines(kAccount), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ServiceProxyE2ETest,
    ::testing::Values(Case{"DirectRefusedUserProxyAuthorised", true, kPassword, true},
                      Case{"DirectReachedUserProxyRefusesWrongPassword", false, "wr0ng-Pa55word", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
