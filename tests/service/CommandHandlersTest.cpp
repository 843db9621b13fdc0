#include "service/CommonUtilService.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "callrecord/callrecord.h"
#include "registry/registry.h"
#include "support/TestSupport.h"

namespace {

using qeltest::CountLogLines;
using svctest::DispatchOne;
using svctest::Parse;

class CommandHandlersTest : public qeltest::TempDirTest {
protected:
    Json::Value Run(const std::string& request) { return DispatchOne(service, request); }

    std::string InitRequest(const std::string& initParam) const {
        return "{\"cmd\":1,\"sno\":7,\"param\":{\"initParam\":" + initParam + "}}";
    }
    std::string GoodInitParam() const {
        return "{\"log_path\":\"" + Dir() + "\",\"logLevel\":2,\"logSize\":1024,\"fileCount\":2,\"dbPath\":\"" +
               Path("db") + "\"}";
    }

    CommonUtilService service;
};

TEST_F(CommandHandlersTest, TrackingAndInitCommandsRefuseBadParams) {
    struct Case {
        unsigned cmd;
        const char* param;  // JSON text of "param"; null: none
        const char* description;
    } const cases[] = {
        {1, nullptr, "kiv_commonutil_init"},
        {1, "\"x\"", "kiv_commonutil_init"},
        {1, "{\"initParam\":5}", "kiv_commonutil_init"},
        {2, "{}", "kiv_ut_config_public_param"},
        {2, "{\"publicParam\":[]}", "kiv_ut_config_public_param"},
        {3, "{\"contextParam\":\"a\"}", "kiv_ut_add_usertrack"},
        {4, "{\"index\":5}", "kiv_ut_start_event"},
        {4, "[\"index\"]", "kiv_ut_start_event"},
        {5, "{\"contextParam\":{}}", "kiv_ut_end_event"},
        {5, "{\"index\":\"i\",\"contextParam\":null}", "kiv_ut_end_event"},
    };
    for (const Case& c : cases) {
        std::string request = "{\"cmd\":" + std::to_string(c.cmd) + ",\"description\":3";
        if (c.param != nullptr) {
            request += std::string(",\"param\":") + c.param;
        }
        request += "}";
        SCOPED_TRACE(request);
        const Json::Value reply = Run(request);
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_EQ(reply["description"].asString(), c.description);
        EXPECT_EQ(reply["rsp"].asUInt(), c.cmd);
    }
    // The core was never reached.
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
}

TEST_F(CommandHandlersTest, InitRunsOnceAndTheSecondReplyCarriesTwo) {
    qeltest::MakeDir(Path("db"));
    const Json::Value first = Run(InitRequest(GoodInitParam()));
    EXPECT_EQ(first, Parse("{\"description\":\"kiv_commonutil_init\",\"result\":0,\"rsp\":1,\"sno\":7}"));
    EXPECT_TRUE(qeltest::FileExists(Path("db/sdkcache.db")));
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("InitUnifiedTrack");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].numbers, (std::vector<long long>{2, 1024, 2}));

    EXPECT_EQ(Run(InitRequest(GoodInitParam()))["result"].asInt(), 2);
}

TEST_F(CommandHandlersTest, InitConverterLogsOverlongTextsAndSkipsMistypedNumbers) {
    qeltest::MakeDir(Path("db"));
    const std::string initParam = "{\"log_path\":\"" + std::string(600, 'a') +
                                  "\",\"logLevel\":\"2\",\"logSize\":1.5,\"fileCount\":3,\"dbPath\":\"" +
                                  Path("db") + "\"}";
    EXPECT_EQ(Run(InitRequest(initParam))["result"].asInt(), 0);

    int errorLines = 0;
    for (const std::string& line : qeltest::MainLogLines()) {
        const std::size_t at = line.find("ConvertJsonToInitParam error, ret = ");
        if (at != std::string::npos) {
            ++errorLines;
            EXPECT_NE(line.substr(at + std::strlen("ConvertJsonToInitParam error, ret = ")), "0");
        }
    }
    EXPECT_EQ(errorLines, 1);
    // The initialisation ran with the record as far as it was filled.
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("InitUnifiedTrack");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].numbers, (std::vector<long long>{0, 0, 3}));
}

TEST_F(CommandHandlersTest, TrackingCommandsHandTheirRecordsToTheCore) {
    const Json::Value publicReply =
        Run("{\"cmd\":2,\"param\":{\"publicParam\":{\"version\":\"1.0\",\"tenantId\":\"t1\",\"cpu\":5}}}");
    EXPECT_EQ(publicReply["result"].asInt(), 0);
    const std::vector<kiv::PlatformCall> terminal = kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_param");
    ASSERT_EQ(terminal.size(), 1u);
    ASSERT_FALSE(terminal[0].texts.empty());
    EXPECT_EQ(terminal[0].texts.front(), "1.0");

    const std::string context = "{\"eventId\":\"e1\",\"arg2\":\"b\",\"args\":\"x\"}";
    EXPECT_EQ(Run("{\"cmd\":3,\"param\":{\"contextParam\":" + context + "}}")["result"].asInt(), 0);
    const std::vector<kiv::PlatformCall> user = kiv::TestRecordedCalls("Track_AddUserTrack");
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].texts, (std::vector<std::string>{"e1", "", "b", "", "x"}));

    kiv::TestSetCallResult("Track_StartEvent", 7);
    EXPECT_EQ(Run("{\"cmd\":4,\"param\":{\"index\":\"ev\"}}")["result"].asInt(), 7);
    EXPECT_EQ(Run("{\"cmd\":4,\"param\":{\"index\":\"\"}}")["result"].asInt(), 19);
    const std::vector<kiv::PlatformCall> start = kiv::TestRecordedCalls("Track_StartEvent");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].texts, std::vector<std::string>{"ev"});

    // An event id longer than its 16 bytes is left empty and logged.
    const std::string longContext = "{\"eventId\":\"" + std::string(16, 'e') + "\",\"arg1\":\"a\"}";
    EXPECT_EQ(Run("{\"cmd\":5,\"param\":{\"index\":\"ev\",\"contextParam\":" + longContext + "}}")["result"].asInt(),
              0);
    const std::vector<kiv::PlatformCall> finish = kiv::TestRecordedCalls("Track_FinishEvent");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].texts, (std::vector<std::string>{"ev", "", "a", "", "", ""}));
    EXPECT_EQ(CountLogLines("ConvertJsonToUTContextInfo error, ret = "), 1);
}

TEST_F(CommandHandlersTest, CustomParamAnswersZeroWhateverTheParam) {
    const char* const params[] = {"", ",\"param\":\"x\"", ",\"param\":{\"a\":[1]}"};
    for (const char* param : params) {
        const Json::Value reply = Run(std::string("{\"cmd\":9") + param + "}");
        EXPECT_EQ(reply, Parse("{\"description\":\"kiv_commonutil_config_custom_param\",\"result\":0,\"rsp\":9}"))
            << param;
    }
}

void SetRegistryText(win32::HKEY hive, const char* key, const char* name, const std::string& value) {
    win32::HKEY handle = 0;
    ASSERT_EQ(win32::RegCreateKeyA(hive, key, &handle), win32::ERROR_SUCCESS);
    ASSERT_EQ(win32::RegSetValueExA(handle, name, 0, win32::REG_SZ,
                                    reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<std::uint32_t>(value.size() + 1)),
              win32::ERROR_SUCCESS);
    (void)win32::RegCloseKey(handle);
}

TEST_F(CommandHandlersTest, RegInfoReportsTheValuesThatCanBeRead) {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    SetRegistryText(win32::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography", "MachineGuid", "guid-1");
    const char internet[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    SetRegistryText(win32::HKEY_CURRENT_USER, internet, "ProxyServer", "proxy:8080");
    SetRegistryText(win32::HKEY_CURRENT_USER, internet, "ProxyOverride", std::string(1500, 'o'));

    // No Themes key: its value is left out, the result stays 0.
    const Json::Value reply = Run("{\"cmd\":11,\"sno\":2,\"description\":\"reg\"}");
    Json::Value expected = Parse("{\"description\":\"reg\",\"result\":0,\"rsp\":11,\"sno\":2,\"param\":"
                                 "{\"deviceValue\":\"guid-1\",\"ProxyServer\":\"proxy:8080\"}}");
    expected["param"]["ProxyOverride"] = std::string(1500, 'o');
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(CountLogLines("Get ProxyServer succ"), 1);
    EXPECT_EQ(CountLogLines("Get ProxyOverride succ"), 1);
    EXPECT_EQ(CountLogLines("Get CurrentTheme succ"), 0);
    EXPECT_EQ(CountLogLines("description\"reg\", cmd11, sno2"), 1);

    SetRegistryText(win32::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Themes", "CurrentTheme",
                    "dark.theme");
    EXPECT_EQ(Run("{\"cmd\":11}")["param"]["CurrentTheme"].asString(), "dark.theme");
    EXPECT_EQ(CountLogLines("Get CurrentTheme succ"), 1);
}

TEST_F(CommandHandlersTest, AutoStartCommandsSetAndQueryTheRunEntry) {
    const std::string path = "/opt/host/Host.exe";
    const std::string param = ",\"param\":{\"exePath\":\"" + path + "\"";
    struct Step {
        std::string request;
        const char* expected;
    } const steps[] = {
        {"{\"cmd\":13,\"sno\":1" + param + "}}", "{\"isAutoStart\":false,\"result\":0,\"rsp\":13,\"sno\":1}"},
        {"{\"cmd\":12" + param + ",\"isAutoStart\":true}}", "{\"result\":0,\"rsp\":12}"},
        {"{\"cmd\":13" + param + "}}", "{\"isAutoStart\":true,\"result\":0,\"rsp\":13}"},
        {"{\"cmd\":12" + param + ",\"isAutoStart\":false}}", "{\"result\":0,\"rsp\":12}"},
        {"{\"cmd\":13,\"description\":\"q\"" + param + "}}",
         "{\"description\":\"q\",\"isAutoStart\":false,\"result\":0,\"rsp\":13}"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(Run(step.request), Parse(step.expected)) << step.request;
    }
    EXPECT_EQ(CountLogLines("input param is no valid"), 0);
}

TEST_F(CommandHandlersTest, AutoStartCommandsRefuseMissingOrMistypedMembers) {
    const char* const requests[] = {
        "{\"cmd\":12,\"param\":{\"isAutoStart\":\"true\",\"exePath\":\"/opt/Host.exe\"}}",
        "{\"cmd\":12,\"param\":{\"isAutoStart\":true}}",
        "{\"cmd\":12}",
    };
    for (const char* request : requests) {
        EXPECT_EQ(Run(request), Parse("{\"result\":1,\"rsp\":12}")) << request;
    }
    // Without "exePath" the flag is the number 0, not false.
    const Json::Value reply = Run("{\"cmd\":13,\"param\":{}}");
    EXPECT_EQ(reply["result"].asInt(), 1);
    EXPECT_TRUE(reply["isAutoStart"].isInt());
    EXPECT_FALSE(reply["isAutoStart"].isBool());
    EXPECT_EQ(reply["isAutoStart"].asInt(), 0);
    EXPECT_EQ(CountLogLines("input param is no valid"), 4);
}

}  // namespace
