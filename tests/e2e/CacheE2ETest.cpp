// The cache calls of the private manager through the shared library: their
// result codes before and after initialisation, the rows they store,
// replace, find and delete, and queries bounded by the caller's capacity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "E2EHost.h"

namespace e2e {
namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

class CacheE2ETest : public E2ETest {
protected:
    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
};

// The call is stored, not made, so ExpectResults decides when it runs. The name is what a failure
// message shows.
struct CallCase {
    const char* name;
    std::function<int()> call;
    int expected;
};

// Runs the cases in the order listed, which matters where one changes the state that a later one
// sees. EXPECT lets the rest run after a failure. The lambdas refer to the test's local variables,
// so the list must be used while those are alive.
void ExpectResults(const std::vector<CallCase>& cases) {
    for (const CallCase& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
}

// A query whose pointer check fails must leave count as the caller set it.
constexpr int kUntouched = 77;

// Fixes which check wins when several apply. A null pointer gives kInvalidArgument even before
// initialisation, whereas an empty key or a list of no rows gives kNotInitialised, because those
// are looked at later. After initialisation the same empty key gives kInvalidArgument and the
// empty list kFailed.
TEST_F(CacheE2ETest, BeforeInitialisationEveryCallIsRefused) {
    const QelConfigCache row = MakeRow("key", "value");
    QelConfigCache out[2];
    int count = kUntouched;
    ExpectResults({
        {"single add", [&] { return cache.SingleAddConfigCache(row); }, kNotInitialised},
        {"batch add", [&] { return cache.BatchAddConfigCache(&row, 1); }, kNotInitialised},
        {"batch add of none", [&] { return cache.BatchAddConfigCache(&row, 0); }, kNotInitialised},
        {"batch add, null list", [&] { return cache.BatchAddConfigCache(nullptr, 1); }, kInvalidArgument},
        {"delete by key", [&] { return cache.DeleteConfigCacheByKey("key"); }, kNotInitialised},
        {"delete by empty key", [&] { return cache.DeleteConfigCacheByKey(""); }, kNotInitialised},
        {"delete all", [&] { return cache.DeleteConfigCacheByAll(); }, kNotInitialised},
        {"query by key, null out", [&] { return cache.QueryConfigCacheByKey("key", nullptr, &count); },
         kInvalidArgument},
        {"query by key, null count", [&] { return cache.QueryConfigCacheByKey("key", out, nullptr); },
         kInvalidArgument},
        {"query all, null out", [&] { return cache.QueryConfigCacheByAll(nullptr, &count); }, kInvalidArgument},
        {"query all, null count", [&] { return cache.QueryConfigCacheByAll(out, nullptr); }, kInvalidArgument},
    });
    // The queries with a null out were given a valid &count, and it must still be 77. A refusal
    // with both pointers valid is different: it sets count to 0, as the loop below checks.
    EXPECT_EQ(count, kUntouched);

    for (const char* key : {"key", ""}) {
        const QueryResult byKey = QueryByKey(key, 2);
        EXPECT_EQ(byKey.result, kNotInitialised) << "\"" << key << "\"";
        EXPECT_EQ(byKey.count, 0) << "\"" << key << "\"";
    }
    const QueryResult all = QueryAll(2);
    EXPECT_EQ(all.result, kNotInitialised);
    EXPECT_EQ(all.count, 0);

    char guid[65] = "previous";
    // The length is both input and output: it goes in as 65, the size of the buffer, and comes
    // back as 0 because there is no guid yet. The old content of the buffer is not checked.
    int length = sizeof guid;
    CommonUtil::getInst().GetDeviceGuid(guid, length);
    EXPECT_EQ(length, 0);

    // Nothing of the above reached the disk, and initialisation still works.
    EXPECT_TRUE(qeltest::ListDir(DbDir()).empty());
    ASSERT_EQ(Init(), kOk);
    // A query that finds no rows answers kFailed, not kOk with a count of 0. Here this also shows
    // that the refused adds weren't kept back and stored by the initialisation.
    EXPECT_EQ(QueryAll(2).result, kFailed);
}

TEST_F(CacheE2ETest, ArgumentChecksAfterInitialisation) {
    ASSERT_EQ(Init(), kOk);
    const QelConfigCache row = MakeRow("present", "value");
    // This row is there to be damaged: the refused calls that follow include deletes and adds, and
    // the test ends by checking that it is still the only one.
    ASSERT_EQ(cache.SingleAddConfigCache(row), kOk);

    QelConfigCache out[2];
    int count = kUntouched;
    // The null list is passed with a count of 0, so the pointer check must come before the count.
    // Deleting an absent key is a success, although querying one fails.
    ExpectResults({
        {"batch add, null list", [&] { return cache.BatchAddConfigCache(nullptr, 0); }, kInvalidArgument},
        {"batch add of none", [&] { return cache.BatchAddConfigCache(&row, 0); }, kFailed},
        {"delete by empty key", [&] { return cache.DeleteConfigCacheByKey(""); }, kInvalidArgument},
        {"delete by absent key", [&] { return cache.DeleteConfigCacheByKey("absent"); }, kOk},
        {"query by key, null out", [&] { return cache.QueryConfigCacheByKey("present", nullptr, &count); },
         kInvalidArgument},
        {"query by key, null count", [&] { return cache.QueryConfigCacheByKey("present", out, nullptr); },
         kInvalidArgument},
        {"query all, null out", [&] { return cache.QueryConfigCacheByAll(nullptr, &count); }, kInvalidArgument},
        {"query all, null count", [&] { return cache.QueryConfigCacheByAll(out, nullptr); }, kInvalidArgument},
    });
    EXPECT_EQ(count, kUntouched);

    // An empty key and an absent key both give a count of 0. Only the result tells the caller
    // whether the question was wrong or the row is missing.
    const QueryResult emptyKey = QueryByKey("", 2);
    EXPECT_EQ(emptyKey.result, kInvalidArgument);
    EXPECT_EQ(emptyKey.count, 0);
    const QueryResult absent = QueryByKey("absent", 2);
    EXPECT_EQ(absent.result, kFailed);
    EXPECT_EQ(absent.count, 0);

    // None of the refused calls changed the stored row.
    const QueryResult all = QueryAll(2);
    ASSERT_EQ(all.result, kOk);
    ASSERT_EQ(all.count, 1);
    EXPECT_EQ(all.rows[0].key, "present");
    EXPECT_EQ(all.rows[0].value, "value");
}

TEST_F(CacheE2ETest, RowsAreStoredReplacedFoundAndDeleted) {
    ASSERT_EQ(Init(), kOk);

    ASSERT_EQ(cache.SingleAddConfigCache(MakeRow("single", "first")), kOk);
    ASSERT_EQ(cache.SingleAddConfigCache(MakeRow("single", "second")), kOk);
    // The key "a" appears twice in one batch and the later value must win, just as the second
    // single add replaces the first. Five rows are handed over in all, and three remain: single, a
    // and b.
    const std::vector<QelConfigCache> batch = {MakeRow("a", "1"), MakeRow("b", "2"), MakeRow("a", "3")};
    ASSERT_EQ(cache.BatchAddConfigCache(batch.data(), static_cast<int>(batch.size())), kOk);

    struct Expected {
        const char* key;
        const char* value;
    };
    for (const Expected& e : {Expected{"single", "second"}, Expected{"a", "3"}, Expected{"b", "2"}}) {
        const QueryResult found = QueryByKey(e.key);
        // ASSERT is needed for the result and the count, because rows[0] is read next and must
        // exist.
        ASSERT_EQ(found.result, kOk) << e.key;
        ASSERT_EQ(found.count, 1) << e.key;
        EXPECT_EQ(found.rows[0].key, e.key);
        EXPECT_EQ(found.rows[0].value, e.value);
        EXPECT_GT(found.rows[0].autoId, 0) << e.key;
    }
    EXPECT_EQ(QueryAll(10).count, 3);

    EXPECT_EQ(cache.DeleteConfigCacheByKey("a"), kOk);
    const QueryResult deleted = QueryByKey("a");
    EXPECT_EQ(deleted.result, kFailed);
    EXPECT_EQ(deleted.count, 0);
    EXPECT_EQ(QueryAll(10).count, 2);

    EXPECT_EQ(cache.DeleteConfigCacheByAll(), kOk);
    const QueryResult none = QueryAll(10);
    EXPECT_EQ(none.result, kFailed);
    EXPECT_EQ(none.count, 0);
    // The cache is already empty here. Deleting nothing is still kOk, so a host may repeat the
    // call.
    EXPECT_EQ(cache.DeleteConfigCacheByAll(), kOk);
}

TEST_F(CacheE2ETest, QueriesAreBoundedByTheCapacity) {
    ASSERT_EQ(Init(), kOk);
    std::vector<QelConfigCache> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(MakeRow("key-" + std::to_string(i), "value-" + std::to_string(i)));
    }
    ASSERT_EQ(cache.BatchAddConfigCache(rows.data(), static_cast<int>(rows.size())), kOk);

    // A capacity of 8 for 5 rows makes the count of 5 the number of rows stored and not the limit.
    // This full answer is the reference for the smaller ones.
    const QueryResult full = QueryAll(8);
    ASSERT_EQ(full.result, kOk);
    ASSERT_EQ(full.count, 5);

    // Each bounded answer must be the beginning of the full one, in the same order: capacity 2
    // gives its first two rows. A capacity of 0 gives kOk with a count of 0 as long as rows exist,
    // unlike the kFailed of an empty cache. A capacity of 5 is the exact fit.
    for (const int capacity : {0, 1, 2, 5}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const QueryResult bounded = QueryAll(capacity);
        EXPECT_EQ(bounded.result, kOk);
        ASSERT_EQ(bounded.count, capacity);
        for (int i = 0; i < capacity; ++i) {
            EXPECT_EQ(bounded.rows[i].autoId, full.rows[i].autoId);
            EXPECT_EQ(bounded.rows[i].key, full.rows[i].key);
            EXPECT_EQ(bounded.rows[i].value, full.rows[i].value);
        }
    }

    // A by-key query never finds more than the one row of its key.
    const QueryResult byKey = QueryByKey("key-3", 4);
    EXPECT_EQ(byKey.result, kOk);
    ASSERT_EQ(byKey.count, 1);
    EXPECT_EQ(byKey.rows[0].value, "value-3");
}

}  // namespace
}  // namespace e2e
