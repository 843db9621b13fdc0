// The recording stand-ins of tracking, conference control and ping
// initialisation: what each call leaves in the shared record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "callrecord/callrecord.h"
#include "confctrl/confctrl.h"
#include "pingnet/pingnet.h"
#include "track/track.h"

namespace {

using Texts = std::vector<std::string>;

// The tests that read the record turn recording on; it is off by default.
class RecordingStandInsTest : public ::testing::Test {
protected:
    void SetUp() override { kiv::TestSetRecording(true); }
};

// Uses plain TEST instead of the fixture, whose SetUp would turn recording on. Set results and
// recording are independent: Track_AddUserTrack answers 7 while nothing is kept.
TEST(RecordingStandInsOffTest, ByDefaultNothingIsKeptAndSetResultsStillAnswer) {
    const std::string args(2048, 'a');
    const TrackEventContext event{"e", "a1", "a2", "a3", args.c_str()};
    const TrackUploadInfo upload{"acc", "tok", "srv", 1, "ca", 1, 2, "proxy", "pacc", "ppwd"};
    const char logDir[] = "/var/log/app";
    const KivPingInitParam ping{2, 5120, 1, logDir};
    kiv::TestSetCallResult("Track_AddUserTrack", 7);
    // If they were kept, a thousand calls with 2048 bytes of arguments each would hold about 2 MB,
    // so a byte count of 0 leaves no doubt.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(Track_AddUserTrack(&event), 7);
    }
    EXPECT_EQ(Track_ConfigUploadParam(&upload), 0);
    EXPECT_EQ(kiv_confctrl_set_terminal_public_param(nullptr), 0);
    EXPECT_EQ(kiv_ping_init(&ping), 0);
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
    EXPECT_EQ(kiv::TestRecordedBytes(), 0u);

    // Turned on, calls are kept; turned off again, they are forgotten.
    kiv::TestSetRecording(true);
    EXPECT_EQ(Track_AddUserTrack(&event), 7);
    EXPECT_EQ(kiv::TestRecordedCalls().size(), 1u);
    // A lower bound only: the long text must be counted, and the other texts of the call may add
    // to it.
    EXPECT_GE(kiv::TestRecordedBytes(), args.size());
    kiv::TestSetRecording(false);
    EXPECT_EQ(Track_StartEvent("e"), 0);
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
    EXPECT_EQ(kiv::TestRecordedBytes(), 0u);
}

// Calls to three different libraries must land in one list in call order. The event holds a
// pointer into user, which is reassigned after the calls, so the record passes only if it copied
// the characters.
TEST_F(RecordingStandInsTest, CallsShareOneSequenceAndKeepDeepCopies) {
    std::string user = "user-event";
    const TrackEventContext event{user.c_str(), "a1", "a2", "a3", "rest"};
    // Zeroed, so the two fields that are not set are recorded as empty strings between the uuid
    // and the address.
    TerminalPublicSdkParam sdk{};
    std::strcpy(sdk.uuid, "uuid-1");
    std::strcpy(sdk.sbcIp, "10.0.0.1");
    const char logDir[] = "/var/log/app";
    const KivPingInitParam ping{2, 5120, 1, logDir};

    EXPECT_EQ(Track_FinishEvent("idx", &event), 0);
    EXPECT_EQ(kiv_confctrl_set_terminal_public_sdk_param(&sdk), 0);
    EXPECT_EQ(kiv_ping_init(&ping), 0);
    EXPECT_EQ(Track_StartEvent(nullptr), 0);
    user.assign("changed after the call");

    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
    ASSERT_EQ(calls.size(), 4u);
    // Compares neighbours and leaves the first number open, so the test does not depend on where
    // the sequence starts.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].sequence, calls[i - 1].sequence + 1);
    }
    EXPECT_EQ(calls[0].function, "Track_FinishEvent");
    EXPECT_EQ(calls[0].texts, (Texts{"idx", "user-event", "a1", "a2", "a3", "rest"}));
    EXPECT_EQ(calls[1].texts, (Texts{"uuid-1", "", "", "10.0.0.1"}));
    EXPECT_EQ(calls[2].numbers, (std::vector<long long>{2, 5120, 1}));
    EXPECT_EQ(calls[2].texts, (Texts{"/var/log/app"}));
    // A null text still takes its place in the list and is marked in textIsNull, which keeps it
    // apart from an empty string.
    ASSERT_EQ(calls[3].texts.size(), 1u);
    EXPECT_TRUE(calls[3].textIsNull[0]);
}

// Texts and numbers go into separate lists, each in field order: 4464 stands between "srv" and
// "ca" in the struct, but becomes the first entry of numbers.
TEST_F(RecordingStandInsTest, UploadRecordKeepsFieldOrderAndNumbers) {
    const TrackUploadInfo info{"acc", "tok", "srv", 4464, "ca", 1, 8080, "proxy", "pacc", "ppwd"};
    Track_ConfigUploadParam(&info);
    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls("Track_ConfigUploadParam");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (Texts{"acc", "tok", "srv", "ca", "proxy", "pacc", "ppwd"}));
    EXPECT_EQ(calls[0].numbers, (std::vector<long long>{4464, 1, 8080}));
}

TEST_F(RecordingStandInsTest, UnterminatedFieldIsReadOnlyToItsEnd) {
    TerminalPublicParam param{};
    // Fills the whole array so that no terminator is left in it. The record must stop after 16
    // characters instead of running on into the bytes that follow.
    std::memset(param.version, 'v', sizeof param.version);  // no NUL
    std::strcpy(param.deviceId, "device");
    kiv_confctrl_set_terminal_public_param(&param);
    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].texts.size(), 13u);
    EXPECT_EQ(calls[0].texts[0], std::string(16, 'v'));
    EXPECT_EQ(calls[0].texts[1], "device");
}

// A result is set per function name, so Track_UploadUserTrack still answers 0. Resetting drops the
// recorded calls and the set results together, after which InitUnifiedTrack answers 0 again.
TEST_F(RecordingStandInsTest, SetResultsAnswerUntilReset) {
    kiv::TestSetCallResult("InitUnifiedTrack", 7);
    kiv::TestSetCallResult("kiv_confctrl_set_terminal_public_param", -3);
    EXPECT_EQ(InitUnifiedTrack(2, 5120, 2, "/d", "/d"), 7);
    EXPECT_EQ(kiv_confctrl_set_terminal_public_param(nullptr), -3);
    EXPECT_EQ(Track_UploadUserTrack(), 0);
    kiv::TestResetRecord();
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
    EXPECT_EQ(InitUnifiedTrack(2, 5120, 2, "/d", "/d"), 0);
}

TEST_F(RecordingStandInsTest, ConcurrentCallsGetDistinctSequenceNumbers) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) {
                Track_StartEvent("e");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kCalls));
    // With 8 * 200 = 1600 calls, steps of exactly 1 prove that no number is repeated or skipped,
    // and that the list comes back in sequence order although the threads interleave.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].sequence, calls[i - 1].sequence + 1);
    }
}

}  // namespace
