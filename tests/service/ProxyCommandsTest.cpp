// Commands 6 to 8 and the proxy-change notification, with proxy detection
// driven through the HTTP transport seam: each probe is answered by path
// (direct or through the user's proxy), and probes through the proxy can
// be held "in flight" until the test releases them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CommonUtilExports.h"
#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"
#include "ServiceTestSupport.h"
#include "base/ThreadId.h"
#include "httptrans/httptrans.h"
#include "log/LogMask.h"
#include "os_adapter/os_adapter.h"
#include "proxy/ProxyDetect.h"
#include "service/CommonUtilService.h"
#include "service/ServiceGlobals.h"
#include "support/ScriptedHttpTransport.h"
#include "support/TestSupport.h"

namespace {

using qeltest::CountLogLines;
using svctest::DrainReplies;
using svctest::Parse;
using svctest::ParseAll;

constexpr char kDropped[] = "answer dropped";
constexpr auto kDeadline = std::chrono::seconds(30);

// The probes of these tests: a result per path, and probes through the
// user's proxy held in flight when asked.
void SetNetwork(int directResult, int proxyResult, bool holdProxy) {
    qeltest::ScriptedTransport& transport = qeltest::ScriptedTransport::Get();
    transport.SetResults(directResult, proxyResult);
    transport.Hold(false, holdProxy);
}

bool AwaitHeldProxyProbe() { return qeltest::ScriptedTransport::Get().WaitForHeld(/*direct=*/false); }

// Held probes go on; those through the proxy get `proxyResult`.
void ReleaseProxyProbes(int proxyResult) { qeltest::ScriptedTransport::Get().Release(proxyResult); }

constexpr char kUrl[] = "http://127.0.0.1:9/detect";
constexpr char kServer[] = "10.1.2.3";
constexpr int kPort = 3128;
constexpr char kAccount[] = "alice.smith";
constexpr char kPassword[] = "Secr3t-Pa55";

std::string UserInfoRequest(unsigned sno, const std::string& server, int port) {
    return "{\"cmd\":6,\"sno\":" + std::to_string(sno) + ",\"param\":{\"proxyServer\":\"" + server +
           "\",\"proxyPort\":" + std::to_string(port) + ",\"proxyAccount\":\"" + kAccount +
           "\",\"proxyAccPswd\":\"" + kPassword + "\",\"serverURL\":\"" + kUrl + "\"}}";
}

std::string UserProxyParam() {
    return std::string("{\"proxyServer\":\"") + kServer + "\",\"proxyPort\":" + std::to_string(kPort) +
           ",\"proxyAccount\":\"" + kAccount + "\",\"proxyAccPswd\":\"" + kPassword + "\"}";
}

constexpr char kDirectParam[] = "{\"proxyServer\":\"\",\"proxyPort\":0,\"proxyAccount\":\"\",\"proxyAccPswd\":\"\"}";

// The thread id of the first log line that holds `part`; 0 when none.
int LoggingThread(const std::string& part) {
    for (const std::string& line : qeltest::MainLogLines()) {
        const std::size_t tag = line.find("[T:");
        if (line.find(part) != std::string::npos && tag != std::string::npos) {
            return std::atoi(line.c_str() + tag + 3);
        }
    }
    return 0;
}

class ProxyCommandsTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        qeltest::TempDirTest::SetUp();
        qeltest::ScriptedTransport::Get().Install();
        // Only the user's proxy reaches the URL, unless a test says more.
        SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, false);
    }

    std::vector<Json::Value> Run(const std::string& request) { return svctest::Dispatch(*service, request); }

    Json::Value RunOne(const std::string& request) { return svctest::DispatchOne(*service, request); }

    // The reply of `request` that the run's probe through the user's proxy
    // gives: the probe is held until the dispatch has returned without one.
    Json::Value DeferredReply(const std::string& request) {
        SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, true);
        EXPECT_TRUE(Run(request).empty());
        EXPECT_TRUE(AwaitHeldProxyProbe());
        ReleaseProxyProbes(KIV_HTTP_OK);
        const std::vector<Json::Value> replies = AwaitReplies(1);
        return replies.empty() ? Json::Value() : replies[0];
    }

    // The replies that come to channel A later, from detection threads,
    // until `count` have come.
    std::vector<Json::Value> AwaitReplies(std::size_t count) {
        std::vector<std::string> texts;
        EXPECT_TRUE(qeltest::WaitUntil(
            [&] {
                for (std::string& text : DrainReplies(service->ChannelA())) {
                    texts.push_back(std::move(text));
                }
                return texts.size() >= count;
            },
            kDeadline));
        return ParseAll(texts);
    }

    void SetUserProxy() { ASSERT_EQ(RunOne(UserInfoRequest(100, kServer, kPort))["result"].asInt(), 0); }

    std::shared_ptr<CommonUtilService> service = std::make_shared<CommonUtilService>();
};

TEST_F(ProxyCommandsTest, SetUserInfoRepliesWithTheResultOfTheDetection) {
    struct Case {
        const char* request;
        int result;
        unsigned rsp;
        std::vector<std::string> members;
    } const cases[] = {
        {R"({"cmd":6,"sno":3,"description":"set","param":{"serverURL":"http://127.0.0.1:9/a"}})", 0, 6,
         {"description", "result", "rsp", "sno"}},
        {R"({"cmd":65542,"sno":-1,"param":{"serverURL":"http://127.0.0.1:9/b"}})", 0, 65542, {"result", "rsp"}},
        // Without a URL nothing changes in the detection.
        {R"({"cmd":6,"sno":4,"description":"no url","param":{"proxyServer":"p","proxyPort":1}})", 19, 6,
         {"description", "result", "rsp", "sno"}},
        {R"({"cmd":6,"description":5,"param":{"proxyServer":"p","serverURL":""}})", 19, 6, {"result", "rsp"}},
        {R"({"cmd":6,"sno":5,"param":{"proxyServer":"p","serverURL":7}})", 19, 6, {"result", "rsp", "sno"}},
        {R"({"cmd":6,"sno":6})", 19, 6, {"result", "rsp", "sno"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Json::Value request = Parse(c.request);
        const Json::Value reply = RunOne(c.request);
        EXPECT_EQ(reply.getMemberNames(), c.members);
        EXPECT_EQ(reply["result"].asInt(), c.result);
        EXPECT_EQ(reply["rsp"].asUInt(), c.rsp);
        if (reply.isMember("description")) {
            EXPECT_EQ(reply["description"], request["description"]);
        }
        if (reply.isMember("sno")) {
            EXPECT_EQ(reply["sno"], request["sno"]);
        }
    }
    EXPECT_EQ(commonutil::ProxyDetect::getInst().ServerURL(), "http://127.0.0.1:9/b");
    EXPECT_EQ(commonutil::ProxyDetect::getInst().UsingProxy().proxyServer, "");
}

TEST_F(ProxyCommandsTest, ConverterTakesEachFieldFromItsOwnKey) {
    const std::string longServer(256, 's');  // each one byte beyond its field
    const std::string longAccount(128, 'a');
    const std::string longPassword(128, 'p');
    struct Case {
        std::string param;
        std::string server;
        int port;
        std::string account;
        std::string password;
        std::string url;
        bool errorLogged;
    } const cases[] = {
        {R"({"proxyServer":"srv","proxyPort":8080,"proxyAccount":"acc","proxyAccPswd":"pw","serverURL":"http://u/"})",
         "srv", 8080, "acc", "pw", "http://u/", false},
        {R"({"proxyServer":1,"proxyPort":"8080","proxyAccount":true,"proxyAccPswd":[1],"serverURL":{}})", "", 0, "",
         "", "", false},
        {R"({"proxyPort":4294967296,"serverURL":"http://a\u0000b"})", "", 0, "", "", "http://a", false},
        {"{\"proxyServer\":\"" + longServer + "\",\"proxyPort\":1,\"proxyAccount\":\"" + longAccount +
             "\",\"proxyAccPswd\":\"" + longPassword + "\",\"serverURL\":\"u\"}",
         "", 1, "", "", "u", true},
        {"{\"proxyServer\":\"" + longServer.substr(1) + "\",\"proxyAccount\":\"" + longAccount.substr(1) +
             "\",\"proxyAccPswd\":\"" + longPassword.substr(1) + "\"}",
         longServer.substr(1), 0, longAccount.substr(1), longPassword.substr(1), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        Json::Value param = Parse(c.param);
        commonutil::tagQelUtilProxyInfo record{};
        std::string url;
        const int errorsBefore = CountLogLines("ConvertJsonToUserInfo error, ret = ");
        service->ConvertJsonToUserInfo(param, &record, &url);

        EXPECT_EQ(std::string(record.proxyServer, strnlen(record.proxyServer, sizeof record.proxyServer)), c.server);
        EXPECT_EQ(record.proxyPort, c.port);
        EXPECT_EQ(std::string(record.proxyAccount, strnlen(record.proxyAccount, sizeof record.proxyAccount)),
                  c.account);
        EXPECT_EQ(std::string(record.proxyAccPswd, strnlen(record.proxyAccPswd, sizeof record.proxyAccPswd)),
                  c.password);
        EXPECT_EQ(url, c.url);
        EXPECT_EQ(CountLogLines("ConvertJsonToUserInfo error, ret = ") - errorsBefore, c.errorLogged ? 1 : 0);
    }
    EXPECT_EQ(CountLogLines("ConvertJsonToUserInfo error, ret = 0"), 0);
}

TEST_F(ProxyCommandsTest, SetUserInfoRefusesATextThatDoesNotFitAndKeepsTheDetection) {
    ASSERT_NO_FATAL_FAILURE(SetUserProxy());
    const auto request = [](const std::string& member, const std::string& text) {
        Json::Value param = Parse(UserInfoRequest(9, kServer, kPort))["param"];
        param["serverURL"] = "http://127.0.0.1:9/other";
        param[member] = text;
        Json::Value built = Parse(R"({"cmd":6,"sno":9})");
        built["param"] = param;
        return kivService::StyledText(built);
    };
    struct Case {
        std::string member;
        std::size_t length;
        bool convertFails;  // else the detection refuses it
    } const cases[] = {
        {"proxyAccPswd", 128, true},
        {"proxyAccount", 128, true},
        {"proxyServer", 300, true},
        {"serverURL", 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const int errorsBefore = CountLogLines("ConvertJsonToUserInfo error, ret = ");
        const Json::Value reply = RunOne(request(c.member, std::string(c.length, 'x')));
        EXPECT_EQ(reply, Parse(R"({"result":19,"rsp":6,"sno":9})"));
        EXPECT_EQ(CountLogLines("ConvertJsonToUserInfo error, ret = ") - errorsBefore, c.convertFails ? 1 : 0);

        commonutil::ProxyInfo user;
        commonutil::ProxyDetect::getInst().GetUserProxy(user);
        EXPECT_EQ(user.proxyServer, kServer);
        EXPECT_EQ(user.proxyAccount, kAccount);
        EXPECT_EQ(user.getProxyPassword(), kPassword);
        EXPECT_EQ(commonutil::ProxyDetect::getInst().ServerURL(), kUrl);
    }
    // A field one byte shorter fits.
    EXPECT_EQ(RunOne(request("proxyAccPswd", std::string(127, 'x')))["result"].asInt(), 0);
}

TEST_F(ProxyCommandsTest, TheUserInformationOfTheUrlNeverReachesTheLog) {
    const std::string secretUrl = "http://url.user:Url-Secret@127.0.0.1:9/detect";
    const std::string shownUrl = "http://127.0.0.1:9/detect";
    std::string userInfo = UserInfoRequest(1, kServer, kPort);
    userInfo.replace(userInfo.find(kUrl), std::strlen(kUrl), secretUrl);
    ASSERT_EQ(RunOne(userInfo)["result"].asInt(), 0);
    // A run through the scripted transport, and a restart after a change of
    // network, log the URL again.
    DeferredReply(R"({"cmd":7,"sno":2})");
    DeferredReply(R"({"cmd":8,"sno":3,"param":{"localIP":"10.0.0.7"}})");
    EXPECT_TRUE(qeltest::WaitUntil(
        [&] { return CountLogLines("url=" + shownUrl + ", kiv_http_syn_send; ret=") == 4; }));

    EXPECT_EQ(CountLogLines("serverURL:" + shownUrl + ","), 1);
    EXPECT_EQ(CountLogLines(" serverURL=" + shownUrl), 2);
    for (const char* part : {"url.user", "Url-Secret", "@127.0.0.1"}) {
        EXPECT_EQ(CountLogLines(part), 0) << part;
    }
    // Only the log loses it: the probes still send the URL as given.
    for (const qeltest::SeenProbe& probe : qeltest::ScriptedTransport::Get().Probes()) {
        EXPECT_EQ(probe.url, secretUrl);
    }
    EXPECT_EQ(commonutil::ProxyDetect::getInst().ServerURL(), secretUrl);
}

TEST_F(ProxyCommandsTest, CredentialsAndLineBreaksOfTheSettingsNeverReachTheLogRaw) {
    const std::string forged = "2000-01-01 00:00:00.000[T:    1][ERROR]{forged::Line[1]} FORGED";
    struct Case {
        std::string server;
        std::string url;
        std::vector<std::string> secrets;  // none may appear in the log
    };
    const std::vector<Case> cases = {
        {kServer, "http://u1:pa/ss-1@127.0.0.1:9/detect", {"pa/ss-1", "u1:"}},
        {kServer, "http://u2:pa#ss-2@127.0.0.1:9/detect", {"pa#ss-2", "u2:"}},
        {"http://px3:proxy-pass-3@10.1.2.3", kUrl, {"proxy-pass-3", "px3"}},
        {"http://px4:proxy/pass-4@10.1.2.3", kUrl, {"proxy/pass-4", "px4"}},
        {std::string(kServer) + "\r\n" + forged, kUrl, {"\n" + forged}},
        {kServer, std::string(kUrl) + "\n" + forged, {"\n" + forged}},
    };
    unsigned sno = 1;
    for (const Case& c : cases) {
        Json::Value request = Parse(UserInfoRequest(sno++, kServer, kPort));
        request["param"]["proxyServer"] = c.server;
        request["param"]["serverURL"] = c.url;
        ASSERT_EQ(RunOne(Json::FastWriter().write(request))["result"].asInt(), 0) << c.url;
        // A run (a change of network starts one) logs the settings once
        // more, on the probes' threads.
        DeferredReply("{\"cmd\":8,\"sno\":" + std::to_string(sno++) + ",\"param\":{\"localIP\":\"10.0.0.7\"}}");
    }
    const std::string log = qeltest::ReadFile(Path("qel_util.log"));
    EXPECT_GT(CountLogLines("FORGED"), 0);  // written, escaped, inside a real line
    for (const std::string& line : qeltest::MainLogLines()) {
        EXPECT_NE(line.rfind("2000-01-01", 0), 0u) << line;
    }
    for (const Case& c : cases) {
        for (const std::string& secret : c.secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(ProxyCommandsTest, ParamThatIsNoObjectGetsTheExceptionReplyExceptForGetProxy) {
    for (const unsigned cmd : {6u, 8u}) {
        SCOPED_TRACE(cmd);
        const Json::Value reply = RunOne("{\"cmd\":" + std::to_string(cmd) + ",\"sno\":1,\"param\":\"x\"}");
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_EQ(reply["reason"].asString().rfind("some param is not correct! ", 0), 0u);
    }
    // Command 7 reads no "param".
    const Json::Value reply = RunOne(R"({"cmd":7,"sno":2,"param":"x"})");
    EXPECT_EQ(reply["result"].asInt(), 0);
    EXPECT_EQ(reply["param"], Parse(kDirectParam));
}

TEST_F(ProxyCommandsTest, GetProxyOnceDecidedRepliesBeforeTheDispatcherReturns) {
    ASSERT_NO_FATAL_FAILURE(SetUserProxy());
    ASSERT_EQ(DeferredReply(R"({"cmd":7,"sno":1})")["sno"].asUInt(), 1u);  // the run decides later

    const Json::Value reply = RunOne(R"({"cmd":7,"sno":2,"description":"again"})");
    EXPECT_EQ(reply, Parse(R"({"description":"again","result":0,"rsp":7,"sno":2,"param":)" + UserProxyParam() + "}"));
    EXPECT_TRUE(reply["param"]["proxyPort"].isInt());
}

TEST_F(ProxyCommandsTest, GetProxyDuringARunIsAnsweredByTheProbeOnItsThread) {
    SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, true);
    ASSERT_NO_FATAL_FAILURE(SetUserProxy());
    EXPECT_TRUE(Run(R"({"cmd":7,"sno":1})").empty());
    ASSERT_TRUE(AwaitHeldProxyProbe());
    EXPECT_EQ(service->ChannelA().ReplyCount(), 0u);  // the direct probe failed: no answer

    ReleaseProxyProbes(KIV_HTTP_OK);
    const std::vector<Json::Value> replies = AwaitReplies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Parse(R"({"result":0,"rsp":7,"sno":1,"param":)" + UserProxyParam() + "}"));
    // The reply is logged after it was pushed.
    ASSERT_TRUE(qeltest::WaitUntil([] { return LoggingThread("GetProxy out cmd:") != 0; }));
    const int replier = LoggingThread("GetProxy out cmd:");
    EXPECT_NE(replier, commonutil::GetCurrentThreadIdInt());
}

TEST_F(ProxyCommandsTest, OnlyTheLastGetProxyOfARunIsAnswered) {
    SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, true);
    ASSERT_NO_FATAL_FAILURE(SetUserProxy());
    EXPECT_TRUE(Run(R"({"cmd":7,"sno":1})").empty());
    ASSERT_TRUE(AwaitHeldProxyProbe());
    // Replaces the first request's callback, which detection then deletes
    // (LeakSanitizer would report it otherwise).
    EXPECT_TRUE(Run(R"({"cmd":7,"sno":2})").empty());

    ReleaseProxyProbes(KIV_HTTP_OK);
    std::vector<Json::Value> replies = AwaitReplies(1);
    // Decided now: the next request is answered at once, and nothing of the
    // first came in between.
    for (const Json::Value& reply : Run(R"({"cmd":7,"sno":3})")) {
        replies.push_back(reply);
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["sno"].asUInt(), 2u);
    EXPECT_EQ(replies[1]["sno"].asUInt(), 3u);
    // The deferred reply is logged after it was pushed.
    EXPECT_TRUE(qeltest::WaitUntil([] { return CountLogLines("GetProxy out cmd:") == 2; }));
}

TEST_F(ProxyCommandsTest, NetworkChangeWithoutUserProxyRepliesAtOnceWithADirectConnection) {
    const char* const params[] = {R"({"localIP":"192.168.10.20"})", R"({"localIP":5})", nullptr};
    unsigned sno = 0;
    for (const char* param : params) {
        SCOPED_TRACE(param == nullptr ? "no param" : param);
        ++sno;
        std::string request = "{\"cmd\":8,\"sno\":" + std::to_string(sno);
        if (param != nullptr) {
            request += std::string(",\"param\":") + param;
        }
        request += "}";
        const Json::Value reply = RunOne(request);
        EXPECT_EQ(reply, Parse(R"({"result":0,"rsp":8,"sno":)" + std::to_string(sno) + ",\"param\":" +
                               kDirectParam + "}"));
    }
    EXPECT_EQ(CountLogLines("NetworkChange in cmd:"), 3);
    EXPECT_EQ(CountLogLines("localIP:" + commonutil::MaskByLength("192.168.10.20")), 1);
    EXPECT_EQ(CountLogLines("192.168.10.20"), 0);
    EXPECT_EQ(CountLogLines("NetworkChangeRetProc out cmd:"), 3);
}

TEST_F(ProxyCommandsTest, ProcessMsgSyncReturnsAnImmediateAnswerAndLeavesALaterOneToChannelA) {
    Json::Value immediate = Parse(R"({"cmd":7,"sno":1})");
    std::unique_ptr<char[]> text(service->ProcessMsgSync(immediate));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Parse(text.get()), Parse(R"({"result":0,"rsp":7,"sno":1,"param":)" + std::string(kDirectParam) + "}"));
    EXPECT_EQ(service->ChannelA().ReplyCount(), 0u);

    SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, true);
    Json::Value userInfo = Parse(UserInfoRequest(2, kServer, kPort));
    text.reset(service->ProcessMsgSync(userInfo));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Parse(text.get())["result"].asInt(), 0);
    Json::Value deferred = Parse(R"({"cmd":7,"sno":3})");
    EXPECT_EQ(service->ProcessMsgSync(deferred), nullptr);
    ASSERT_TRUE(AwaitHeldProxyProbe());

    ReleaseProxyProbes(KIV_HTTP_OK);
    const std::vector<Json::Value> replies = AwaitReplies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["sno"].asUInt(), 3u);
    EXPECT_EQ(service->ChannelB().ReplyCount(), 0u);
}

// Sends a notification from inside the scope in which a synchronous
// dispatch's replies go to channel B.
class ChannelBService : public CommonUtilService {
public:
    // The texts that went to channel B meanwhile; a reply sent in the same
    // scope shows that the scope was in force.
    std::vector<std::string> NotifyInsideChannelBScope(const commonutil::ProxyInfo& proxy) {
        ChannelBScope scope(*this);
        OnUsingProxyChange(proxy);
        Json::Value request = Parse(R"({"cmd":9,"sno":5})");
        Reply(0, request, "reply");
        std::vector<std::string> texts;
        while (char* text = scope.TakeReply()) {
            texts.emplace_back(text);
            delete[] text;
        }
        return texts;
    }
};

TEST_F(ProxyCommandsTest, NotificationGoesToChannelAAlsoWhileChannelBIsSelected) {
    ChannelBService notifier;
    commonutil::ProxyInfo proxy;
    proxy.proxyServer = kServer;
    proxy.proxyPort = kPort;
    proxy.proxyAccount = kAccount;
    proxy.setProxyPassword(kPassword);

    const std::vector<std::string> inB = notifier.NotifyInsideChannelBScope(proxy);
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(Parse(inB[0])["sno"].asUInt(), 5u);
    const std::vector<std::string> inA = DrainReplies(notifier.ChannelA());
    ASSERT_EQ(inA.size(), 1u);
    EXPECT_EQ(inA[0], kivService::StyledText(Parse(
                          R"({"description":"COMMONUTIL_E_EVENT_ON_USINGPROXYCHANGE","notify":1,"param":)" +
                          UserProxyParam() + "}")));
}

TEST_F(ProxyCommandsTest, PasswordReachesTheHostButNeverTheLog) {
    ASSERT_NO_FATAL_FAILURE(SetUserProxy());
    std::vector<Json::Value> replies;
    replies.push_back(DeferredReply(R"({"cmd":7,"sno":1})"));
    replies.push_back(RunOne(R"({"cmd":7,"sno":2})"));
    // A change of network starts a new run.
    replies.push_back(DeferredReply(R"({"cmd":8,"sno":3,"param":{"localIP":"10.0.0.7"}})"));
    commonutil::ProxyInfo proxy;
    proxy.proxyServer = kServer;
    proxy.setProxyPassword(kPassword);
    service->OnUsingProxyChange(proxy);
    replies.push_back(Parse(DrainReplies(service->ChannelA()).at(0)));

    for (const Json::Value& reply : replies) {
        EXPECT_EQ(reply["param"]["proxyAccPswd"].asString(), kPassword) << reply;
    }
    const std::string length = std::to_string(std::strlen(kPassword));
    // A deferred reply is logged after it was pushed.
    EXPECT_TRUE(qeltest::WaitUntil([&] {
        return CountLogLines(", proxyAccPswdNum:" + length) == 2 && CountLogLines(", proxyAccPswd" + length) == 1;
    }));
    EXPECT_EQ(CountLogLines(kPassword), 0);
    EXPECT_EQ(CountLogLines(kAccount), 0);
    EXPECT_EQ(CountLogLines(", proxyAccPswd:" + length), 1);
    EXPECT_EQ(CountLogLines(", proxyAccPswdNum:" + length), 2);
    EXPECT_EQ(CountLogLines(", proxyAccPswd" + length), 1);
    EXPECT_EQ(CountLogLines(", proxyAccount:" + commonutil::MaskByLength(kAccount)), 3);
}

// Who decides a run whose request waits while ServiceShutDown destroys the
// service object.
enum class Decider { kProbe, kTimeOut };

const char* Name(Decider decider) { return decider == Decider::kProbe ? "Probe" : "TimeOut"; }
void PrintTo(Decider decider, std::ostream* out) { *out << Name(decider); }

class ProxyAnswerAfterShutDownTest : public qeltest::TempDirTest, public ::testing::WithParamInterface<Decider> {
protected:
    void TearDown() override {
        commonutil::ProxyDetect::getInst().TestHoldTimeouts(false);
        ServiceShutDown();
        qeltest::TempDirTest::TearDown();
    }
};

TEST_P(ProxyAnswerAfterShutDownTest, IsDroppedWithoutTouchingTheObject) {
    qeltest::ScriptedTransport::Get().Install();
    if (GetParam() == Decider::kProbe) {
        SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_E_TRANSPORT, true);
    } else {
        SetNetwork(KIV_HTTP_E_TRANSPORT, KIV_HTTP_E_TRANSPORT, false);
        // The time-out begins only after the shutdown.
        QMOS_TestSetSleepScale(0.001);
        commonutil::ProxyDetect::getInst().TestHoldTimeouts(true);
    }
    ASSERT_EQ(ServiceStartup(), 0);
    const std::weak_ptr<CommonUtilService> served = AcquireService();
    ProcessRecvMsg(UserInfoRequest(1, kServer, kPort).c_str());
    ProcessRecvMsg(R"({"cmd":7,"sno":2})");
    ASSERT_EQ(svctest::DrainExports().size(), 1u);  // command 6 only

    ServiceShutDown();
    ASSERT_TRUE(served.expired());
    if (GetParam() == Decider::kProbe) {
        ReleaseProxyProbes(KIV_HTTP_OK);
    } else {
        commonutil::ProxyDetect::getInst().TestHoldTimeouts(false);
    }
    EXPECT_TRUE(qeltest::WaitUntil([] { return CountLogLines(kDropped) == 1; }, kDeadline));
    EXPECT_EQ(CountLogLines("GetProxy out cmd:"), 0);
    EXPECT_EQ(AcquireService(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Deciders, ProxyAnswerAfterShutDownTest, ::testing::Values(Decider::kProbe, Decider::kTimeOut),
                         [](const ::testing::TestParamInfo<Decider>& info) { return std::string(Name(info.param)); });

}  // namespace
