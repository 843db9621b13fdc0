// Proxy detection driven through a scripted transport: what GetProxy
// answers in each state, which probe or time-out decides a run, what a
// reset does to the runs still in flight, and the argument checks of the
// class face.
#include "proxy/ProxyDetect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtil.h"
#include "proxy/ProxyTestSupport.h"
#include "log/LogMask.h"
#include "registry/registry.h"
#include "support/ScriptedHttpTransport.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using proxytest::Answer;
using proxytest::MakeCallback;
using proxytest::RecordingCallback;
using qeltest::ScriptedTransport;
using proxytest::SetUser;
using proxytest::UserProxy;

constexpr char kUrl[] = "http://detect.test/probe";
constexpr char kPassword[] = "S3cr3t-pw";

class ProxyDetectTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ScriptedTransport::Get().Install();
        // No time-out fires unless a test lets it.
        Detect().TestHoldTimeouts(true);
    }
    void TearDown() override {
        // Held probes must not outlive the test's objects.
        ScriptedTransport::Get().Release();
        Detect().TestHoldTimeouts(false);
        QMOS_TestSetSleepScale(1.0);
        TempDirTest::TearDown();
    }

    static ProxyDetect& Detect() { return ProxyDetect::getInst(); }
    // The 10-second time-outs last 10 ms and run.
    static void RunTimeOuts() {
        QMOS_TestSetSleepScale(0.001);
        Detect().TestHoldTimeouts(false);
    }
    static ScriptedTransport& Transport() { return ScriptedTransport::Get(); }

    // The user's proxy with a server, the state a run starts from.
    static void SetProxyUser(const char* password = kPassword) {
        ASSERT_EQ(SetUser(UserProxy("10.9.8.7", 3128, "alice", password), kUrl), 0);
    }
    static void ExpectUserProxy(const Answer& answer, const char* password = kPassword) {
        EXPECT_EQ(answer.server, "10.9.8.7");
        EXPECT_EQ(answer.port, 3128);
        EXPECT_EQ(answer.account, "alice");
        EXPECT_EQ(answer.password, password);
    }
    static void ExpectDirect(const Answer& answer) {
        EXPECT_EQ(answer.server, "");
        EXPECT_EQ(answer.port, 0);
        EXPECT_EQ(answer.account, "");
        EXPECT_EQ(answer.password, "");
    }
};

TEST_F(ProxyDetectTest, SetUserInfoRefusesAMissingOrOverlongUrlAndChangesNothing) {
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_E_TRANSPORT);
    SetProxyUser();
    RecordingCallback& decided = MakeCallback();
    ASSERT_EQ(CommonUtil::GetProxy(&decided), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(decided.WaitForAnswer());
    const tagQelUtilProxyInfo other = UserProxy("10.1.1.1", 80, "bob", "pw");
    // Longer than the probes' buffer: refused with an error line that
    // gives the length.
    const std::string tooLong = "http://x/" + std::string(256 - 9, 'p');
    const std::string farTooLong = "http://x/" + std::string(4096, 'p');
    struct Case {
        const char* url;
        int length;
        const char* errorLine;  // null: none
    };
    for (const Case& c : {Case{nullptr, 10, nullptr}, Case{"http://x/", 0, nullptr}, Case{"http://x/", -1, nullptr},
                          Case{tooLong.c_str(), 1, "serverURL too long: 256 characters, at most 255"},
                          Case{farTooLong.c_str(), 4106, "serverURL too long: 4105 characters, at most 255"}}) {
        EXPECT_EQ(CommonUtil::SetUserInfo(other, c.url, c.length), 19);
        if (c.errorLine != nullptr) {
            EXPECT_EQ(qeltest::CountLogLines(c.errorLine), 1);
        }
    }
    EXPECT_EQ(qeltest::CountLogLines("<in> proxy="), 1);
    EXPECT_EQ(qeltest::CountLogLines("serverURL too long"), 2);
    EXPECT_EQ(Detect().ServerURL(), kUrl);
    ProxyInfo user;
    Detect().GetUserProxy(user);
    EXPECT_EQ(user.proxyServer, "10.9.8.7");
    EXPECT_EQ(user.getProxyPassword(), kPassword);
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
}

TEST_F(ProxyDetectTest, AUrlOf255CharactersReachesTheProbesWhole) {
    const std::string longest = "http://detect.test/" + std::string(255 - 19, 'p');
    ASSERT_EQ(SetUser(UserProxy("10.9.8.7", 3128, "alice", kPassword), longest), 0);
    EXPECT_EQ(Detect().ServerURL(), longest);
    ASSERT_EQ(CommonUtil::GetProxy(nullptr), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(Transport().WaitForProbes(2));
    for (const qeltest::SeenProbe& probe : Transport().Probes()) {
        EXPECT_EQ(probe.url, longest);
    }
}

TEST_F(ProxyDetectTest, AnEmptyUrlTakesTheDefaultEndpoint) {
    const tagQelUtilProxyInfo none = UserProxy("", 0, "", "");
    ASSERT_EQ(unsetenv("QEL_UTILS_PROXY_DETECT_URL"), 0);
    EXPECT_EQ(SetUser(none, ""), 0);
    EXPECT_EQ(Detect().ServerURL(), QEL_PROXY_DETECT_URL);

    ASSERT_EQ(setenv("QEL_UTILS_PROXY_DETECT_URL", "http://127.0.0.1:9/detect", 1), 0);
    EXPECT_EQ(SetUser(none, ""), 0);
    EXPECT_EQ(Detect().ServerURL(), "http://127.0.0.1:9/detect");
    // A setting too long for the probes is not taken.
    const std::string tooLong = "http://127.0.0.1:9/" + std::string(256, 'd');
    ASSERT_EQ(setenv("QEL_UTILS_PROXY_DETECT_URL", tooLong.c_str(), 1), 0);
    EXPECT_EQ(SetUser(none, ""), 0);
    EXPECT_EQ(Detect().ServerURL(), QEL_PROXY_DETECT_URL);
    EXPECT_EQ(qeltest::CountLogLines("QEL_UTILS_PROXY_DETECT_URL too long: 275 characters"), 1);
    // The length counts only as a test: the text is read up to its NUL.
    EXPECT_EQ(CommonUtil::SetUserInfo(none, "http://a/\0tail", 14), 0);
    EXPECT_EQ(Detect().ServerURL(), "http://a/");
}

TEST_F(ProxyDetectTest, WithoutAProxyServerEveryAnswerComesAtOnce) {
    // Before any SetUserInfo: an empty record, state "no need".
    RecordingCallback& first = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&first), 0);
    ASSERT_EQ(first.Answers().size(), 1u);
    ExpectDirect(first.Answers()[0]);
    EXPECT_EQ(first.Answers()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_NO_NEED);
    EXPECT_EQ(qeltest::CountLogLines("GetProxy return: No need proxy"), 1);

    // A changed setting starts over: the first answer is an empty record,
    // later ones hand back the stored record, port and account included.
    ASSERT_EQ(SetUser(UserProxy("", 8080, "carol", "pw"), kUrl), 0);
    RecordingCallback& second = MakeCallback();
    RecordingCallback& third = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&second), 0);
    EXPECT_EQ(CommonUtil::GetProxy(&third), 0);
    EXPECT_EQ(CommonUtil::GetProxy(nullptr), 0);
    ASSERT_EQ(second.Answers().size(), 1u);
    ExpectDirect(second.Answers()[0]);
    ASSERT_EQ(third.Answers().size(), 1u);
    const Answer stored = third.Answers()[0];
    EXPECT_EQ(stored.server, "");
    EXPECT_EQ(stored.port, 8080);
    EXPECT_EQ(stored.account, "carol");
    EXPECT_EQ(stored.password, "pw");
    EXPECT_EQ(qeltest::CountLogLines("GetProxy return: No need proxy"), 4);
    EXPECT_TRUE(Transport().Probes().empty());
}

TEST_F(ProxyDetectTest, TheFirstProbeToSucceedAnswersAndTheCacheFollows) {
    struct Case {
        const char* name;
        int direct;
        int proxy;
        bool expectDirect;
    };
    int probes = 0;
    for (const Case& c : {Case{"direct path", KIV_HTTP_OK, KIV_HTTP_E_TRANSPORT, true},
                          Case{"user's proxy", KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK, false}}) {
        SCOPED_TRACE(c.name);
        Transport().SetResults(c.direct, c.proxy);
        SetProxyUser(c.expectDirect ? "first" : "second");  // a new password: a new run
        RecordingCallback& callback = MakeCallback();
        EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
        ASSERT_TRUE(callback.WaitForAnswer());
        const Answer answer = callback.Answers()[0];
        EXPECT_NE(answer.thread, std::this_thread::get_id());
        if (c.expectDirect) {
            ExpectDirect(answer);
        } else {
            ExpectUserProxy(answer, "second");
        }
        EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
        EXPECT_EQ(qeltest::CountLogLines(c.expectDirect ? "GetProxy return: SUCCESS: NoProxy"
                                                        : "GetProxy return: SUCCESS: UserProxy"),
                  1);

        // Decided: later calls answer at once with the cached proxy.
        RecordingCallback& later = MakeCallback();
        EXPECT_EQ(CommonUtil::GetProxy(&later), 0);
        ASSERT_EQ(later.Answers().size(), 1u);
        EXPECT_EQ(later.Answers()[0].server, answer.server);
        EXPECT_EQ(qeltest::CountLogLines("GetProxy return: SUCCESS: " + answer.server), c.expectDirect ? 2 : 1);
        EXPECT_EQ(callback.Answers().size(), 1u);
        // The losing probe ends with this round's result before the next
        // round changes the results.
        probes += 2;
        ASSERT_TRUE(Transport().WaitForFinished(probes));
    }
}

TEST_F(ProxyDetectTest, ProbesCarryTheUrlAndTheProxyInClearOnlyThroughTheProxy) {
    SetProxyUser();
    ASSERT_EQ(CommonUtil::GetProxy(nullptr), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(Transport().WaitForFinished(2));
    const std::vector<qeltest::SeenProbe> probes = Transport().Probes();
    ASSERT_EQ(probes.size(), 2u);
    int direct = 0;
    for (const qeltest::SeenProbe& probe : probes) {
        EXPECT_EQ(probe.url, kUrl);
        if (probe.direct) {
            ++direct;
            continue;
        }
        EXPECT_EQ(probe.server, "10.9.8.7");
        EXPECT_EQ(probe.port, 3128);
        EXPECT_EQ(probe.account, "alice");
        EXPECT_EQ(probe.password, kPassword);
    }
    EXPECT_EQ(direct, 1);
    // Both probes are logged with the transport's answer, never the password.
    EXPECT_TRUE(qeltest::WaitUntil([] {
        return qeltest::CountLogLines(", url=http://detect.test/probe, kiv_http_syn_send; ret=2, statusCode=200") == 2;
    }));
    EXPECT_EQ(qeltest::CountLogLines("detectproxy=10.9.8.7, port=3128"), 1);
    EXPECT_EQ(qeltest::CountLogLines(kPassword), 0);
    EXPECT_EQ(qeltest::CountLogLines("<in> proxy=10.9.8.7 3128 " + MaskByLength("alice") +
                                     " psdnum=9 serverURL=http://detect.test/probe"),
              1);
    EXPECT_EQ(qeltest::CountLogLines("alice"), 0);
}

TEST_F(ProxyDetectTest, WhenBothProbesFailTheTimeOutAnswersWithTheUsersProxy) {
    RunTimeOuts();
    SetProxyUser();
    RecordingCallback& callback = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(callback.WaitForAnswer());
    ExpectUserProxy(callback.Answers()[0]);
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    EXPECT_EQ(qeltest::CountLogLines("state=LOGIN_E_PROXY_UNKNOWN"), 1);

    // Undecided: the next call starts a new run.
    ASSERT_TRUE(Transport().WaitForFinished(2));
    RecordingCallback& next = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&next), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(Transport().WaitForProbes(4));
    ASSERT_TRUE(next.WaitForAnswer());
}

TEST_F(ProxyDetectTest, TheTimeOutEndsARunThatNobodyWaitsFor) {
    RunTimeOuts();
    SetProxyUser();
    EXPECT_EQ(CommonUtil::GetProxy(nullptr), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(qeltest::WaitUntil([] { return qeltest::CountLogLines("state=LOGIN_E_PROXY_UNKNOWN") == 1; }));
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
}

TEST_F(ProxyDetectTest, ARunWhoseTimeOutCannotStartEndsAtOnce) {
    SetProxyUser();
    Transport().Hold(true, true);
    QMOS_TestFailThreadStarts(2, 1);  // the third thread of the run
    RecordingCallback& callback = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&callback), 0);
    ASSERT_EQ(callback.Answers().size(), 1u);
    ExpectUserProxy(callback.Answers()[0]);
    EXPECT_EQ(callback.Answers()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    EXPECT_EQ(qeltest::CountLogLines("Create thread to ProxyDetect failed:DetectTimeoutThread"), 1);

    // The probes still run; a late success turns the state to "detected"
    // without calling anybody again.
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_E_TRANSPORT);
    Transport().Release();
    ASSERT_TRUE(qeltest::WaitUntil([] { return ProxyDetect::getInst().State() == LOGIN_E_PROXY_DETECTED; }));
    EXPECT_EQ(callback.Answers().size(), 1u);
}

TEST_F(ProxyDetectTest, AProbeThreadThatCannotStartLeavesTheRunToTheOthers) {
    RunTimeOuts();
    SetProxyUser();
    QMOS_TestFailThreadStarts(0, 2);  // both probes
    RecordingCallback& callback = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(callback.WaitForAnswer());
    ExpectUserProxy(callback.Answers()[0]);
    EXPECT_EQ(qeltest::CountLogLines("Create thread to ProxyDetect failed"), 2);
    EXPECT_TRUE(Transport().Probes().empty());
}

TEST_F(ProxyDetectTest, OnlyTheLastCallbackOfARunIsAnswered) {
    SetProxyUser();
    Transport().Hold(true, true);
    Transport().SetResults(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK);
    RecordingCallback& first = MakeCallback();
    RecordingCallback& second = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&first), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    EXPECT_EQ(CommonUtil::GetProxy(&second), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTING);
    EXPECT_EQ(qeltest::CountLogLines("GetProxy return: COMMONUTIL_E_ERR_PROXY_UNFINISH"), 1);
    ASSERT_TRUE(Transport().WaitForProbes(2));
    EXPECT_EQ(Transport().Probes().size(), 2u);  // one run only
    Transport().Release();
    ASSERT_TRUE(second.WaitForAnswer());
    ExpectUserProxy(second.Answers()[0]);
    ASSERT_TRUE(Transport().WaitForFinished(2));
    EXPECT_TRUE(first.Answers().empty());
}

// Counts its deletions; stands for the library's own callback objects.
class OwnedCallback : public GetProxyCompletedCallback {
public:
    explicit OwnedCallback(std::atomic<int>* deleted) : deleted_(deleted) {}
    ~OwnedCallback() override { ++*deleted_; }
    void OnGetProxyCompleted(const ProxyInfo&) override { delete this; }

private:
    std::atomic<int>* deleted_;
};

TEST_F(ProxyDetectTest, AReplacedCallbackIsDeletedOnlyWhenItIsTheLibrarysOwn) {
    SetProxyUser();
    Transport().Hold(true, true);
    std::atomic<int> deleted{0};
    auto* owned = new OwnedCallback(&deleted);
    Detect().AdoptCallback(owned);
    EXPECT_EQ(CommonUtil::GetProxy(owned), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    RecordingCallback& host = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&host), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    EXPECT_EQ(deleted.load(), 1);

    // A host callback replaced by an owned one stays the host's.
    auto* later = new OwnedCallback(&deleted);
    Detect().AdoptCallback(later);
    EXPECT_EQ(CommonUtil::GetProxy(later), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_OK);
    Transport().Release();
    ASSERT_TRUE(qeltest::WaitUntil([&] { return deleted.load() == 2; }));
    EXPECT_TRUE(host.Answers().empty());
}

TEST_F(ProxyDetectTest, TheFirstSuccessAnswersAndTheLastOneIsCached) {
    SetProxyUser();
    Transport().Hold(false, true);
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_OK);
    RecordingCallback& callback = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(callback.WaitForAnswer());
    ExpectDirect(callback.Answers()[0]);
    Transport().Release();
    ASSERT_TRUE(qeltest::WaitUntil([] { return qeltest::CountLogLines("GetProxy return: SUCCESS: UserProxy") == 1; }));
    RecordingCallback& later = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&later), 0);
    ASSERT_EQ(later.Answers().size(), 1u);
    ExpectUserProxy(later.Answers()[0]);
    EXPECT_EQ(callback.Answers().size(), 1u);
}

TEST_F(ProxyDetectTest, ASuccessAfterTheTimeOutStillTurnsTheStateToDetected) {
    RunTimeOuts();
    SetProxyUser();
    Transport().Hold(false, true);
    Transport().SetResults(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK);
    RecordingCallback& callback = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&callback), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(callback.WaitForAnswer());
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    Transport().Release();
    ASSERT_TRUE(qeltest::WaitUntil([] { return ProxyDetect::getInst().State() == LOGIN_E_PROXY_DETECTED; }));
    EXPECT_EQ(callback.Answers().size(), 1u);
    EXPECT_EQ(Detect().UsingProxy().proxyServer, "10.9.8.7");
}

TEST_F(ProxyDetectTest, ProbesOfAnEarlierSettingChangeNothing) {
    SetProxyUser("old");
    Transport().Hold(true, true);
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_OK);
    RecordingCallback& waiting = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&waiting), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(Transport().WaitForProbes(2));

    SetProxyUser("new");  // a changed password resets the detection
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    Transport().Release();
    ASSERT_TRUE(qeltest::WaitUntil([] { return qeltest::CountLogLines("probe of an earlier setting ignored") == 2; }));
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    EXPECT_EQ(Detect().UsingProxy().getProxyPassword(), "new");
    EXPECT_TRUE(waiting.Answers().empty());

    // A new run probes the new setting.
    RecordingCallback& fresh = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&fresh), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(fresh.WaitForAnswer());
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
    EXPECT_TRUE(waiting.Answers().empty());
}

TEST_F(ProxyDetectTest, AnEarlierRunsTimeOutAnswersACallbackThatAResetLeftWaiting) {
    SetProxyUser("old");
    Transport().Hold(true, true);
    RecordingCallback& waiting = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&waiting), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    SetProxyUser("new");
    RunTimeOuts();  // the earlier run's time-out fires after the reset
    ASSERT_TRUE(waiting.WaitForAnswer());
    ExpectUserProxy(waiting.Answers()[0], "new");
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
}

TEST_F(ProxyDetectTest, SameSettingsKeepTheResultButAnswerWithTheUsersProxy) {
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_E_TRANSPORT);
    SetProxyUser();
    RecordingCallback& run = MakeCallback();
    ASSERT_EQ(CommonUtil::GetProxy(&run), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(run.WaitForAnswer());
    ExpectDirect(run.Answers()[0]);

    SetProxyUser();
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
    RecordingCallback& kept = MakeCallback();
    EXPECT_EQ(CommonUtil::GetProxy(&kept), 0);
    ASSERT_EQ(kept.Answers().size(), 1u);
    ExpectUserProxy(kept.Answers()[0]);

    // Each field alone counts as a change.
    for (const tagQelUtilProxyInfo& changed :
         {UserProxy("10.9.8.7", 3128, "alice", "other"), UserProxy("10.9.8.7", 3128, "bob", kPassword),
          UserProxy("10.9.8.7", 3129, "alice", kPassword), UserProxy("10.9.8.6", 3128, "alice", kPassword)}) {
        SetProxyUser();
        RecordingCallback& again = MakeCallback();
        (void)CommonUtil::GetProxy(&again);
        ASSERT_TRUE(again.WaitForAnswer());
        ASSERT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
        ASSERT_EQ(SetUser(changed, kUrl), 0);
        EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_UNKNOWN);
    }
}

TEST_F(ProxyDetectTest, NetworkChangeStartsOver) {
    // Without a proxy server: answered at once on the caller's thread.
    ASSERT_EQ(SetUser(UserProxy("", 0, "", ""), kUrl), 0);
    RecordingCallback& immediate = MakeCallback();
    CommonUtil::NetworkChange("192.168.10.20", 13, &immediate);
    ASSERT_EQ(immediate.Answers().size(), 1u);
    ExpectDirect(immediate.Answers()[0]);
    EXPECT_EQ(immediate.Answers()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(Detect().State(), LOGIN_E_PROXY_NO_NEED);
    EXPECT_EQ(qeltest::CountLogLines("192.168.10.20"), 0);
    EXPECT_EQ(qeltest::CountLogLines("new localIP="), 1);

    // With one: the learnt result is forgotten and a new run decides. A null
    // address counts as empty.
    Transport().SetResults(KIV_HTTP_E_TRANSPORT, KIV_HTTP_OK);
    SetProxyUser();
    RecordingCallback& first = MakeCallback();
    ASSERT_EQ(CommonUtil::GetProxy(&first), COMMONUTIL_E_ERR_PROXY_UNFINISH);
    ASSERT_TRUE(first.WaitForAnswer());
    ASSERT_EQ(Detect().State(), LOGIN_E_PROXY_DETECTED);
    RecordingCallback& later = MakeCallback();
    CommonUtil::NetworkChange(nullptr, 0, &later);
    ASSERT_TRUE(later.WaitForAnswer());
    ExpectUserProxy(later.Answers()[0]);
    EXPECT_NE(later.Answers()[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(Transport().WaitForProbes(4));
    EXPECT_EQ(Detect().ServerURL(), kUrl);
    EXPECT_EQ(qeltest::CountLogLines("new localIP="), 2);
}

TEST_F(ProxyDetectTest, TheInternetSettingsProxyIsReadFromTheRegistry) {
    struct Case {
        const char* stored;  // null: no value stored
        const char* httpProxy;
        int result;
        const char* server;
        int port;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1, "", 0, "get regedit failed: no IE"},
        {"proxy.corp:8080", nullptr, 0, "proxy.corp", 8080, "get IE Proxy = proxy.corp:8080"},
        {"", nullptr, 1, "", 0, "get regedit success: no proxy"},
        {nullptr, "http://10.2.3.4:3128/", 0, "10.2.3.4", 3128, "get IE Proxy = 10.2.3.4:3128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        win32::HKEY key = 0;
        ASSERT_EQ(win32::RegCreateKeyA(win32::HKEY_CURRENT_USER, win32::kInternetSettingsKeyPath, &key), 0);
        if (c.stored != nullptr) {
            ASSERT_EQ(win32::RegSetValueExA(key, "ProxyServer", 0, win32::REG_SZ,
                                            reinterpret_cast<const unsigned char*>(c.stored),
                                            static_cast<std::uint32_t>(std::strlen(c.stored) + 1)),
                      0);
        } else {
            (void)win32::RegDeleteValueA(key, "ProxyServer");
        }
        (void)win32::RegCloseKey(key);
        unsetenv("http_proxy");
        if (c.httpProxy != nullptr) {
            setenv("http_proxy", c.httpProxy, 1);
        }
        const int before = qeltest::CountLogLines(c.line);
        EXPECT_EQ(Detect().getIEProxy(), c.result);
        EXPECT_EQ(Detect().IEProxy().proxyServer, c.server);
        EXPECT_EQ(Detect().IEProxy().proxyPort, c.port);
        EXPECT_EQ(qeltest::CountLogLines(c.line), before + 1);
    }
    unsetenv("http_proxy");
}

TEST_F(ProxyDetectTest, ThreadEntriesWithoutATaskReturnAtOnce) {
    EXPECT_EQ(ProxyDetect::DetectNoProxyThread(nullptr), 0u);
    EXPECT_EQ(ProxyDetect::DetectUserProxyThread(nullptr), 0u);
    EXPECT_EQ(ProxyDetect::DetectTimeoutThread(nullptr), 0u);
}

TEST_F(ProxyDetectTest, ConcurrentCallersAnswerEachCallbackAtMostOnce) {
    RunTimeOuts();
    Transport().SetResults(KIV_HTTP_OK, KIV_HTTP_E_TRANSPORT);
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<RecordingCallback*> callbacks;
    for (int i = 0; i < kThreads * kRounds; ++i) {
        callbacks.push_back(&MakeCallback());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                RecordingCallback* callback = callbacks[t * kRounds + round];
                switch ((t + round) % 3) {
                    case 0:
                        (void)SetUser(UserProxy("10.9.8.7", 3128, "alice", round % 2 == 0 ? "a" : "b"), kUrl);
                        break;
                    case 1:
                        (void)CommonUtil::GetProxy(callback);
                        break;
                    default:
                        CommonUtil::NetworkChange("10.0.0.1", 8, callback);
                        break;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A last run after all of them is still answered, and every callback
    // that was answered was answered once.
    RecordingCallback& last = MakeCallback();
    CommonUtil::NetworkChange("10.0.0.2", 8, &last);
    ASSERT_TRUE(last.WaitForAnswer());
    const int started = static_cast<int>(Transport().Probes().size());
    ASSERT_TRUE(Transport().WaitForFinished(started));
    int answered = 0;
    for (RecordingCallback* callback : callbacks) {
        EXPECT_LE(callback->Answers().size(), 1u);
        answered += callback->Answers().empty() ? 0 : 1;
    }
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace commonutil
