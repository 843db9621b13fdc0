/*
 * Checks the rules around the handlers: how the command number is read, which texts get no reply,
 * how "sno" and "description" come back, and what a handler's type error turns into. ProcessMsg
 * leaves its reply in channel A, where the Dispatch helpers and DrainReplies pick it up, while
 * ProcessMsgSync returns the reply to its caller and leaves both channels empty. Many cases use
 * command 9, which answers 0 without needing a "param", so that only the dispatcher's behaviour
 * shows. The last test runs both ways at once from four threads.
 */
#include "service/CommonUtilService.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "support/TestSupport.h"

namespace {

using svctest::Dispatch;
using svctest::DispatchOne;
using svctest::Parse;

// Each test gets its own service, so its channels start empty and the reply counts can be
// absolute.
class DispatchTest : public qeltest::TempDirTest {
protected:
    CommonUtilService service;
};

// The masked number picks the handler, but "rsp" repeats the number as sent. 65537 is 65536 + 1
// and runs command 1, while 131073 is 131072 + 1, keeps its high bit and matches no command.
// JsonCpp converts true to 1 and cuts 2.9 to 2.
TEST_F(DispatchTest, CommandIsReadAsUnsignedAndMasked) {
    struct Case {
        const char* cmd;             // JSON text of "cmd"; null: no "cmd"
        const char* description;     // expected default description; null: no reply
        unsigned rsp;
    } const cases[] = {
        {"9", "kiv_commonutil_config_custom_param", 9},
        {"65537", "kiv_commonutil_init", 65537},  // bit 16 is masked off
        {"65545", "kiv_commonutil_config_custom_param", 65545},
        {"true", "kiv_commonutil_init", 1},
        {"2.9", "kiv_ut_config_public_param", 2},
        {"131073", nullptr, 0},  // bit 17 is kept
        {"0", nullptr, 0},
        {"10", nullptr, 0},
        {"14", nullptr, 0},
        {nullptr, nullptr, 0},
        {"false", nullptr, 0},
        // Values asUInt refuses are dropped without harm to the dispatcher.
        {"\"9\"", nullptr, 0},
        {"-1", nullptr, 0},
        {"-0.5", nullptr, 0},
        {"[9]", nullptr, 0},
        {"{\"n\":9}", nullptr, 0},
        {"4294967296", nullptr, 0},
        {"1e20", nullptr, 0},
        {"4294967305", nullptr, 0},  // 2^32 + 9 must not wrap to 9
    };
    for (const Case& c : cases) {
        const std::string request =
            c.cmd == nullptr ? std::string("{\"sno\":1}") : std::string("{\"cmd\":") + c.cmd + "}";
        SCOPED_TRACE(request);
        const std::vector<Json::Value> replies = Dispatch(service, request);
        // In these rows the rsp of 0 is only a filler and is never compared.
        if (c.description == nullptr) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["description"].asString(), c.description);
        EXPECT_EQ(replies[0]["rsp"].asUInt(), c.rsp);
    }
}

// The texts include valid JSON that is not an object, and near-JSON with comments or a trailing
// comma. All must be dropped silently, without even an error reply.
TEST_F(DispatchTest, TextsThatAreNoObjectRequestGetNoReply) {
    // 3000 open brackets exceed JsonCpp's default nesting limit of 1000, which it reports by
    // throwing. The string is a named local because the table keeps a pointer into it.
    const std::string deep(3000, '[');
    const char* const texts[] = {
        "[{\"cmd\":9}]", "/* c */{\"cmd\":9}", "{\"cmd\"://c\n9}", "not json", "", "9", "\"{\\\"cmd\\\":9}\"",
        "{\"cmd\":9,}", deep.c_str(),
    };
    for (const char* text : texts) {
        EXPECT_TRUE(Dispatch(service, text).empty()) << text;
    }
    // A null text is accepted and dropped like the others. The count is taken after it, so it
    // covers this call too.
    service.ProcessMsg(nullptr);
    EXPECT_EQ(service.ChannelA().ReplyCount(), 0u);
}

// The limit is the 32-bit range: 4294967295 is echoed and 4294967296 is not. A sno that is not
// echoed is left out of the reply and does not stop the command.
TEST_F(DispatchTest, SnoIsEchoedOnlyWhenUnsigned) {
    struct Case {
        const char* sno;  // JSON text; null: no "sno"
        bool echoed;
    } const cases[] = {{"7", true}, {"0", true}, {"4294967295", true}, {"-1", false}, {"\"7\"", false},
                       {"7.5", false}, {"4294967296", false}, {"null", false}, {nullptr, false}};
    for (const Case& c : cases) {
        const std::string request = c.sno == nullptr ? "{\"cmd\":9}" : std::string("{\"cmd\":9,\"sno\":") + c.sno + "}";
        SCOPED_TRACE(request);
        const Json::Value reply = DispatchOne(service, request);
        EXPECT_EQ(reply.isMember("sno"), c.echoed);
        if (c.echoed) {
            EXPECT_EQ(reply["sno"].asUInt(), std::stoul(c.sno));
        }
    }
}

// An empty string is still a string and is echoed as such. The default text replaces only values
// of another type.
TEST_F(DispatchTest, DescriptionIsEchoedWhenStringElseDefault) {
    struct Case {
        const char* description;
        const char* expected;
    } const cases[] = {{"\"mine\"", "mine"}, {"\"\"", ""}, {"5", "kiv_commonutil_config_custom_param"},
                       {"null", "kiv_commonutil_config_custom_param"}, {"{}", "kiv_commonutil_config_custom_param"}};
    for (const Case& c : cases) {
        const std::string request = std::string("{\"cmd\":9,\"description\":") + c.description + "}";
        EXPECT_EQ(DispatchOne(service, request)["description"].asString(), c.expected) << request;
    }
}

// JsonCpp throws when a member is looked up in a string value. The dispatcher turns that into a
// reply, so the sender still gets an answer.
TEST_F(DispatchTest, HandlerTypeErrorBecomesTheExceptionReply) {
    // GetAutoStart looks up "exePath" inside a "param" that is a string.
    const Json::Value bare = DispatchOne(service, "{\"cmd\":13,\"param\":\"x\"}");
    EXPECT_EQ(bare["result"].asInt(), 1);
    EXPECT_EQ(bare["rsp"].asUInt(), 13u);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test.
    EXPECT_EQ(bare["reason"].asString().rfind("some param is not correct! ", 0), 0u) << bare["reason"];
    EXPECT_GT(bare["reason"].asString().size(), std::string("some param is not correct! ").size());
    EXPECT_FALSE(bare.isMember("description"));
    EXPECT_FALSE(bare.isMember("sno"));
    // "description" and "sno" appear as null although they were not sent, because JsonCpp's
    // non-const operator[] inserts a null member when it looks up a missing key.
    EXPECT_EQ(bare["src_req"], Parse("{\"cmd\":13,\"description\":null,\"param\":\"x\",\"sno\":null}"));

    // 65549 is 65536 + 13, so the same handler fails, and "rsp" again holds the unmasked number.
    // All members are present here, so src_req equals the request.
    const Json::Value full = DispatchOne(service, "{\"cmd\":65549,\"sno\":4,\"description\":5,\"param\":\"x\"}");
    EXPECT_EQ(full["rsp"].asUInt(), 65549u);
    EXPECT_EQ(full["sno"].asUInt(), 4u);
    EXPECT_FALSE(full.isMember("description"));  // no default text in the exception reply
    EXPECT_EQ(full["src_req"], Parse("{\"cmd\":65549,\"sno\":4,\"description\":5,\"param\":\"x\"}"));
}

// Compares raw text, unlike the tests that parse the reply first, so indentation, spacing and the
// final newline are pinned as well. The request has its keys in another order.
TEST_F(DispatchTest, ReplyTextIsStyledWithSortedKeys) {
    service.ProcessMsg("{\"sno\":7,\"cmd\":9,\"description\":\"d\"}");
    const std::vector<std::string> texts = svctest::DrainReplies(service.ChannelA());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "{\n"
              "   \"description\" : \"d\",\n"
              "   \"result\" : 0,\n"
              "   \"rsp\" : 9,\n"
              "   \"sno\" : 7\n"
              "}\n");
}

TEST_F(DispatchTest, BuildersWithoutDispatch) {
    // The command is a string here, so the first reply has no "rsp", while the unsigned sno is
    // still echoed.
    Json::Value request = Parse("{\"cmd\":\"x\",\"sno\":3}");
    service.ReplyWithParam(5, Parse("{\"k\":1}"), request, "dflt");
    service.ReplyFromText(6, "{\"cmd\":2,\"description\":\"t\"}", "why");
    // Text that does not parse, an array and a null pointer produce no reply, so five calls leave
    // only two texts.
    service.ReplyFromText(6, "not json", "why");
    service.ReplyFromText(6, "[1]", "why");
    service.ReplyFromText(6, nullptr, "why");
    const std::vector<std::string> texts = svctest::DrainReplies(service.ChannelA());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(Parse(texts[0]), Parse("{\"description\":\"dflt\",\"result\":5,\"sno\":3,\"param\":{\"k\":1}}"));
    EXPECT_EQ(Parse(texts[1]), Parse("{\"description\":\"t\",\"result\":6,\"rsp\":2,\"reason\":\"why\"}"));
}

TEST_F(DispatchTest, SyncDispatchReturnsItsOwnReplyOnly) {
    Json::Value request = Parse("{\"cmd\":9,\"sno\":3}");
    // The reply is an array the caller owns, hence the char[] form, which frees it with delete[].
    std::unique_ptr<char[]> reply(service.ProcessMsgSync(request));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Parse(reply.get())["sno"].asUInt(), 3u);

    // The exception reply also comes back through the return value.
    Json::Value broken = Parse("{\"cmd\":13,\"param\":\"x\"}");
    reply.reset(service.ProcessMsgSync(broken));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Parse(reply.get())["result"].asInt(), 1);

    // A null return is the only sign that no reply exists; the cases are a non-object, two numbers
    // without a reply, a mistyped command and none at all.
    const char* const refused[] = {"[9]", "{\"cmd\":14}", "{\"cmd\":10}", "{\"cmd\":\"9\"}", "{}"};
    for (const char* text : refused) {
        Json::Value value = Parse(text);
        EXPECT_EQ(service.ProcessMsgSync(value), nullptr) << text;
    }
    EXPECT_EQ(service.ChannelA().ReplyCount(), 0u);
    EXPECT_EQ(service.ChannelB().ReplyCount(), 0u);
}

TEST_F(DispatchTest, OverlappingDispatchesKeepTheirRepliesApart) {
    constexpr unsigned kRounds = 200;
    std::promise<void> go;
    // Each lambda copies the shared future, so a single set_value releases all four threads
    // together and makes real overlap likely.
    const std::shared_future<void> start = go.get_future().share();
    // Two threads dispatch into channel A, two synchronously through channel B.
    auto async = [this, start](unsigned base) {
        start.wait();
        for (unsigned i = 0; i < kRounds; ++i) {
            service.ProcessMsg(svctest::Request(9, base + i).c_str());
        }
    };
    auto sync = [this, start](unsigned base) {
        start.wait();
        for (unsigned i = 0; i < kRounds; ++i) {
            Json::Value request = Parse(svctest::Request(9, base + i));
            std::unique_ptr<char[]> reply(service.ProcessMsgSync(request));
            // An ASSERT only returns from the lambda, so a failure ends this thread's rounds while
            // the others go on.
            ASSERT_NE(reply, nullptr);
            ASSERT_EQ(Parse(reply.get())["sno"].asUInt(), base + i);
        }
    };
    std::vector<std::thread> threads;
    // The bases are 1000 apart and each thread adds at most 199, so every sno identifies the
    // thread and round it came from.
    threads.emplace_back(async, 1000);
    threads.emplace_back(async, 2000);
    threads.emplace_back(sync, 3000);
    threads.emplace_back(sync, 4000);
    go.set_value();
    // All threads must be finished before the channel is drained, or late replies would be missed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The set drops duplicates and sorts. 400 distinct numbers from 1000 to 2199 mean that no
    // asynchronous reply was lost and none from the synchronous threads, which start at 3000, got
    // in.
    std::set<unsigned> snos;
    for (const std::string& text : svctest::DrainReplies(service.ChannelA())) {
        snos.insert(Parse(text)["sno"].asUInt());
    }
    ASSERT_EQ(snos.size(), 2 * kRounds);
    EXPECT_EQ(*snos.begin(), 1000u);
    EXPECT_EQ(*snos.rbegin(), 2000u + kRounds - 1);
    EXPECT_EQ(service.ChannelB().ReplyCount(), 0u);
}

}  // namespace
