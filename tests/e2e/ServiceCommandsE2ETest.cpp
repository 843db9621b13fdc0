// The command handlers through the C exports of the loaded library:
// initialisation (once), the tracking commands with their checks of
// "param", the registry information and auto-start with the entries they
// leave on disk. The registry store is seeded through the registry
// stand-in of the platform layer, linked into this test, on the same
// store directory the library uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceE2EHost.h"
#include "registry/registry.h"
#include "support/RegistrySeed.h"

namespace e2e {
namespace {

using qeltest::SeedRegistryText;

// The log text of a refused auto-start request. The last test counts its lines, so each refusal
// has to log it exactly once.
constexpr char kInvalidInput[] = "input param is no valid";

// Splits at the line feed alone. A carriage return before it would stay at the end of the line,
// and an exact comparison such as "Type=Application" would then fail. A final line feed adds no
// empty last line.
std::vector<std::string> LfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A plain substring search over the whole file, so a caller that needs the text to end at a line
// end has to include the line feed in `part`.
bool FileHasText(const std::string& path, const std::string& part) {
    return qeltest::ReadFile(path).find(part) != std::string::npos;
}

// Starts the service before each test but sends no initialisation. The registry and auto-start
// tests run without one, and a test that needs command 1 sends InitRequest itself.
class ServiceCommandsE2ETest : public ServiceE2ETest {
protected:
    void SetUp() override {
        ServiceE2ETest::SetUp();
        qeltest::MakeDir(LogDir());
        qeltest::MakeDir(DbDir());
        // A fatal failure here keeps googletest from running the test body, so no request goes to
        // a service that did not start.
        ASSERT_EQ(api().ServiceStartup(), 0);
    }

    std::string LogDir() const { return Path("logs"); }
    std::string DbDir() const { return Path("db"); }
    // Takes the name without its suffix: "QelMeeting" gives .config/autostart/QelMeeting.desktop.
    // An empty name would give a file called just ".desktop", which is why callers check for an
    // empty name first.
    std::string AutostartEntry(const std::string& name) const { return Path(".config/autostart/" + name + ".desktop"); }

    // Builds command 1 with its settings inside param.initParam; the three closing braces end
    // initParam, param and the request. The paths go through Quoted because they have to arrive as
    // JSON strings. `logPath` is a parameter so that a test can hand in a path that is refused.
    std::string InitRequest(unsigned sno, const std::string& logPath) const {
        return R"({"cmd":1,"sno":)" + std::to_string(sno) + R"(,"param":{"initParam":{"log_path":)" +
               Quoted(logPath) + R"(,"logLevel":2,"logSize":5120,"fileCount":2,"dbPath":)" + Quoted(DbDir()) + "}}}";
    }
    std::string InitRequest(unsigned sno) const { return InitRequest(sno, LogDir()); }

    // `params` is the inside of the "param" object without its braces; the two closing braces end
    // "param" and the request.
    Json::Value AutoStartRequest(int cmd, const std::string& params) const {
        return ExchangeOne(R"({"cmd":)" + std::to_string(cmd) + R"(,"sno":1,"param":{)" + params + "}}");
    }
    // Command 12 both adds and removes. SetAutoStart(true, "/opt/a/x.exe") sends a "param" of
    // {"isAutoStart":true,"exePath":"/opt/a/x.exe"}; with false the same path is taken out.
    Json::Value SetAutoStart(bool add, const std::string& path) const {
        return AutoStartRequest(12, std::string(R"("isAutoStart":)") + (add ? "true" : "false") +
                                        R"(,"exePath":)" + Quoted(path));
    }
    // Command 13 asks about one path. The answer is the reply's own "isAutoStart" member, next to
    // "result" and not inside a "param".
    Json::Value GetAutoStart(const std::string& path) const {
        return AutoStartRequest(13, R"("exePath":)" + Quoted(path));
    }
};

// `description` is the text expected back: the command's default name, or the request's own
// description when that is a string.
struct BadParamCase {
    const char* request;
    const char* description;
};

// Each request has to be refused with result 1 before any valid initialisation is sent, so the
// empty database directory afterwards shows that no refused command 1 got as far as creating
// files.
TEST_F(ServiceCommandsE2ETest, BadParamOfCommandsOneToFiveIsRefusedAndInitialisationRunsOnce) {
    // The cases cover an absent "param", one of the wrong type, and a wrong or absent member
    // inside it. Member names are case-sensitive: "initparam" does not count as "initParam". A
    // description of 3 is no string, so the default name comes back, while "mine" is returned as
    // sent.
    const BadParamCase cases[] = {
        {R"({"cmd":1,"sno":1})", "kiv_commonutil_init"},
        {R"({"cmd":1,"sno":1,"param":5})", "kiv_commonutil_init"},
        {R"({"cmd":1,"sno":1,"param":{"initParam":"logs"}})", "kiv_commonutil_init"},
        {R"({"cmd":1,"sno":1,"description":3,"param":{"initparam":{}}})", "kiv_commonutil_init"},
        {R"({"cmd":2,"sno":1})", "kiv_ut_config_public_param"},
        {R"({"cmd":2,"sno":1,"param":{"publicParam":["1.0"]}})", "kiv_ut_config_public_param"},
        {R"({"cmd":3,"sno":1,"param":[]})", "kiv_ut_add_usertrack"},
        {R"({"cmd":3,"sno":1,"param":{"contextParam":"e1"}})", "kiv_ut_add_usertrack"},
        {R"({"cmd":4,"sno":1,"param":{"index":5}})", "kiv_ut_start_event"},
        {R"({"cmd":4,"sno":1,"param":{}})", "kiv_ut_start_event"},
        {R"({"cmd":5,"sno":1,"param":{"index":"e1"}})", "kiv_ut_end_event"},
        {R"({"cmd":5,"sno":1,"param":{"index":null,"contextParam":{}}})", "kiv_ut_end_event"},
        {R"({"cmd":5,"sno":1,"description":"mine","param":"e1"})", "mine"},
    };
    for (const BadParamCase& c : cases) {
        SCOPED_TRACE(c.request);
        const Json::Value reply = ExchangeOne(c.request);
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_EQ(reply["description"].asString(), c.description);
        EXPECT_EQ(reply["sno"].asUInt(), 1u);
    }
    // None of them initialised the library: this one does.
    EXPECT_TRUE(qeltest::ListDir(DbDir()).empty());
    const Json::Value first = ExchangeOne(InitRequest(7));
    EXPECT_EQ(first["result"].asInt(), 0) << first;
    EXPECT_EQ(first["description"].asString(), "kiv_commonutil_init");
    EXPECT_EQ(first["rsp"].asUInt(), 1u);
    EXPECT_EQ(first["sno"].asUInt(), 7u);
    EXPECT_TRUE(qeltest::FileExists(DbDir() + "/sdkcache.db"));
    EXPECT_TRUE(qeltest::FileExists(DbDir() + "/sdkcache_config.db"));
    EXPECT_TRUE(qeltest::FileExists(LogDir() + "/qel_util.log"));

    // The same valid request a second time gives 2, which sets "already initialised" apart from
    // the 1 of a bad parameter.
    EXPECT_EQ(ExchangeOne(InitRequest(8))["result"].asInt(), 2);
}

// A log path of 600 characters does not fit its field. The conversion fails before the library is
// initialised, so the one permitted initialisation is still available afterwards.
TEST_F(ServiceCommandsE2ETest, TooLongLogPathIsLoggedAndRefusedWithoutUsingUpTheInitialisation) {
    const Json::Value reply = ExchangeOne(InitRequest(1, std::string(600, 'L')));
    EXPECT_EQ(reply["result"].asInt(), 1) << reply;
    EXPECT_EQ(reply["description"].asString(), "kiv_commonutil_init");
    EXPECT_EQ(qeltest::CountLogLines("ConvertJsonToInitParam error, ret = "), 1);
    EXPECT_TRUE(qeltest::ListDir(DbDir()).empty());
    // A relative name, so this looks in the working directory: the refused request must not leave
    // a database there either.
    EXPECT_FALSE(qeltest::FileExists("sdkcache.db"));

    // The result has to be 0 here. A 2 would mean that the refused request had been counted as the
    // initialisation.
    EXPECT_EQ(ExchangeOne(InitRequest(2))["result"].asInt(), 0);
    EXPECT_TRUE(qeltest::FileExists(DbDir() + "/sdkcache.db"));
}

// None of the table's requests carries a description, so `description` is the default name of the
// command.
struct TrackCase {
    const char* request;
    int result;
    const char* description;
};

TEST_F(ServiceCommandsE2ETest, TrackingCommandsAnswerWithTheCoreResult) {
    // The tracking commands are checked on an initialised library, so a result other than 0 comes
    // from the command's own input.
    ASSERT_EQ(ExchangeOne(InitRequest(1))["result"].asInt(), 0);
    // An empty "index" is still a string, so it passes the check that answers 1 for a wrong type,
    // and the 19 comes from the step behind it. Commands 4 and 5 agree on this. The event
    // "conf_join" is started before the case that ends it. Command 9 takes a "param" of any
    // content.
    const TrackCase cases[] = {
        {R"({"cmd":2,"param":{"publicParam":{"version":"1.0","deviceId":"dev","brand":"b","deviceModel":"m",
            "cpu":"x86_64","resolution":"1920*1080","appId":"app","language":"en","osName":"Linux",
            "osVersion":"6.1","carrier":"c","access":"wifi","accessSubtype":"","tenantId":"t"}}})",
         0, "kiv_ut_config_public_param"},
        {R"({"cmd":3,"param":{"contextParam":{"eventId":"e1","arg1":"a","arg2":"b","arg3":"c","args":"{}"}}})", 0,
         "kiv_ut_add_usertrack"},
        {R"({"cmd":4,"param":{"index":"conf_join"}})", 0, "kiv_ut_start_event"},
        {R"({"cmd":4,"param":{"index":""}})", 19, "kiv_ut_start_event"},
        {R"({"cmd":5,"param":{"index":"conf_join","contextParam":{"eventId":"e1"}}})", 0, "kiv_ut_end_event"},
        {R"({"cmd":5,"param":{"index":"","contextParam":{}}})", 19, "kiv_ut_end_event"},
        {R"({"cmd":9,"param":{"anything":[1,2,3]}})", 0, "kiv_commonutil_config_custom_param"},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.request);
        const Json::Value reply = ExchangeOne(c.request);
        EXPECT_EQ(reply["result"].asInt(), c.result);
        EXPECT_EQ(reply["description"].asString(), c.description);
    }

    // A text too long for its field is refused by the bounded copy and
    // logged; the command goes on.
    const Json::Value reply =
        ExchangeOne(R"({"cmd":3,"param":{"contextParam":{"eventId":"an event id of more than sixteen bytes"}}})");
    EXPECT_EQ(reply["result"].asInt(), 0);
    EXPECT_TRUE(FileHasText(LogDir() + "/qel_util.log", "ConvertJsonToUTContextInfo error, ret = "));
}

// Asks twice: first with the machine value alone in the store, then with the theme added. The two
// replies differ in that one value.
TEST_F(ServiceCommandsE2ETest, GetRegInfoReadsTheStoreAndLeavesOutWhatIsMissing) {
    const std::string guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    SeedRegistryText(win32::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography", "MachineGuid", guid);
    // The library is loaded into this process and shares its environment. The last argument
    // overwrites a value inherited from the shell, which would otherwise decide the outcome. The
    // variable holds a scheme, but the reply is expected to give host and port without it.
    setenv("http_proxy", "http://10.1.2.3:3128", 1);

    const Json::Value reply = ExchangeOne(R"({"cmd":11,"sno":3,"description":"reg"})");
    EXPECT_EQ(reply["result"].asInt(), 0);
    EXPECT_EQ(reply["rsp"].asUInt(), 11u);
    EXPECT_EQ(reply["sno"].asUInt(), 3u);
    EXPECT_EQ(reply["description"].asString(), "reg");
    const Json::Value& param = reply["param"];
    EXPECT_EQ(param["deviceValue"].asString(), guid) << reply;
    // A value that is not in the store is left out of "param" altogether; it does not come back as
    // an empty string.
    EXPECT_FALSE(param.isMember("CurrentTheme")) << reply;
    EXPECT_EQ(param["ProxyServer"].asString(), "10.1.2.3:3128") << reply;
    EXPECT_EQ(qeltest::CountLogLines("Get CurrentTheme succ"), 0);

    // Written while the service is running. The next request has to see it, so the store is read
    // for each request and not once at start.
    SeedRegistryText(win32::HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Themes", "CurrentTheme",
               "/usr/share/themes/Adwaita");
    const Json::Value again = ExchangeOne(R"({"cmd":11})");
    EXPECT_EQ(again["param"]["CurrentTheme"].asString(), "/usr/share/themes/Adwaita") << again;
    EXPECT_EQ(again["result"].asInt(), 0);
    // Unlike commands 1 to 5 and 9, this command puts no default name into the reply when the
    // request has no description.
    EXPECT_FALSE(again.isMember("sno"));
    EXPECT_FALSE(again.isMember("description"));
    EXPECT_EQ(qeltest::CountLogLines("Get CurrentTheme succ"), 1);
}

// With no MachineGuid in the store the device value is derived from /etc/machine-id. The expected
// text is computed here from the same file, so the test holds on different machines.
TEST_F(ServiceCommandsE2ETest, GetRegInfoWithAnEmptyStoreGivesTheMachineId) {
    std::string id = qeltest::ReadFile("/etc/machine-id");
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) {
        id.pop_back();
    }
    // The file's final line feed has been trimmed by now, so an id of the usual form has exactly
    // 32 characters. Anything else, an empty text included, skips the test.
    if (id.size() != 32) {
        GTEST_SKIP() << "no machine id on this machine";
    }
    for (char& c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Groups the 32 digits as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef.
    const std::string expected =
        id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);

    const Json::Value reply = ExchangeOne(R"({"cmd":11,"sno":1})");
    EXPECT_EQ(reply["param"]["deviceValue"].asString(), expected) << reply;
    EXPECT_EQ(reply["result"].asInt(), 0);
}

// While `path` is registered, `otherCase` must be reported as registered and `otherPath` as not.
// The lookup therefore compares the whole path and ignores letter case; an equal entry name is not
// enough.
struct AutoStartCase {
    const char* path;
    const char* name;       // the entry's name; empty: the Run key's default value, kept in the store
    const char* otherCase;  // the path in other letter case, with the same name
    const char* otherPath;  // another path that maps to the same name
};

TEST_F(ServiceCommandsE2ETest, SetAutoStartWritesTheEntryAndGetAutoStartFindsIt) {
    // In "/opt/old.exe.d/Tool.exe" the first ".exe" belongs to a directory and lies before the
    // last "/", so it cuts nothing off and the name stays "Tool.exe". In "/opt/qel/bin/.exe"
    // nothing is left before the ".exe", which gives the empty name.
    const AutoStartCase cases[] = {
        {"/opt/qel/bin/QelMeeting.exe", "QelMeeting", "/OPT/Qel/BIN/qelmeeting.exe", "/usr/local/bin/QelMeeting.exe"},
        // The name ends at the first ".exe", in lower case only, after the
        // last "/"; without ".exe" it is the whole last component, without
        // "/" it is "KDT".
        {"QelMeeting.exe", "KDT", "QELMEETING.EXE", "Other.exe"},
        {"/opt/qel/bin/qelmeeting", "qelmeeting", "/OPT/QEL/BIN/QELMEETING", "/srv/qelmeeting"},
        {"/opt/qel/bin/QelMeeting.EXE", "QelMeeting.EXE", "/opt/qel/bin/qelmeeting.exE", "/srv/QelMeeting.EXE"},
        {"/opt/old.exe.d/Tool.exe", "Tool.exe", "/opt/old.exe.d/TOOL.EXE", "/srv/Tool.exe"},
        {"/opt/qel/bin/.exe", "", "/OPT/QEL/BIN/.exe", "/srv/.exe"},
    };
    // Each round ends with its entry removed, so cases that share a store do not see each other's
    // entries.
    for (const AutoStartCase& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = c.path;
        const std::string name = c.name;

        EXPECT_EQ(SetAutoStart(true, path)["result"].asInt(), 0);
        // The empty name has no desktop entry to look at; for that case the replies alone show
        // whether the path was stored.
        if (!name.empty()) {
            const std::vector<std::string> lines = LfLines(qeltest::ReadFile(AutostartEntry(name)));
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Type=Application"), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Name=" + name), lines.end());
            // The path is kept with its letter case as sent, although the lookup ignores case.
            EXPECT_NE(std::find(lines.begin(), lines.end(), "X-QelUtils-Path=" + path), lines.end())
                << testing::PrintToString(lines);
        }
        const Json::Value found = GetAutoStart(path);
        EXPECT_EQ(found["result"].asInt(), 0);
        // The type is checked too, because a refused command 13 answers with the number 0 where a
        // successful one answers with a boolean.
        EXPECT_TRUE(found["isAutoStart"].isBool() && found["isAutoStart"].asBool()) << found;
        EXPECT_TRUE(GetAutoStart(c.otherCase)["isAutoStart"].asBool());
        EXPECT_FALSE(GetAutoStart(c.otherPath)["isAutoStart"].asBool());

        // Removing another path of the same name leaves the entry alone.
        EXPECT_EQ(SetAutoStart(false, c.otherPath)["result"].asInt(), 0);
        EXPECT_TRUE(GetAutoStart(path)["isAutoStart"].asBool());
        EXPECT_EQ(SetAutoStart(false, path)["result"].asInt(), 0);
        const Json::Value gone = GetAutoStart(path);
        EXPECT_TRUE(gone["isAutoStart"].isBool() && !gone["isAutoStart"].asBool()) << gone;
        // A path that is not registered is a normal answer: result 0 with false.
        EXPECT_EQ(gone["result"].asInt(), 0);
        if (!name.empty()) {
            EXPECT_FALSE(qeltest::FileExists(AutostartEntry(name)));
        }
    }
}

TEST_F(ServiceCommandsE2ETest, AddingTwiceKeepsOneEntryWithTheLatestPath) {
    // Both paths map to the name "QelMeeting", so the second call replaces the entry of the first.
    ASSERT_EQ(SetAutoStart(true, "/opt/a/QelMeeting.exe")["result"].asInt(), 0);
    ASSERT_EQ(SetAutoStart(true, "/opt/b/QelMeeting.exe")["result"].asInt(), 0);
    EXPECT_EQ(qeltest::ListDir(Path(".config/autostart")), (std::vector<std::string>{"QelMeeting.desktop"}));
    // The line feed in the searched text makes sure the path ends there and nothing follows it on
    // the line.
    EXPECT_TRUE(FileHasText(AutostartEntry("QelMeeting"), "X-QelUtils-Path=/opt/b/QelMeeting.exe\n"));
    EXPECT_FALSE(GetAutoStart("/opt/a/QelMeeting.exe")["isAutoStart"].asBool());
    EXPECT_TRUE(GetAutoStart("/opt/b/QelMeeting.exe")["isAutoStart"].asBool());
}

TEST_F(ServiceCommandsE2ETest, AutoStartWithoutValidParamAnswersOneAndLogsIt) {
    const char* const setRequests[] = {
        R"({"cmd":12,"sno":1})",
        R"({"cmd":12,"sno":1,"param":null})",
        R"({"cmd":12,"sno":1,"param":{"isAutoStart":"true","exePath":"/opt/qel/bin/QelMeeting.exe"}})",
        R"({"cmd":12,"sno":1,"param":{"isAutoStart":true}})",
        R"({"cmd":12,"sno":1,"param":{"isAutoStart":true,"exePath":5}})",
    };
    // Runs on through both loops because the log lines add up over the whole test: the five set
    // requests reach 5, the two get requests 7.
    int expectedLines = 0;
    for (const char* request : setRequests) {
        SCOPED_TRACE(request);
        const Json::Value reply = ExchangeOne(request);
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_FALSE(reply.isMember("isAutoStart"));
        EXPECT_EQ(qeltest::CountLogLines(kInvalidInput), ++expectedLines);
    }
    // Also covers the requests with a valid "isAutoStart" of true and a bad path: they must not
    // leave a partial entry.
    EXPECT_TRUE(qeltest::ListDir(Path(".config/autostart")).empty());

    const char* const getRequests[] = {
        R"({"cmd":13,"sno":1})",
        R"({"cmd":13,"sno":1,"param":{"exePath":true}})",
    };
    for (const char* request : getRequests) {
        SCOPED_TRACE(request);
        const Json::Value reply = ExchangeOne(request);
        EXPECT_EQ(reply["result"].asInt(), 1);
        // asInt would turn a boolean false into 0 as well, so the type has to be checked on its
        // own.
        EXPECT_TRUE(reply["isAutoStart"].isIntegral() && !reply["isAutoStart"].isBool()) << reply;
        EXPECT_EQ(reply["isAutoStart"].asInt(), 0);
        EXPECT_EQ(qeltest::CountLogLines(kInvalidInput), ++expectedLines);
    }
}

}  // namespace
}  // namespace e2e
