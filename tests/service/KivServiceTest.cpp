/*
 * Checks the message plumbing of kivService without any command handling. Replies go through
 * SendReplyText into the channel selected for the calling thread, and SendMsg takes them out of
 * channel A. Requests enter through RecvMsg, which wipes the caller's buffer. Texts taken out of a
 * channel belong to the caller and are freed with delete[].
 */
#include "service/kivService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"

namespace {

using svctest::DrainReplies;

// The overrides do nothing, so whatever is in the queues was put there by the test itself.
class PlainService : public kivService {
public:
    void ProcessMsg(const char* /*text*/) override {}
    char* ProcessMsgSync(Json::Value& /*request*/) override { return nullptr; }
    int MapValue(int value) override { return value; }
};

TEST(KivServiceTest, SelectorPicksTheChannelPerThread) {
    PlainService service;
    EXPECT_EQ(service.ReplyChannel(), 0);
    ASSERT_TRUE(service.SendReplyText("a1", 2));

    service.SetReplyChannel(1);
    EXPECT_EQ(service.ReplyChannel(), 1);
    ASSERT_TRUE(service.SendReplyText("b1", 2));
    // Another thread's replies stay in channel A meanwhile.
    std::thread([&service] {
        EXPECT_EQ(service.ReplyChannel(), 0);
        EXPECT_TRUE(service.SendReplyText("a2", 2));
    }).join();
    // The selection belongs to this object only.
    PlainService other;
    EXPECT_EQ(other.ReplyChannel(), 0);

    service.SetReplyChannel(0);
    ASSERT_TRUE(service.SendReplyText("a3", 2));

    EXPECT_EQ(DrainReplies(service.ChannelA()), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(DrainReplies(service.ChannelB()), (std::vector<std::string>{"b1"}));
}

TEST(KivServiceTest, RecvMsgQueuesAndZeroesTheBufferEvenWhenFull) {
    PlainService service;
    char buffer[] = "{\"cmd\":9}";
    // Leaves out the literal's NUL, so the popped text must have been given its own terminator.
    const std::uint32_t length = sizeof buffer - 1;
    EXPECT_EQ(service.RecvMsg(buffer, length), 0);
    EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));
    char* text = nullptr;
    ASSERT_TRUE(service.ChannelA().PopRequest(&text));
    EXPECT_STREQ(text, "{\"cmd\":9}");
    delete[] text;

    // The earlier request has been popped, so every slot is free and each push must succeed.
    for (std::uint32_t i = 0; i < MessageChannel::kRingSlots; ++i) {
        ASSERT_TRUE(service.ChannelA().PushRequest("x", 1));
    }
    char full[] = "lost";
    // The return value is 0 here as well, just as for a message that was queued.
    EXPECT_EQ(service.RecvMsg(full, 4), 0);
    EXPECT_EQ(std::string(full, 4), std::string(4, '\0'));
}

TEST(KivServiceTest, SendMsgHandsOutChannelAReplies) {
    PlainService service;
    char* text = nullptr;
    // With nothing queued the call reports false instead of waiting.
    EXPECT_FALSE(service.SendMsg(&text));
    ASSERT_TRUE(service.SendReplyText("r", 1));
    ASSERT_TRUE(service.SendMsg(&text));
    EXPECT_STREQ(text, "r");
    delete[] text;
}

}  // namespace
