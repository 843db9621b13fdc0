// Requests through the C exports of the loaded library, as a host sends
// them: which requests are answered, how "cmd", "sno" and "description"
// come back, the reply to a request whose "param" breaks a handler, and
// the exact text of a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceE2EHost.h"

namespace e2e {
namespace {

// Starts the service and leaves the library uninitialised. Most requests here use command 9, which
// answers with result 0 without an initialisation or a "param", so the tests see the envelope and
// not the work of a handler.
class ServiceDispatchE2ETest : public ServiceE2ETest {
protected:
    void SetUp() override {
        ServiceE2ETest::SetUp();
        ASSERT_EQ(api().ServiceStartup(), 0);
    }
};

// Sorted, so that a reply can be compared with a literal list. Such a list has to be in ascending
// order itself, and the comparison fails on an extra member as well as on an absent one.
std::vector<std::string> Members(const Json::Value& value) {
    std::vector<std::string> names = value.getMemberNames();
    std::sort(names.begin(), names.end());
    return names;
}

// With `answered` false the loop stops before it reads the remaining fields, so those rows may
// hold a null description. An answered row needs a real one. `sno` counts only when `hasSno` is
// true.
struct EnvelopeCase {
    const char* request;
    bool answered;
    unsigned rsp;
    int result;
    const char* description;
    bool hasSno;
    unsigned sno;
};

// The default descriptions of commands 1, 2 and 9, expected when the request brings no string of
// its own.
constexpr char kInit[] = "kiv_commonutil_init";
constexpr char kPublic[] = "kiv_ut_config_public_param";
constexpr char kCustom[] = "kiv_commonutil_config_custom_param";

const EnvelopeCase kEnvelopeCases[] = {
    // The command is "cmd" AND 0x2FFFF: bit 16 and bits 18 to 31 drop out,
    // bit 17 stays; the reply carries "cmd" as sent.
    {R"({"cmd":65537,"sno":1})", true, 65537, 1, kInit, true, 1},
    {R"({"cmd":262145,"sno":2})", true, 262145, 1, kInit, true, 2},
    {R"({"cmd":131073,"sno":3})", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":0,"sno":4})", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":10,"sno":5})", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":14,"sno":6})", false, 0, 0, nullptr, false, 0},
    {R"({"sno":7})", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":null,"sno":8})", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":true,"sno":9})", true, 1, 1, kInit, true, 9},
    {R"({"cmd":2.9,"sno":10})", true, 2, 1, kPublic, true, 10},
    // Only an object with strict JSON is a request.
    {R"([{"cmd":9,"sno":11}])", false, 0, 0, nullptr, false, 0},
    {"/* why */ {\"cmd\":9,\"sno\":12}", false, 0, 0, nullptr, false, 0},
    {R"(cmd=9 sno=13)", false, 0, 0, nullptr, false, 0},
    {R"({"cmd":9,"sno":14)", false, 0, 0, nullptr, false, 0},
    // "sno" comes back only when it is an unsigned number.
    {R"({"cmd":9,"sno":7})", true, 9, 0, kCustom, true, 7},
    {R"({"cmd":9,"sno":4294967295})", true, 9, 0, kCustom, true, 4294967295u},
    {R"({"cmd":9,"sno":-1})", true, 9, 0, kCustom, false, 0},
    {R"({"cmd":9,"sno":"7"})", true, 9, 0, kCustom, false, 0},
    {R"({"cmd":9,"sno":1.5})", true, 9, 0, kCustom, false, 0},
    {R"({"cmd":9})", true, 9, 0, kCustom, false, 0},
    // "description" comes back when it is a string, else the default.
    {R"({"cmd":9,"sno":15,"description":"host text"})", true, 9, 0, "host text", true, 15},
    {R"({"cmd":9,"sno":16,"description":5})", true, 9, 0, kCustom, true, 16},
    {R"({"cmd":9,"sno":17,"description":null,"param":[1,2]})", true, 9, 0, kCustom, true, 17},
};

TEST_F(ServiceDispatchE2ETest, EnvelopeOfEveryAnsweredRequestAndSilenceForTheRest) {
    for (const EnvelopeCase& c : kEnvelopeCases) {
        SCOPED_TRACE(c.request);
        const std::vector<std::string> replies = Exchange(c.request);
        if (!c.answered) {
            EXPECT_TRUE(replies.empty()) << testing::PrintToString(replies);
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        const Json::Value reply = ParseReply(replies[0]);
        // Kept in ascending order to match Members; "sno" sorts after "rsp", so appending it keeps
        // the order.
        std::vector<std::string> expected = {"description", "result", "rsp"};
        if (c.hasSno) {
            expected.push_back("sno");
        }
        // The list is exact, so a request's "param" must not be echoed in a normal reply.
        EXPECT_EQ(Members(reply), expected) << replies[0];
        EXPECT_EQ(reply["rsp"].asUInt(), c.rsp);
        EXPECT_EQ(reply["result"].asInt(), c.result);
        EXPECT_EQ(reply["description"].asString(), c.description);
        if (c.hasSno) {
            EXPECT_EQ(reply["sno"].asUInt(), c.sno);
        }
    }
}

// An exception that leaves a thread's function ends the whole process, so reaching the end of the
// loop is part of the check.
TEST_F(ServiceDispatchE2ETest, CommandThatIsNoUnsignedNumberEndsNeitherWorkerNorCaller) {
    // 4294967305 is 2 to the power of 32 plus 9. Cut to 32 bits it would turn into the valid
    // command 9 and be answered with result 0, which the check below does not accept.
    const char* const requests[] = {
        R"({"cmd":"9","sno":1})", R"({"cmd":-1,"sno":2})",  R"({"cmd":4294967305,"sno":3})",
        R"({"cmd":[9],"sno":4})", R"({"cmd":{"a":9},"sno":5})", R"({"cmd":-2.5,"sno":6})",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        // Either dropped or answered with the exception reply.
        const std::vector<std::string> replies = Exchange(request);
        ASSERT_LE(replies.size(), 1u);
        if (!replies.empty()) {
            EXPECT_EQ(ParseReply(replies[0])["result"].asInt(), 1) << replies[0];
        }
        // The same on the host's own thread: the call returns.
        api().ProcessRecvMsg(request);
        EXPECT_LE(TakeReplies().size(), 1u);
    }
}

// All 50 requests, with "sno" 100 to 149, are sent before the first reply is collected, so they
// can pile up in the queue. Reply i must then carry 100 + i.
TEST_F(ServiceDispatchE2ETest, RepliesLeaveInTheOrderTheRequestsCame) {
    constexpr unsigned kCount = 50;
    for (unsigned sno = 100; sno < 100 + kCount; ++sno) {
        Send(R"({"cmd":9,"sno":)" + std::to_string(sno) + "}");
    }
    const std::vector<std::string> replies = WaitReplies(kCount);
    ASSERT_EQ(replies.size(), kCount);
    for (unsigned i = 0; i < kCount; ++i) {
        EXPECT_EQ(ParseReply(replies[i])["sno"].asUInt(), 100 + i) << replies[i];
    }
    char* none = nullptr;
    // After the 50 replies nothing may be left: a false result shows that no request was answered
    // twice.
    EXPECT_FALSE(api().SendMsgExport(&none));
}

// Six calls go in and three replies must come out, with "sno" 21, 22 and 23. The "sno" 99 behind
// the given length must not turn up.
TEST_F(ServiceDispatchE2ETest, RequestIsReadToItsLengthOrItsFirstNul) {
    // Exactly the request's bytes on the heap, with no NUL after them.
    const std::string text = R"({"cmd":9,"sno":21})";
    // A vector holds no terminator, unlike a std::string, so code that looked for a NUL beyond the
    // given length would leave the buffer.
    std::vector<char> exact(text.begin(), text.end());
    api().RecvMsgImport(exact.data(), static_cast<std::uint32_t>(exact.size()));
    // A longer buffer of which only the request is handed over.
    const std::string longer = R"({"cmd":9,"sno":22}{"cmd":9,"sno":99})";
    // Both requests are 18 characters long, so the size of `text` ends exactly after the first
    // object of `longer`.
    api().RecvMsgImport(longer.data(), static_cast<std::uint32_t>(text.size()));
    // A NUL inside the text ends the request.
    const std::string withNul = std::string(R"({"cmd":9,"sno":23})") + '\0' + R"(,"cmd":1})";
    // The full size is passed, NUL and tail included, so it is the NUL and not the length that
    // ends this request.
    api().RecvMsgImport(withNul.data(), static_cast<std::uint32_t>(withNul.size()));
    // Empty and null texts are dropped.
    api().RecvMsgImport(text.data(), 0);
    // A length above 0 with a null pointer: the length alone must not lead to a read.
    api().RecvMsgImport(nullptr, 5);
    api().ProcessRecvMsg(nullptr);

    bool seen = false;
    const std::vector<std::string> replies = RepliesBeforeMarker(30, &seen);
    // Dropped requests give no reply to wait for. Unless the marker was seen, a short list could
    // just mean that replies were still on their way.
    ASSERT_TRUE(seen);
    ASSERT_EQ(replies.size(), 3u) << testing::PrintToString(replies);
    for (unsigned i = 0; i < 3; ++i) {
        const Json::Value reply = ParseReply(replies[i]);
        EXPECT_EQ(reply["sno"].asUInt(), 21 + i) << replies[i];
        EXPECT_EQ(reply["rsp"].asUInt(), 9u) << replies[i];
    }
}

// A "param" that is no object breaks the handlers of commands 12 and 13, and the reply then has
// another shape: "reason" and "src_req" in place of a description. An empty object does not get
// this far; it is refused in the normal form.
TEST_F(ServiceDispatchE2ETest, BrokenParamGetsTheExceptionReplyWithTheRequest) {
    {
        SCOPED_TRACE("no sno, no description");
        const Json::Value reply = ExchangeOne(R"({"cmd":13,"param":"x"})");
        EXPECT_EQ(Members(reply), (std::vector<std::string>{"reason", "result", "rsp", "src_req"}));
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_EQ(reply["rsp"].asUInt(), 13u);
        // rfind with position 0 can match at the start alone, so this tests for a prefix. The size
        // check after it makes sure that a cause follows the fixed text.
        EXPECT_EQ(reply["reason"].asString().rfind("some param is not correct! ", 0), 0u) << reply["reason"];
        EXPECT_GT(reply["reason"].asString().size(), std::strlen("some param is not correct! "));
        const Json::Value& request = reply["src_req"];
        EXPECT_EQ(request["cmd"].asUInt(), 13u);
        EXPECT_EQ(request["param"].asString(), "x");
        // The members the request lacked are there, null.
        ASSERT_TRUE(request.isMember("description"));
        // Reading an absent member through a const value gives null too, so the isMember check
        // before this line is what proves the member is there.
        EXPECT_TRUE(request["description"].isNull());
        ASSERT_TRUE(request.isMember("sno"));
        EXPECT_TRUE(request["sno"].isNull());
    }
    {
        SCOPED_TRACE("sno given, description not a string");
        // "sno" appears twice in this reply, at the top level and inside "src_req". The
        // description of 7 is unusable as a text but is still returned there unchanged.
        const Json::Value reply = ExchangeOne(R"({"cmd":12,"sno":5,"description":7,"param":[true]})");
        EXPECT_EQ(Members(reply), (std::vector<std::string>{"reason", "result", "rsp", "sno", "src_req"}));
        EXPECT_EQ(reply["result"].asInt(), 1);
        EXPECT_EQ(reply["sno"].asUInt(), 5u);
        EXPECT_EQ(reply["src_req"]["description"].asInt(), 7);
        EXPECT_EQ(reply["src_req"]["sno"].asUInt(), 5u);
        EXPECT_TRUE(reply["src_req"]["param"].isArray());
    }
}

TEST_F(ServiceDispatchE2ETest, ReplyTextIsStyledWithSortedKeysAndEndsWithALineFeed) {
    {
        // The request's members are deliberately out of order: the reply is sorted by key,
        // whatever order came in.
        const std::vector<std::string> replies = Exchange(R"({"sno":7,"description":"d","cmd":9})");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0],
                  "{\n"
                  "   \"description\" : \"d\",\n"
                  "   \"result\" : 0,\n"
                  "   \"rsp\" : 9,\n"
                  "   \"sno\" : 7\n"
                  "}\n");
    }
    {
        // An empty "param" has no "exePath", so this is the normal refusal of command 13: result
        // 1, the number 0 for "isAutoStart" and no description.
        const std::vector<std::string> replies = Exchange(R"({"param":{},"sno":8,"cmd":13})");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0],
                  "{\n"
                  "   \"isAutoStart\" : 0,\n"
                  "   \"result\" : 1,\n"
                  "   \"rsp\" : 13,\n"
                  "   \"sno\" : 8\n"
                  "}\n");
    }
    {
        // Nested objects indent by three more; the reason is JsonCpp's own
        // text, taken from the reply.
        const std::vector<std::string> replies = Exchange(R"({"cmd":13,"param":"x"})");
        ASSERT_EQ(replies.size(), 1u);
        // The parsed reason is put back between quotes without escaping. The comparison holds as
        // long as the text has no quote, backslash or line feed in it.
        const std::string reason = ParseReply(replies[0])["reason"].asString();
        EXPECT_EQ(replies[0],
                  "{\n"
                  "   \"reason\" : \"" + reason + "\",\n"
                  "   \"result\" : 1,\n"
                  "   \"rsp\" : 13,\n"
                  "   \"src_req\" : {\n"
                  "      \"cmd\" : 13,\n"
                  "      \"description\" : null,\n"
                  "      \"param\" : \"x\",\n"
                  "      \"sno\" : null\n"
                  "   }\n"
                  "}\n");
    }
}

}  // namespace
}  // namespace e2e
