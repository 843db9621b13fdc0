/*
 * Checks the configuration cache calls of the CommonUtilPrivateManager singleton by their results
 * and by the lines they leave in the main log. Tests that need stored rows call Init first, which
 * puts logs and database in the directory of the TempDirTest base. Results are compared as plain
 * numbers: 0 for success, 1 when no row was changed or found, 10000 for refused arguments and
 * 10001 before initialisation. The last test drives the same singleton from several threads
 * released together.
 */
#include "CommonUtilPrivateManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtil.h"
#include "QelUtilRecords.h"
#include "support/HostRecords.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

QelConfigCache Row(const std::string& key, const std::string& value) {
    QelConfigCache row;
    row.key = key;
    row.value = value;
    return row;
}

// Index of the first main log line containing `part` at or after `from`;
// -1 when there is none.
int FindLine(const std::vector<std::string>& lines, const std::string& part, int from = 0) {
    // The size is cast to int so that the index, which must be signed to return -1, meets a signed
    // bound.
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

class CommonUtilPrivateManagerTest : public qeltest::TempDirTest {
protected:
    // Kept out of SetUp because some tests need the uninitialised state. ASSERT_EQ requires a void
    // function, and a failure leaves only Init: the calling test is marked failed but goes on.
    void Init() {
        ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(qeltest::MakeInitParam(Dir(), Dir(), 1024), nullptr), 0);
    }

    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
};

// The answer must be 10000 even without initialisation, where valid arguments would give 10001, so
// the pointer check has to come first.
TEST_F(CommonUtilPrivateManagerTest, NullPointersAreRefusedBeforeAnyJob) {
    QelConfigCache rows[2];
    struct Case {
        const char* name;
        const char* startLine;
        std::function<int(int*)> call;  // gets the count to pass
    };
    // A null list is refused with length 0 as well as with 3. A valid list of length 0 gets past
    // this check and gives 1 instead, as the add and delete test shows.
    const std::vector<Case> cases = {
        {"BatchAddConfigCache", "} start, listLength = 0", [&](int*) { return cache.BatchAddConfigCache(nullptr, 0); }},
        {"BatchAddConfigCache", "} start, listLength = 3", [&](int*) { return cache.BatchAddConfigCache(nullptr, 3); }},
        {"QueryConfigCacheByKey", "} start, key = k",
         [&](int* count) { return cache.QueryConfigCacheByKey("k", nullptr, count); }},
        {"QueryConfigCacheByKey", "} start, key = k",
         [&](int*) { return cache.QueryConfigCacheByKey("k", rows, nullptr); }},
        {"QueryConfigCacheByAll", "} start.", [&](int* count) { return cache.QueryConfigCacheByAll(nullptr, count); }},
        {"QueryConfigCacheByAll", "} start.", [&](int*) { return cache.QueryConfigCacheByAll(rows, nullptr); }},
    };
    // The uninitialised pass has to run first, since the second pass initialises the same
    // singleton.
    for (bool inited : {false, true}) {
        if (inited) {
            Init();
        }
        for (const Case& c : cases) {
            const std::size_t linesBefore = qeltest::MainLogLines().size();
            // Starting at 5 shows that a refused call leaves the count alone; the not-initialised
            // answer would have set it to 0.
            int count = 5;
            EXPECT_EQ(c.call(&count), 10000) << c.name;
            EXPECT_EQ(count, 5) << c.name;
            // Log statements of the call (a new file starts with a header).
            // No job: the database layer, which logs every call, wrote nothing.
            std::vector<std::string> lines;
            const std::vector<std::string> all = qeltest::MainLogLines();
            for (std::size_t i = linesBefore; i < all.size(); ++i) {
                if (all[i].find("{commonutil::") != std::string::npos) {
                    lines.push_back(all[i]);
                }
            }
            // The trailing bracket ends the method name, so a longer name with the same beginning
            // cannot match.
            const std::string tag = std::string("{commonutil::CommonUtilPrivateManager::") + c.name + "[";
            // Fatal on a mismatch, because the checks below index both lines.
            ASSERT_EQ(lines.size(), 2u) << c.name;
            EXPECT_NE(lines[0].find(tag), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.startLine), std::string::npos) << lines[0];
            EXPECT_NE(lines[1].find(tag), std::string::npos) << lines[1];
            EXPECT_NE(lines[1].find("} ptr is empty."), std::string::npos) << lines[1];
        }
    }
}

TEST_F(CommonUtilPrivateManagerTest, BeforeInitEveryCallAnswersNotInitialised) {
    const QelConfigCache row = Row("k", "v");
    QelConfigCache out[2];
    // Both counts start at 2, so the zeros checked at the end must have been written by the calls.
    int byKey = 2;
    int all = 2;
    EXPECT_EQ(cache.SingleAddConfigCache(row), 10001);
    EXPECT_EQ(cache.BatchAddConfigCache(&row, 1), 10001);
    EXPECT_EQ(cache.DeleteConfigCacheByKey("k"), 10001);
    EXPECT_EQ(cache.DeleteConfigCacheByAll(), 10001);
    EXPECT_EQ(cache.QueryConfigCacheByKey("k", out, &byKey), 10001);
    EXPECT_EQ(cache.QueryConfigCacheByAll(out, &all), 10001);
    EXPECT_EQ(byKey, 0);
    EXPECT_EQ(all, 0);
}

TEST_F(CommonUtilPrivateManagerTest, RowsAreAddedQueriedAndDeleted) {
    Init();
    ASSERT_EQ(cache.SingleAddConfigCache(Row("alpha", "secret-value-1")), 0);
    const QelConfigCache batch[] = {Row("beta", "secret-value-2"), Row("gamma", "secret-value-3")};
    ASSERT_EQ(cache.BatchAddConfigCache(batch, 2), 0);
    EXPECT_EQ(cache.BatchAddConfigCache(batch, 0), 1) << "no row changed";

    QelConfigCache one;
    // The count goes in as the room in the array and comes back as the rows found, so it is set
    // again before each query.
    int count = 1;
    EXPECT_EQ(cache.QueryConfigCacheByKey("beta", &one, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_GT(one.autoId, 0);
    EXPECT_EQ(one.key, "beta");
    EXPECT_EQ(one.value, "secret-value-2");

    count = 1;
    EXPECT_EQ(cache.QueryConfigCacheByKey("missing", &one, &count), 1);
    EXPECT_EQ(count, 0);

    // Room for 8 with 3 rows stored: the count that comes back is the number of rows and not the
    // capacity.
    QelConfigCache rows[8];
    count = 8;
    EXPECT_EQ(cache.QueryConfigCacheByAll(rows, &count), 0);
    EXPECT_EQ(count, 3);

    EXPECT_EQ(cache.DeleteConfigCacheByKey(""), 10000) << "the database layer refuses an empty key";
    EXPECT_EQ(cache.DeleteConfigCacheByKey("alpha"), 0);
    count = 1;
    EXPECT_EQ(cache.QueryConfigCacheByKey("alpha", &one, &count), 1);
    EXPECT_EQ(cache.DeleteConfigCacheByAll(), 0);
    count = 8;
    EXPECT_EQ(cache.QueryConfigCacheByAll(rows, &count), 1);
    EXPECT_EQ(count, 0);

    const std::vector<std::string> lines = qeltest::MainLogLines();
    EXPECT_NE(FindLine(lines, "{commonutil::CommonUtilPrivateManager::SingleAddConfigCache["), -1);
    EXPECT_NE(FindLine(lines, "} start, key = alpha"), -1);
    EXPECT_NE(FindLine(lines, "} start, listLength = 2"), -1);
    EXPECT_NE(FindLine(lines, "} start, key = beta"), -1);
    EXPECT_NE(FindLine(lines, "{commonutil::CommonUtilPrivateManager::DeleteConfigCacheByAll["), -1);
    EXPECT_EQ(FindLine(lines, "secret-value"), -1) << "values never reach the log";
    // The start line comes before the database layer's own lines of the call.
    const int start = FindLine(lines, "{commonutil::CommonUtilPrivateManager::QueryConfigCacheByAll[");
    ASSERT_NE(start, -1);
    // The search begins at the start line, so database lines of the earlier queries by key cannot
    // satisfy it.
    EXPECT_NE(FindLine(lines, "{commonutil::SqliteInterfaceManager::QueryConfigCache[", start), -1);
}

TEST_F(CommonUtilPrivateManagerTest, ConcurrentCallersEachGetTheirOwnResult) {
    Init();
    constexpr int kThreads = 12;
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    // The -1 matches no expected result, so a caller that stored nothing is noticed. Each thread
    // writes its own element, which needs no lock.
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is copied because the loop goes on changing it; the other locals may be
        // captured by reference since the threads are joined before they end.
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lk(m);
                ++ready;
                // Callers and the main thread wait on the same condition variable, so waking just
                // one waiter could pick another caller and leave the main thread asleep.
                cv.notify_all();
                cv.wait(lk, [&] { return go; });
            }
            const QelConfigCache row = Row("key" + std::to_string(i), "v");
            switch (i % 3) {
                case 0:
                    results[i] = cache.SingleAddConfigCache(row);
                    break;
                case 1:
                    results[i] = cache.BatchAddConfigCache(&row, 0);
                    break;
                default:
                    results[i] = cache.DeleteConfigCacheByKey("");
                    break;
            }
        });
    }
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return ready == kThreads; });
        go = true;
        cv.notify_all();
    }
    for (std::thread& t : threads) {
        t.join();
    }

    // Indexed by i % 3 like the switch: caller 3 adds a row and expects 0, caller 4 adds an empty
    // batch and expects 1, caller 5 passes an empty key and expects 10000.
    const int expected[] = {0, 1, 10000};
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], expected[i % 3]) << "caller " << i;
    }
    QelConfigCache rows[kThreads];
    int count = kThreads;
    EXPECT_EQ(cache.QueryConfigCacheByAll(rows, &count), 0);
    // Callers 0, 3, 6 and 9 each add one distinct key, so 12 / 3 = 4 rows remain.
    EXPECT_EQ(count, kThreads / 3);
}

}  // namespace
}  // namespace commonutil
