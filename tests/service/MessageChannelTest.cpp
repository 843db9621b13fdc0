#include "service/MessageChannel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_adapter/os_adapter.h"

namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 400;

std::string Text(int producer, int index) { return std::to_string(producer) + ":" + std::to_string(index); }

// Producers push requests and replies while one consumer takes both; every
// text arrives once, each producer's in its own order.
void ExpectSafeUnderConcurrentUse(MessageChannel& channel) {
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&channel, start, p] {
            start.wait();
            for (int i = 0; i < kPerProducer; ++i) {
                const std::string text = Text(p, i);
                const auto length = static_cast<std::uint32_t>(text.size());
                // Retried while the consumer makes room.
                while (!channel.PushRequest(text.data(), length)) {
                    std::this_thread::yield();
                }
                while (!channel.PushReply(text.data(), length)) {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<int> nextRequest(kProducers, 0);
    std::vector<int> nextReply(kProducers, 0);
    int taken = 0;
    std::thread consumer([&] {
        start.wait();
        while (taken < 2 * kProducers * kPerProducer) {
            char* text = nullptr;
            for (int ring = 0; ring < 2; ++ring) {
                const bool got = ring == 0 ? channel.PopRequest(&text) : channel.PopReply(&text);
                if (!got) {
                    continue;
                }
                std::unique_ptr<char[]> owned(text);
                const std::string value = owned.get();
                const int producer = std::stoi(value);
                std::vector<int>& next = ring == 0 ? nextRequest : nextReply;
                EXPECT_EQ(value, Text(producer, next[producer]));
                ++next[producer];
                ++taken;
            }
        }
    });
    go.set_value();
    for (std::thread& producer : producers) {
        producer.join();
    }
    consumer.join();
    EXPECT_EQ(nextRequest, std::vector<int>(kProducers, kPerProducer));
    EXPECT_EQ(nextReply, std::vector<int>(kProducers, kPerProducer));
    EXPECT_EQ(channel.ReplyCount(), 0u);
}

TEST(MessageChannelTest, RingsStaySoundUnderConcurrentUse) {
    MessageChannel channel;
    EXPECT_TRUE(channel.HasPlatformMutex());
    ExpectSafeUnderConcurrentUse(channel);
}

TEST(MessageChannelTest, WithoutPlatformMutexTheStandInGuardsTheRings) {
    QMOS_TestFailAllocations(0, 1);
    MessageChannel channel;
    QMOS_TestFailAllocations(0, 0);
    EXPECT_FALSE(channel.HasPlatformMutex());
    ExpectSafeUnderConcurrentUse(channel);
}

TEST(MessageChannelTest, RequestsAndRepliesUseSeparateRings) {
    MessageChannel channel;
    ASSERT_TRUE(channel.PushRequest("req", 3));
    char* text = nullptr;
    EXPECT_FALSE(channel.PopReply(&text));
    EXPECT_EQ(channel.ReplyCount(), 0u);
    ASSERT_TRUE(channel.PopRequest(&text));
    std::unique_ptr<char[]> owned(text);
    EXPECT_STREQ(text, "req");
}

}  // namespace
