// Many host threads using the cache at the same moment: the library runs
// their jobs one at a time, and each caller must get its own job's answer
// (a success, a refusal, a row of its own) and no row may be lost.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "E2EHost.h"

namespace e2e {
namespace {

using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr int kThreads = 16;
constexpr int kKeys = 8;

// The thread number is part of each key, so no two threads share a row and each can foresee its
// own answers whatever the others do. The dash after the number keeps thread 1 apart from thread
// 11.
std::string SingleKey(int thread, int i) { return "t" + std::to_string(thread) + "-single-" + std::to_string(i); }
std::string BatchKey(int thread, int i) { return "t" + std::to_string(thread) + "-batch-" + std::to_string(i); }
// The value follows from the key, so a row handed to the wrong caller is noticed without any
// shared table.
std::string ValueOf(const std::string& key) { return "value of " + key; }

// One thread's work on its own keys. Every unexpected answer is kept as a
// text, for the test thread to report.
std::vector<std::string> HostThread(int thread, std::shared_future<void> start) {
    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
    std::vector<std::string> failures;
    auto expect = [&failures](bool ok, const std::string& what) {
        if (!ok) {
            failures.push_back(what);
        }
    };
    auto expectRow = [&](const std::string& key) {
        const QueryResult found = QueryByKey(key, 2);
        // The count is checked before rows[0] is read, and && stops there if no row came back. Two
        // rows are asked for, so a second one would be seen.
        expect(found.result == kOk && found.count == 1 && found.rows[0].key == key &&
                   found.rows[0].value == ValueOf(key),
               "query " + key + ": " + std::to_string(found.result) + "/" + std::to_string(found.count));
    };

    // Holds each thread until the test releases them together, so that their calls overlap.
    start.wait();
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = SingleKey(thread, i);
        expect(cache.SingleAddConfigCache(MakeRow(key, ValueOf(key))) == kOk, "add " + key);
        expectRow(key);
        // A refusal is mixed in among the successes, so an answer that went to the wrong caller
        // shows up as a wrong code.
        expect(cache.DeleteConfigCacheByKey("") == kInvalidArgument, "delete by empty key");
    }
    std::vector<QelConfigCache> batch;
    for (int i = 0; i < kKeys; ++i) {
        batch.push_back(MakeRow(BatchKey(thread, i), ValueOf(BatchKey(thread, i))));
    }
    expect(cache.BatchAddConfigCache(batch.data(), kKeys) == kOk, "batch add");
    expect(cache.BatchAddConfigCache(nullptr, kKeys) == kInvalidArgument, "batch add of a null list");
    // Deletes the odd keys 1, 3, 5 and 7. The expected table in the test relies on the even ones
    // staying.
    for (int i = 1; i < kKeys; i += 2) {
        const std::string key = SingleKey(thread, i);
        expect(cache.DeleteConfigCacheByKey(key) == kOk, "delete " + key);
        const QueryResult gone = QueryByKey(key, 2);
        expect(gone.result == kFailed && gone.count == 0, "query of deleted " + key);
    }
    for (int i = 0; i < kKeys; ++i) {
        expectRow(BatchKey(thread, i));
    }
    return failures;
}

class ConcurrentE2ETest : public E2ETest {};

TEST_F(ConcurrentE2ETest, EachThreadGetsItsOwnResultsAndNoRowIsLost) {
    ASSERT_EQ(Init(), kOk);

    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::vector<std::string>>> results;
    for (int t = 0; t < kThreads; ++t) {
        // The async policy makes each job start on a thread of its own. A deferred job would run
        // only at get(), one after the other, with nothing concurrent about it.
        results.push_back(std::async(std::launch::async, HostThread, t, start));
    }
    go.set_value();
    for (int t = 0; t < kThreads; ++t) {
        // get() waits for the thread to finish, so the stored rows are read only after all the
        // work is done.
        for (const std::string& failure : results[t].get()) {
            ADD_FAILURE() << "thread " << t << ": " << failure;
        }
    }

    std::map<std::string, std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            if (i % 2 == 0) {
                expected[SingleKey(t, i)] = ValueOf(SingleKey(t, i));
            }
            expected[BatchKey(t, i)] = ValueOf(BatchKey(t, i));
        }
    }
    // Each thread leaves 4 single and 8 batch rows, so 16 threads leave 192. The 10 spare places
    // let surplus rows appear in the answer instead of being cut off.
    const QueryResult all = QueryAll(static_cast<int>(expected.size()) + 10);
    ASSERT_EQ(all.result, kOk);
    std::map<std::string, std::string> stored;
    for (const QelConfigCache& row : all.rows) {
        stored[row.key] = row.value;
    }
    EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace e2e
