// Many host threads sending at once while one host thread collects the
// replies: every request gets exactly one reply, none is lost or doubled.
// The inbound and outbound rings hold 2048 texts each and a full ring drops
// a text silently, so every sender keeps at most kWindow requests without a
// collected reply; with kThreads * kWindow below 2048, neither ring can
// fill, and the outcome does not depend on timing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceE2EHost.h"

namespace e2e {
namespace {

constexpr unsigned kWindow = 128;
constexpr auto kLoadDeadline = std::chrono::seconds(100);

enum class Route { kQueued, kDirect };

// How many replies each sender has had collected, and whether the run gave
// up. Guarded by `mutex`; `changed` is notified after every collected batch.
struct Progress {
    explicit Progress(std::size_t senders) : answered(senders, 0) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<unsigned> answered;
    bool abandoned = false;
};

class ServiceLoadE2ETest : public ServiceE2ETest {
protected:
    void SetUp() override {
        ServiceE2ETest::SetUp();
        ASSERT_EQ(api().ServiceStartup(), 0);
    }

    // Runs one sender per entry of `paths`, each with `perSender` requests
    // of command 9 whose "sno" is 1 + sender * perSender + i, and collects
    // the replies on this thread. Returns how often each "sno" was answered.
    std::vector<unsigned> Run(const std::vector<Route>& paths, unsigned perSender) {
        const std::size_t senders = paths.size();
        const unsigned total = static_cast<unsigned>(senders) * perSender;
        Progress progress(senders);
        std::vector<std::thread> threads;
        for (std::size_t s = 0; s < senders; ++s) {
            threads.emplace_back([this, &progress, s, perSender, route = paths[s]] {
                Sender(progress, s, perSender, route);
            });
        }

        std::vector<unsigned> answers(total, 0);
        unsigned collected = 0;
        unsigned foreign = 0;
        const bool done = qeltest::WaitUntil(
            [&] {
                std::vector<unsigned> batch(senders, 0);
                for (const std::string& text : TakeReplies()) {
                    const Json::Value reply = ParseReply(text);
                    const unsigned sno = reply["sno"].asUInt();
                    if (sno < 1 || sno > total || reply["rsp"].asUInt() != 9 || reply["result"].asInt() != 0) {
                        ++foreign;
                        continue;
                    }
                    ++answers[sno - 1];
                    ++batch[(sno - 1) / perSender];
                    ++collected;
                }
                {
                    std::lock_guard<std::mutex> lock(progress.mutex);
                    for (std::size_t s = 0; s < senders; ++s) {
                        progress.answered[s] += batch[s];
                    }
                }
                progress.changed.notify_all();
                return collected >= total;
            },
            kLoadDeadline);
        if (!done) {
            std::lock_guard<std::mutex> lock(progress.mutex);
            progress.abandoned = true;
        }
        progress.changed.notify_all();
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_TRUE(done) << collected << " of " << total << " replies collected";
        EXPECT_EQ(foreign, 0u);

        // Nothing more is on its way: a later marker is the next reply.
        bool seen = false;
        EXPECT_TRUE(RepliesBeforeMarker(total + 1, &seen).empty());
        EXPECT_TRUE(seen);
        return answers;
    }

private:
    void Sender(Progress& progress, std::size_t sender, unsigned count, Route route) const {
        for (unsigned i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> lock(progress.mutex);
                progress.changed.wait(lock, [&] { return progress.abandoned || i - progress.answered[sender] < kWindow; });
                if (progress.abandoned) {
                    return;
                }
            }
            const unsigned sno = 1 + static_cast<unsigned>(sender) * count + i;
            const std::string request = R"({"cmd":9,"sno":)" + std::to_string(sno) + "}";
            if (route == Route::kQueued) {
                Send(request);
            } else {
                api().ProcessRecvMsg(request.c_str());
            }
        }
    }
};

void ExpectEachAnsweredOnce(const std::vector<unsigned>& answers) {
    unsigned wrong = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i] != 1 && wrong++ < 10) {
            ADD_FAILURE() << "sno " << i + 1 << " answered " << answers[i] << " times";
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(ServiceLoadE2ETest, EightSendersOfTenThousandRequestsGetOneReplyEach) {
    static_assert(8 * kWindow < 2048, "the senders could fill a ring");
    ExpectEachAnsweredOnce(Run(std::vector<Route>(8, Route::kQueued), 10000));
}

TEST_F(ServiceLoadE2ETest, RequestsHandledOnHostThreadsAndByTheWorkerAtOnce) {
    const std::vector<Route> paths = {Route::kQueued, Route::kDirect, Route::kQueued, Route::kDirect,
                                     Route::kQueued, Route::kDirect, Route::kQueued, Route::kDirect};
    ExpectEachAnsweredOnce(Run(paths, 2000));
}

}  // namespace
}  // namespace e2e
