#include "service/CommonUtilService.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "callrecord/callrecord.h"
#include "os_adapter/os_adapter.h"
#include "registry/registry.h"
#include "support/RegistrySeed.h"
#include "support/LockHolder.h"
#include "support/TestSupport.h"

namespace {

using qeltest::CountLogLines;
using qeltest::SeedRegistryBytes;
using qeltest::SeedRegistryText;
using svctest::DispatchOne;
using svctest::Parse;

// What follows `prefix` on each log line that holds it.
std::vector<std::string> LoggedAfter(const std::string& prefix) {
    // The rests stay in the order of the log lines, so the last element belongs to the latest
    // match. A line ending in "ret = 5", searched for "ret = ", gives "5". Without a match the
    // result is empty, so callers check that before they index it.
    std::vector<std::string> rests;
    for (const std::string& line : qeltest::MainLogLines()) {
        const std::size_t at = line.find(prefix);
        if (at != std::string::npos) {
            rests.push_back(line.substr(at + prefix.size()));
        }
    }
    return rests;
}

// One row of a converter table. The size counts the NUL, so a field of 16 bytes takes at most 15
// characters.
struct Field {
    const char* key;
    std::size_t size;  // of the record's field, NUL included
};

// The text a converter test gives field `index`: a letter of its own,
// `size + extra` times, so a key copied into another field shows.
std::string FieldText(const Field& field, std::size_t index, int extra) {
    // An `extra` of -1 relies on unsigned wrap-around: 16 plus -1 gives 15, the longest text that
    // fits, while 0 gives 16, one too many. The letters stay distinct for up to 26 fields, and the
    // longest table here has 14.
    return std::string(field.size + extra, static_cast<char>('a' + index));
}

// Taking the array by reference lets the compiler deduce N, so a table can grow without a separate
// count to keep in step.
template <std::size_t N>
Json::Value FieldTexts(const Field (&fields)[N], int extra) {
    Json::Value object(Json::objectValue);
    for (std::size_t i = 0; i < N; ++i) {
        // The position in the table picks the letter. A test that calls FieldText with the same
        // index and `extra` therefore gets the expected text without storing it.
        object[fields[i].key] = FieldText(fields[i], i, extra);
    }
    return object;
}

// GoogleTest builds a new fixture for each test, so the service object is fresh every time.
// Process-wide state, such as the one initialisation, is not renewed by that.
class CommandHandlersTest : public qeltest::TempDirTest {
protected:
    // These tests read what reached the tracking stand-ins.
    void SetUp() override {
        // This override hides the base version, so the base set-up has to be called explicitly.
        qeltest::TempDirTest::SetUp();
        kiv::TestSetRecording(true);
    }

    Json::Value Run(const std::string& request) { return DispatchOne(service, request); }

    // The argument is pasted in as raw JSON, not as a quoted string, so it must be a complete JSON
    // value. The fixed sno of 7 is the one the expected init replies carry.
    std::string InitRequest(const std::string& initParam) const {
        return "{\"cmd\":1,\"sno\":7,\"param\":{\"initParam\":" + initParam + "}}";
    }
    // The paths go in without JSON escaping, which works as long as they hold no quote or
    // backslash. Tests that expect this init to succeed create the "db" directory first.
    std::string GoodInitParam() const {
        return "{\"log_path\":\"" + Dir() + "\",\"logLevel\":2,\"logSize\":1024,\"fileCount\":2,\"dbPath\":\"" +
               Path("db") + "\"}";
    }

    CommonUtilService service;
};

// The rows cover a missing "param", one of the wrong type, and a member that is absent or
// mistyped. Each must give result 1.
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
        // The description is a number on purpose: it cannot be echoed, so the reply falls back to
        // the handler's default text. That text shows which handler refused the request.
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

// The request has no description, so the whole-object comparison also pins the default text and
// the echoed sno.
TEST_F(CommandHandlersTest, InitRunsOnceAndTheSecondReplyCarriesTwo) {
    qeltest::MakeDir(Path("db"));
    const Json::Value first = Run(InitRequest(GoodInitParam()));
    EXPECT_EQ(first, Parse("{\"description\":\"kiv_commonutil_init\",\"result\":0,\"rsp\":1,\"sno\":7}"));
    EXPECT_TRUE(qeltest::FileExists(Path("db/sdkcache.db")));
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("InitUnifiedTrack");
    ASSERT_EQ(track.size(), 1u);
    // The numbers arrive in the order logLevel, logSize, fileCount, unchanged from GoodInitParam.
    EXPECT_EQ(track[0].numbers, (std::vector<long long>{2, 1024, 2}));

    // The very same good parameters now give 2, so this result means a repeated call, while bad
    // parameters give 1.
    EXPECT_EQ(Run(InitRequest(GoodInitParam()))["result"].asInt(), 2);
}

// A refusal must happen before anything is initialised. Otherwise the good request at the end
// would be answered with 2 instead of 0.
TEST_F(CommandHandlersTest, InitRefusesAPathThatDoesNotFitAndLeavesTheInitialisationUnused) {
    qeltest::MakeDir(Path("db"));
    const std::string fits = Path("db");
    // Each row spoils one path and keeps the other good. The 512-character dbPath is the tight
    // case: with its NUL it needs 513 bytes, one more than the field holds.
    struct Case {
        const char* name;
        std::string logPath;
        std::string dbPath;
    } const cases[] = {
        {"log_path of 600 characters", std::string(600, 'a'), fits},
        {"dbPath of 512 characters", Dir(), std::string(512, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value reply =
            Run(InitRequest("{\"log_path\":\"" + c.logPath + "\",\"dbPath\":\"" + c.dbPath + "\"}"));
        EXPECT_EQ(reply, Parse("{\"description\":\"kiv_commonutil_init\",\"result\":1,\"rsp\":1,\"sno\":7}"));
        // The converter's error line is written; the core is not called.
        const std::vector<std::string> sums = LoggedAfter("ConvertJsonToInitParam error, ret = ");
        // This has to stop the test when nothing was logged, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(sums.empty());
        // The log still holds the line of the earlier case, so only the last entry speaks for this
        // one.
        EXPECT_NE(sums.back(), "0");
        EXPECT_TRUE(kiv::TestRecordedCalls("InitUnifiedTrack").empty());
        EXPECT_FALSE(qeltest::FileExists(Path("db/sdkcache.db")));
        // The working directory is checked too, since a database opened with an emptied directory
        // path could end up there.
        EXPECT_FALSE(qeltest::FileExists("sdkcache.db"));
    }
    // One line per refused request, and none from the successful path, which has not run yet.
    EXPECT_EQ(CountLogLines("ConvertJsonToInitParam error, ret = "), 2);
    // The one initialisation of the process is still there to be made.
    EXPECT_EQ(Run(InitRequest(GoodInitParam()))["result"].asInt(), 0);
    EXPECT_TRUE(qeltest::FileExists(Path("db/sdkcache.db")));
}

// A mistyped number is no error: the string "2" and the fraction 1.5 leave their fields at 0, the
// valid fileCount of 3 is still copied, and init succeeds. This differs from a path that is too
// long, which makes the command fail.
TEST_F(CommandHandlersTest, InitConverterSkipsMistypedNumbers) {
    qeltest::MakeDir(Path("db"));
    const std::string initParam = "{\"log_path\":\"" + Dir() +
                                  "\",\"logLevel\":\"2\",\"logSize\":1.5,\"fileCount\":3,\"dbPath\":\"" +
                                  Path("db") + "\"}";
    EXPECT_EQ(Run(InitRequest(initParam))["result"].asInt(), 0);
    EXPECT_EQ(CountLogLines("ConvertJsonToInitParam error, ret = "), 0);
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("InitUnifiedTrack");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].numbers, (std::vector<long long>{0, 0, 3}));
}

// The core initialises once per process, so the init record's mapping is
// read from the converter itself.
TEST_F(CommandHandlersTest, InitConverterFillsEachFieldFromItsOwnKey) {
    // Both paths get the same size but different letters, so swapping them in the converter would
    // fail the comparison.
    const Field texts[] = {{"log_path", 512}, {"dbPath", 512}};
    // The first pass uses 511 characters, which fit, and the second uses 512, which leave no room
    // for the NUL.
    for (const int extra : {-1, 0}) {
        SCOPED_TRACE(extra);
        Json::Value object = FieldTexts(texts, extra);
        object["logLevel"] = 1;
        object["logSize"] = 2048;
        object["fileCount"] = 3;
        // The record starts zeroed, so a path the converter refuses to copy reads as an empty
        // string below instead of stray bytes.
        commonutil::tagQelUtilInitParam record{};
        service.ConvertJsonToInitParam(object, &record);

        const bool fits = extra < 0;
        // strnlen stops at the array's end, so a field left without a NUL makes the comparison
        // fail instead of reading past the record.
        EXPECT_EQ(std::string(record.logPath, strnlen(record.logPath, sizeof record.logPath)),
                  fits ? FieldText(texts[0], 0, extra) : "");
        EXPECT_EQ(std::string(record.dbPath, strnlen(record.dbPath, sizeof record.dbPath)),
                  fits ? FieldText(texts[1], 1, extra) : "");
        // The JSON number 1 has to arrive as this enumerator. The numbers are checked on both
        // passes, because a refused path must not keep them from being copied.
        EXPECT_EQ(record.logLevel, commonutil::UTIL_LOG_LEVEL_WARN);
        EXPECT_EQ(record.logSize, 2048);
        EXPECT_EQ(record.fileCount, 3);
        const std::vector<std::string> sums = LoggedAfter("ConvertJsonToInitParam error, ret = ");
        // Two refused paths share one line. The first pass logs nothing, so the total after the
        // second pass is exactly 1.
        ASSERT_EQ(sums.size(), fits ? 0u : 1u);
        if (!fits) {
            EXPECT_NE(sums[0], "0");
        }
    }
}

TEST_F(CommandHandlersTest, TrackingCommandsHandTheirRecordsToTheCore) {
    // The "cpu" value is a number where text is expected. It does not spoil the request: the
    // result is 0 and the version still gets through.
    const Json::Value publicReply =
        Run("{\"cmd\":2,\"param\":{\"publicParam\":{\"version\":\"1.0\",\"tenantId\":\"t1\",\"cpu\":5}}}");
    EXPECT_EQ(publicReply["result"].asInt(), 0);
    const std::vector<kiv::PlatformCall> terminal = kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_param");
    ASSERT_EQ(terminal.size(), 1u);
    ASSERT_FALSE(terminal[0].texts.empty());
    EXPECT_EQ(terminal[0].texts.front(), "1.0");

    // Leaves out arg1 and arg3. The recorded call must still have five texts, with empty ones in
    // those two places, so that "b" and "x" keep their positions.
    const std::string context = "{\"eventId\":\"e1\",\"arg2\":\"b\",\"args\":\"x\"}";
    EXPECT_EQ(Run("{\"cmd\":3,\"param\":{\"contextParam\":" + context + "}}")["result"].asInt(), 0);
    const std::vector<kiv::PlatformCall> user = kiv::TestRecordedCalls("Track_AddUserTrack");
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0].texts, (std::vector<std::string>{"e1", "", "b", "", "x"}));

    // A value other than 0 shows that the handler passes on what the core returned instead of
    // reporting its own success.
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
    // The index comes first, followed by the five context texts. The id of 16 characters needs 17
    // bytes with its NUL and is dropped, yet "a" is still copied.
    EXPECT_EQ(finish[0].texts, (std::vector<std::string>{"ev", "", "a", "", "", ""}));
    EXPECT_EQ(CountLogLines("ConvertJsonToUTContextInfo error, ret = "), 1);
}

// Every key at its longest (field size - 1: copied) and one byte longer
// (refused: the field stays empty, the sum of the refusals is logged, and
// the core is called all the same).
TEST_F(CommandHandlersTest, PublicParamKeysReachTheirOwnFields) {
    // In the record's order, which is also the order in which tracking
    // records them.
    const Field fields[] = {{"version", 16},       {"deviceId", 64},   {"brand", 64},   {"deviceModel", 64},
                            {"cpu", 256},          {"resolution", 32}, {"appId", 64},   {"language", 16},
                            {"osName", 16},        {"osVersion", 256}, {"carrier", 32}, {"access", 16},
                            {"accessSubtype", 16}, {"tenantId", 128}};
    // Position of "deviceId" in the table above. It has to change along with the table, because
    // the checks below treat this one field differently.
    constexpr std::size_t kDeviceId = 1;
    for (const int extra : {-1, 0}) {
        SCOPED_TRACE(extra);
        // Clears the calls of the previous pass; otherwise the second pass would find two calls
        // where exactly one is expected.
        kiv::TestResetRecord();
        Json::Value request;
        request["cmd"] = 2;
        request["param"]["publicParam"] = FieldTexts(fields, extra);
        EXPECT_EQ(Run(request.toStyledString())["result"].asInt(), 0);

        const bool fits = extra < 0;
        // Tracking gets every field but deviceId, which it takes from the
        // library's own device identifier.
        const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("Track_ConfigBrisaContextPublicParam");
        ASSERT_EQ(track.size(), 1u);
        // Must hold before the loop, which indexes the recorded texts by table position.
        ASSERT_EQ(track[0].texts.size(), std::size(fields));
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i != kDeviceId) {
                EXPECT_EQ(track[0].texts[i], fits ? FieldText(fields[i], i, extra) : "") << fields[i].key;
            }
        }
        // Runs on both passes: neither the fitting nor the oversized request text may show up in
        // tracking's device id.
        EXPECT_NE(track[0].texts[kDeviceId], FieldText(fields[kDeviceId], kDeviceId, extra));
        // Conference control gets the record's deviceId.
        const std::vector<kiv::PlatformCall> terminal =
            kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_param");
        ASSERT_EQ(terminal.size(), 1u);
        ASSERT_GT(terminal[0].texts.size(), kDeviceId);
        EXPECT_EQ(terminal[0].texts[kDeviceId], fits ? FieldText(fields[kDeviceId], kDeviceId, extra) : "");

        const std::vector<std::string> sums = LoggedAfter("ConvertJsonToUTPublicParam error, ret = ");
        // All 14 fields are refused on the second pass but add up to a single line. The first pass
        // logs nothing, so the running total is also that pass's own count.
        ASSERT_EQ(sums.size(), fits ? 0u : 1u);
        if (!fits) {
            EXPECT_NE(sums[0], "0");
        }
    }
}

// Sends the same context through commands 3 and 5, so both must fill the record alike from the
// same keys.
TEST_F(CommandHandlersTest, ContextParamKeysReachTheirOwnFields) {
    const Field fields[] = {{"eventId", 16}, {"arg1", 64}, {"arg2", 64}, {"arg3", 64}, {"args", 2048}};
    for (const int extra : {-1, 0}) {
        SCOPED_TRACE(extra);
        kiv::TestResetRecord();
        // The expected texts are built once per pass in table order, which is also the order of
        // the recorded ones.
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            expected.push_back(extra < 0 ? FieldText(fields[i], i, extra) : "");
        }
        Json::Value request;
        request["param"]["contextParam"] = FieldTexts(fields, extra);
        // The request object is reused: command 3 goes first without an index, then the number is
        // changed and the index added for command 5.
        request["cmd"] = 3;
        EXPECT_EQ(Run(request.toStyledString())["result"].asInt(), 0);
        request["cmd"] = 5;
        request["param"]["index"] = "ev";
        EXPECT_EQ(Run(request.toStyledString())["result"].asInt(), 0);

        const std::vector<kiv::PlatformCall> user = kiv::TestRecordedCalls("Track_AddUserTrack");
        ASSERT_EQ(user.size(), 1u);
        EXPECT_EQ(user[0].texts, expected);
        const std::vector<kiv::PlatformCall> finish = kiv::TestRecordedCalls("Track_FinishEvent");
        ASSERT_EQ(finish.size(), 1u);
        // Only the finishing call carries the index in front of the context. The insertion must
        // therefore come after the comparison with the user track call.
        expected.insert(expected.begin(), "ev");
        EXPECT_EQ(finish[0].texts, expected);

        const std::vector<std::string> sums = LoggedAfter("ConvertJsonToUTContextInfo error, ret = ");
        // Two lines, one for each command, although each of them refuses five fields.
        ASSERT_EQ(sums.size(), extra < 0 ? 0u : 2u);
        for (const std::string& sum : sums) {
            EXPECT_NE(sum, "0");
        }
    }
}

// Comparing the whole reply shows that nothing from the "param" is copied into it, whether that is
// absent, a string or an object.
TEST_F(CommandHandlersTest, CustomParamAnswersZeroWhateverTheParam) {
    // Each entry brings its own leading comma, because it is pasted directly behind the command
    // number.
    const char* const params[] = {"", ",\"param\":\"x\"", ",\"param\":{\"a\":[1]}"};
    for (const char* param : params) {
        const Json::Value reply = Run(std::string("{\"cmd\":9") + param + "}");
        EXPECT_EQ(reply, Parse("{\"description\":\"kiv_commonutil_config_custom_param\",\"result\":0,\"rsp\":9}"))
            << param;
    }
}

// Stores `bytes` exactly as the value's data.
constexpr char kCryptography[] = "Software\\Microsoft\\Cryptography";
constexpr char kThemes[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes";
constexpr char kInternet[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Covers the reply's shape when some values exist and others do not. The comparison is on the
// whole object, so an absent value must have no member at all, not an empty one.
TEST_F(CommandHandlersTest, RegInfoReportsTheValuesThatCanBeRead) {
    // Both proxy variables are removed so that the environment of the test run cannot influence
    // the proxy values.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    SeedRegistryText(win32::HKEY_LOCAL_MACHINE, kCryptography, "MachineGuid", "guid-1");
    SeedRegistryText(win32::HKEY_CURRENT_USER, kInternet, "ProxyServer", "proxy:8080");
    // 1500 characters would not fit the 1024-byte buffer of the other values, but do fit the 2048
    // bytes this one has.
    SeedRegistryText(win32::HKEY_CURRENT_USER, kInternet, "ProxyOverride", std::string(1500, 'o'));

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

    // Adding the value between two requests to the same service shows that the registry is read
    // anew for each request.
    SeedRegistryText(win32::HKEY_CURRENT_USER, kThemes, "CurrentTheme", "dark.theme");
    EXPECT_EQ(Run("{\"cmd\":11}")["param"]["CurrentTheme"].asString(), "dark.theme");
    EXPECT_EQ(CountLogLines("Get CurrentTheme succ"), 1);
}

TEST_F(CommandHandlersTest, RegInfoKeepsOnlyValuesThatFitTheirBuffers) {
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    // A refused stored MachineGuid must not come back from the machine id.
    kiv_registry_TestSetMachineIdPath(Path("no-machine-id").c_str());
    // `name` is the registry value and `member` its key in the reply; they differ for MachineGuid,
    // reported as "deviceValue". `buffer` is the largest stored size in bytes that is still
    // accepted.
    struct Value {
        win32::HKEY hive;
        const char* key;
        const char* name;
        const char* member;
        std::size_t buffer;
    } const values[] = {
        {win32::HKEY_LOCAL_MACHINE, kCryptography, "MachineGuid", "deviceValue", 1024},
        {win32::HKEY_CURRENT_USER, kThemes, "CurrentTheme", "CurrentTheme", 1024},
        {win32::HKEY_CURRENT_USER, kInternet, "ProxyServer", "ProxyServer", 1024},
        {win32::HKEY_CURRENT_USER, kInternet, "ProxyOverride", "ProxyOverride", 2048},
    };
    for (const Value& value : values) {
        const std::string longest(value.buffer - 1, 'v');
        // For a buffer of 1024 the stored sizes are 1024, 1025 and 1024 bytes. What counts is the
        // stored size, not the text length: 1024 characters are kept without a NUL but refused
        // with one.
        struct Case {
            std::string data;  // stored exactly
            bool kept;
            std::string text;
        } const cases[] = {
            {longest + '\0', true, longest},
            {longest + "w" + '\0', false, ""},
            // Filling the buffer without a NUL: the text ends with the bytes read.
            {longest + "w", true, longest + "w"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(value.name) + " of " + std::to_string(c.data.size()) + " bytes");
            // Each case overwrites the same value. Earlier rows leave their last data stored, so
            // the checks look only at this row's own member.
            SeedRegistryBytes(value.hive, value.key, value.name, c.data);
            const Json::Value reply = Run("{\"cmd\":11}");
            EXPECT_EQ(reply["result"].asInt(), 0);
            // A reply without "param" is covered too, since JsonCpp reads the absent member as
            // null, and null has no members.
            ASSERT_EQ(reply["param"].isMember(value.member), c.kept);
            if (c.kept) {
                EXPECT_EQ(reply["param"][value.member].asString(), c.text);
            }
        }
    }
}

TEST_F(CommandHandlersTest, RegInfoDeviceValueComesFromTheMachineIdWhenNotStored) {
    // 32 hex digits and a newline become the usual 8-4-4-4-12 grouping. The capitals in the first
    // half show that the result is put into lower case.
    ASSERT_TRUE(qeltest::WriteFile(Path("machine-id"), "0123456789ABCDEF0123456789abcdef\n"));
    kiv_registry_TestSetMachineIdPath(Path("machine-id").c_str());
    EXPECT_EQ(Run("{\"cmd\":11}")["param"]["deviceValue"].asString(), "01234567-89ab-cdef-0123-456789abcdef");

    // No MachineGuid is stored in this test, so with the file missing too the member is left out
    // and the command still succeeds.
    kiv_registry_TestSetMachineIdPath(Path("no-machine-id").c_str());
    const Json::Value reply = Run("{\"cmd\":11}");
    EXPECT_FALSE(reply["param"].isMember("deviceValue"));
    EXPECT_EQ(reply["result"].asInt(), 0);
}

TEST_F(CommandHandlersTest, RegInfoOfAStoreNestedTooDeepAnswersWithTheMachineId) {
    qeltest::MakeDir(Path("registry"));
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ASSERT_TRUE(qeltest::WriteFile(Path("registry/HKLM.json"), deep));
    ASSERT_TRUE(qeltest::WriteFile(Path("registry/HKCU.json"), deep));
    ASSERT_TRUE(qeltest::WriteFile(Path("machine-id"), "0123456789abcdef0123456789abcdef\n"));
    kiv_registry_TestSetMachineIdPath(Path("machine-id").c_str());
    const Json::Value reply = Run("{\"cmd\":11}");
    EXPECT_EQ(reply["result"].asInt(), 0) << reply;
    EXPECT_EQ(reply["param"]["deviceValue"].asString(), "01234567-89ab-cdef-0123-456789abcdef") << reply;
    // The Run key's default value lives in that store: it cannot be set.
    const std::string param = ",\"param\":{\"exePath\":\"/opt/x/.exe\"";
    EXPECT_EQ(Run("{\"cmd\":12" + param + ",\"isAutoStart\":true}}"), Parse("{\"result\":1,\"rsp\":12}"));
    EXPECT_EQ(Run("{\"cmd\":13" + param + "}}"), Parse("{\"isAutoStart\":false,\"result\":0,\"rsp\":13}"));
}

TEST_F(CommandHandlersTest, AutoStartOfAPathThatIsNotUtf8IsRefused) {
    for (const char* path : {"/opt/\xff\xfe/Host.exe", "/opt/Ho\xc3"}) {
        const std::string param = ",\"param\":{\"exePath\":\"" + std::string(path) + "\"";
        EXPECT_EQ(Run("{\"cmd\":12" + param + ",\"isAutoStart\":true}}"), Parse("{\"result\":1,\"rsp\":12}"))
            << path;
    }
    EXPECT_TRUE(qeltest::ListDir(Path(".config/autostart")).empty());
}

TEST_F(CommandHandlersTest, AutoStartWhileAnotherProcessHoldsTheStoreAnswersOneWithinTheBound) {
    qeltest::MakeDir(Path("registry"));
    const std::string lockFile = Path("registry/HKCU.json.lock");
    qeltest::LockHolder holder(lockFile);
    ASSERT_TRUE(holder.Holding());
    QMOS_TestSetSleepScale(0.01);  // the 5 s bound becomes 50 ms
    const Json::Value reply =
        Run("{\"cmd\":12,\"param\":{\"exePath\":\"/opt/x/.exe\",\"isAutoStart\":true}}");
    QMOS_TestSetSleepScale(1.0);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(reply, Parse("{\"result\":1,\"rsp\":12}"));
    EXPECT_EQ(CountLogLines("RegSetValueExA failed, rc = 33: another process holds the registry store's lock"), 1);
}

// Command 65548 is 65536 + 12 and reaches the same handler as 12, but is logged unmasked. Likewise
// a sno of -1 is logged, even though replies only echo unsigned ones.
TEST_F(CommandHandlersTest, AutoStartCommandsLogTheRequest) {
    const struct {
        const char* request;
        const char* line;
    } cases[] = {
        {"{\"cmd\":12,\"sno\":3,\"description\":\"on\",\"param\":{\"isAutoStart\":true,\"exePath\":\"/opt/H.exe\"}}",
         "description\"on\", cmd12, sno3"},
        {"{\"cmd\":13,\"sno\":4,\"description\":\"ask\",\"param\":{\"exePath\":\"/opt/H.exe\"}}",
         "description\"ask\", cmd13, sno4"},
        // The "cmd" as sent, and absent members as null.
        {"{\"cmd\":65548,\"param\":{}}", "descriptionnull, cmd65548, snonull"},
        {"{\"cmd\":13,\"sno\":-1}", "descriptionnull, cmd13, sno-1"},
    };
    for (const auto& c : cases) {
        (void)Run(c.request);
        // Each fragment matches just one of the requests, so the count stays 1 although the log
        // keeps growing.
        EXPECT_EQ(CountLogLines(c.line), 1) << c.request;
    }
}

TEST_F(CommandHandlersTest, AutoStartCommandsSetAndQueryTheRunEntry) {
    const std::string path = "/opt/host/Host.exe";
    // Left without its closing brace so that a step can append "isAutoStart". Every step therefore
    // ends in two braces, one for "param" and one for the request.
    const std::string param = ",\"param\":{\"exePath\":\"" + path + "\"";
    // The steps form one sequence and cannot be reordered: each query reports what the set command
    // before it left behind. The expected replies also show that these commands add no default
    // description.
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

// The rows are a flag given as text, a missing path, and no "param" at all. None of them may be
// taken for a request to switch auto-start off.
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
    // The type has to be tested separately, because asInt would turn a false into 0 as well.
    EXPECT_TRUE(reply["isAutoStart"].isInt());
    EXPECT_FALSE(reply["isAutoStart"].isBool());
    EXPECT_EQ(reply["isAutoStart"].asInt(), 0);
    // Three refused set requests and one refused query.
    EXPECT_EQ(CountLogLines("input param is no valid"), 4);
}

}  // namespace
