// Starting and stopping the message service through the C exports of the
// loaded library: what a host gets before the first start, after a stop
// and after a new start, and a stop that follows a start at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ServiceE2EHost.h"

namespace e2e {
namespace {

constexpr char kShutDownLine[] = "CommonUtilServiceShutDown exit";

std::string Custom(unsigned sno) { return R"({"cmd":9,"sno":)" + std::to_string(sno) + "}"; }

unsigned SnoOf(const std::string& reply) { return ParseReply(reply)["sno"].asUInt(); }

class ServiceLifecycleE2ETest : public ServiceE2ETest {};

TEST_F(ServiceLifecycleE2ETest, WithoutAServiceNothingIsQueuedAndStopIsANoOp) {
    api().RecvMsgImport(Custom(1).data(), static_cast<std::uint32_t>(Custom(1).size()));
    char sentinel = 0;
    char* out = &sentinel;
    EXPECT_FALSE(api().SendMsgExport(&out));
    EXPECT_EQ(out, &sentinel);
    api().FreeExportMsg(nullptr);
    api().ServiceShutDown();
    LoadServiceExports(true)->ServiceShutDown();
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 0);

    // The request sent before the first start is gone for good.
    ASSERT_EQ(api().ServiceStartup(), 0);
    bool seen = false;
    EXPECT_TRUE(RepliesBeforeMarker(2, &seen).empty());
    EXPECT_TRUE(seen);
}

TEST_F(ServiceLifecycleE2ETest, ProcessRecvMsgBeforeStartupAnswersAtOnceAndStartupKeepsItsReplies) {
    api().ProcessRecvMsg(Custom(1).c_str());
    api().ProcessRecvMsg(Custom(2).c_str());
    // Handled on this thread: the reply is there when the call returns.
    char* out = nullptr;
    ASSERT_TRUE(api().SendMsgExport(&out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(SnoOf(out), 1u);
    api().FreeExportMsg(out);

    // The start reuses the object that holds the second reply.
    ASSERT_EQ(api().ServiceStartup(), 0);
    out = nullptr;
    ASSERT_TRUE(api().SendMsgExport(&out));
    EXPECT_EQ(SnoOf(out), 2u);
    api().FreeExportMsg(out);
    EXPECT_EQ(ExchangeOne(Custom(3))["sno"].asUInt(), 3u);
}

TEST_F(ServiceLifecycleE2ETest, StartStopStartGivesAFreshWorkingService) {
    ASSERT_EQ(api().ServiceStartup(), 0);
    EXPECT_EQ(api().ServiceStartup(), 0);
    EXPECT_EQ(ExchangeOne(Custom(1))["sno"].asUInt(), 1u);
    // A reply left in the service when it stops.
    api().ProcessRecvMsg(Custom(2).c_str());

    api().ServiceShutDown();
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 1);
    char* out = nullptr;
    EXPECT_FALSE(api().SendMsgExport(&out));
    Send(Custom(3));  // no service: dropped

    ASSERT_EQ(api().ServiceStartup(), 0);
    bool seen = false;
    EXPECT_TRUE(RepliesBeforeMarker(4, &seen).empty());
    EXPECT_TRUE(seen);
    EXPECT_EQ(ExchangeOne(Custom(5))["sno"].asUInt(), 5u);

    api().ServiceShutDown();
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), 2);
}

TEST_F(ServiceLifecycleE2ETest, StopRightAfterStartEndsTheWorkerEveryTime) {
    constexpr int kRounds = 50;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(api().ServiceStartup(), 0) << "round " << i;
        api().ServiceShutDown();
    }
    EXPECT_EQ(qeltest::CountLogLines(kShutDownLine), kRounds);
    ASSERT_EQ(api().ServiceStartup(), 0);
    EXPECT_EQ(ExchangeOne(Custom(1))["sno"].asUInt(), 1u);
}

TEST_F(ServiceLifecycleE2ETest, TwinExportsDriveTheSameService) {
    const ServiceExports* twins = LoadServiceExports(true);
    ASSERT_NE(twins, nullptr);
    ASSERT_EQ(twins->ServiceStartup(), 0);
    EXPECT_EQ(api().ServiceStartup(), 0);

    Send(Custom(1));
    twins->RecvMsgImport(Custom(2).data(), static_cast<std::uint32_t>(Custom(2).size()));
    twins->ProcessRecvMsg(Custom(3).c_str());
    std::vector<unsigned> snos;
    ASSERT_TRUE(qeltest::WaitUntil(
        [&] {
            char* out = nullptr;
            while (twins->SendMsgExport(&out)) {
                snos.push_back(SnoOf(out));
                twins->FreeExportMsg(out);
            }
            return snos.size() >= 3;
        },
        kReplyDeadline));
    std::sort(snos.begin(), snos.end());
    EXPECT_EQ(snos, (std::vector<unsigned>{1, 2, 3}));
    twins->FreeExportMsg(nullptr);

    twins->ServiceShutDown();
    char* out = nullptr;
    EXPECT_FALSE(api().SendMsgExport(&out));
}

}  // namespace
}  // namespace e2e
