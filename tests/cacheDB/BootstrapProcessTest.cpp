// The cache database bootstrap (InitDB) with other processes on the same
// database directory, as unprivileged users and in a directory it may not
// write. Every start is a forked child that runs before this process
// touches the library; each child logs into a working directory of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "QelUtilRecords.h"
#include "cacheDB/DataModel.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/SQLiteDB.h"
#include "cacheDB/SqliteInterfaceManager.h"
#include "os_adapter/os_adapter.h"
#include "support/LockHolder.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace commonutil {
namespace {

using Rows = std::map<std::string, std::string>;

constexpr int kBatchRows = 1000;
constexpr char kHolding = 'h';
constexpr char kCommit = 'c';
// The starts beside a stuck process shrink their bound for other processes
// to a tenth; the test gives them far longer than that bound, and far less
// than a wait without a bound would take.
constexpr double kSleepScale = 0.1;
constexpr std::chrono::seconds kGenerousDeadline(20);
constexpr char kHeldLine[] = "another process holds the database";

SqliteInterfaceManager& Manager() { return SqliteInterfaceManager::getInst(); }

QelConfigCache Record(const std::string& key, const std::string& value) {
    QelConfigCache record;
    record.key = key;
    record.value = value;
    return record;
}

// Every row of the cache, key to value; empty when the query fails.
Rows StoredRows() {
    std::vector<QelConfigCache> out(4 * kBatchRows);
    int count = static_cast<int>(out.size());
    QelMatchInfo all;
    all.keyType = kKeyTypeAll;
    Rows rows;
    if (Manager().QueryConfigCache(all, out.data(), &count) == kCacheOk) {
        for (int i = 0; i < count; ++i) {
            rows[out[static_cast<std::size_t>(i)].key] = out[static_cast<std::size_t>(i)].value;
        }
    }
    return rows;
}

std::vector<QelConfigCache> Batch() {
    std::vector<QelConfigCache> rows;
    for (int i = 0; i < kBatchRows; ++i) {
        rows.push_back(Record("batch-" + std::to_string(i), "value " + std::to_string(i)));
    }
    return rows;
}

// The rows of a StartAndHoldABatch that committed.
Rows BatchAfter(const std::string& before) {
    Rows rows = {{"before", before}};
    for (const QelConfigCache& row : Batch()) {
        rows[row.key] = row.value;
    }
    return rows;
}

bool ReadByte(int fd, char expected) {
    char byte = 0;
    return read(fd, &byte, 1) == 1 && byte == expected;
}

class BootstrapProcessTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        dbDir_ = Path("db");
        qeltest::MakeDir(dbDir_);
    }

    // A working directory (and log directory) of its own for a child.
    std::string Work(const std::string& name) const {
        const std::string work = Path("work-" + name);
        qeltest::MakeDir(work);
        return work;
    }
    // InitDB in `work`, then `after`; 10 + InitDB's result when it fails.
    int Start(const std::string& work, const std::function<int()>& after) const {
        if (chdir(work.c_str()) != 0) {
            return 97;
        }
        const int result = Manager().InitDB(dbDir_, work);
        return result != kCacheOk ? 10 + result : after();
    }
    // A start in `work` that adds the row "before" (`before`), then the
    // batch inside a write transaction of its own, writes kHolding to
    // `holding` and commits once kCommit comes from `commit`.
    int StartAndHoldABatch(const std::string& work, const std::string& before, int holding, int commit) const {
        return Start(work, [&] {
            if (Manager().SingleAddConfigCache(Record("before", before)) != kCacheOk) {
                return 1;
            }
            IDataStorage* storage = DataStorageMgr::getInst()->GetDataStorage(kCacheDbName);
            storage->BeginTransaction();
            const std::vector<QelConfigCache> batch = Batch();
            if (Manager().BatchAddConfigCache(batch.data(), kBatchRows) != kCacheOk) {
                return 2;
            }
            if (write(holding, &kHolding, 1) != 1 || !ReadByte(commit, kCommit)) {
                return 3;
            }
            storage->CommitTransaction();
            return 0;
        });
    }
    // A start in a child of its own that checks the rows it finds.
    int StartAndExpectRows(const std::string& name, const Rows& expected) const {
        const std::string work = Work(name);
        return qeltest::InChildProcess([&] { return Start(work, [&] { return StoredRows() == expected ? 0 : 1; }); });
    }
    std::string DbFile(const char* name) const { return dbDir_ + "/" + name; }
    static int LogCount(const std::string& work, const std::string& part) {
        int count = 0;
        for (const std::string& line : qeltest::ReadCrLfLines(work + "/qel_util.log")) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::string dbDir_;
};

// Process A holds a write transaction (its batch of rows) while process B
// starts: B either waits for A's commit or gives up, and deletes nothing;
// A's batch commits whole and every row is there at the next start.
TEST_F(BootstrapProcessTest, StartDuringAnotherProcesssWriteTransactionKeepsEveryRow) {
    struct Case {
        const char* name;
        bool commitWhileBWaits;  // else only after B has ended
        int busyTimeoutMs;       // B's; 0 is the library's own
        int bResult;
    };
    const Case cases[] = {
        {"waits", true, 0, 0},
        {"gives up", false, 200, 10 + kCacheFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbDir_ = Path(std::string("db-") + c.name);
        qeltest::MakeDir(dbDir_);
        const std::string workA = Work(std::string("a-") + c.name);
        const std::string workB = Work(std::string("b-") + c.name);
        int toParent[2];
        int toA[2];
        ASSERT_EQ(pipe(toParent), 0);
        ASSERT_EQ(pipe(toA), 0);
        qeltest::ForkedChild a([&] { return StartAndHoldABatch(workA, "A", toParent[1], toA[0]); });
        ASSERT_TRUE(ReadByte(toParent[0], kHolding));
        qeltest::ForkedChild b([&] {
            SQLiteDB::TestSetBusyTimeoutMs(c.busyTimeoutMs);
            return Start(workB, [] { return Manager().SingleAddConfigCache(Record("from B", "B")) == kCacheOk ? 0 : 1; });
        });
        int bResult = -1;
        if (c.commitWhileBWaits) {
            // B's check has keyed its handle and is about to read the file.
            EXPECT_TRUE(qeltest::WaitUntil([&] { return LogCount(workB, "IsCanOpen, key = ") > 0; }));
            EXPECT_EQ(write(toA[1], &kCommit, 1), 1);
            bResult = b.Wait();
        } else {
            bResult = b.Wait();
            EXPECT_EQ(write(toA[1], &kCommit, 1), 1);
        }
        EXPECT_EQ(bResult, c.bResult);
        EXPECT_EQ(a.Wait(), 0) << "A's commit failed";
        for (int fd : {toParent[0], toParent[1], toA[0], toA[1]}) {
            close(fd);
        }
        EXPECT_EQ(LogCount(workB, " delete sdkcache.db success"), 0);

        Rows expected = BatchAfter("A");
        if (bResult == 0) {
            expected["from B"] = "B";
        }
        EXPECT_EQ(StartAndExpectRows(std::string("c-") + c.name, expected), 0);
    }
}

// A process that holds "sdkcache.lock" and never lets go (stopped or hung
// inside its bootstrap, say) does not hang the next start: it answers 1
// with one line that says so, and changes nothing in the directory.
TEST_F(BootstrapProcessTest, StartBesideAProcessThatNeverReleasesTheLockGivesUp) {
    ASSERT_EQ(StartAndExpectRows("first", Rows{}), 0);
    qeltest::LockHolder holder(DbFile("sdkcache.lock"));
    ASSERT_TRUE(holder.Holding());
    const std::vector<std::string> names = qeltest::ListDir(dbDir_);
    const std::string bytes = qeltest::ReadFile(DbFile("sdkcache.db"));
    const std::string work = Work("beside");
    qeltest::ForkedChild start([&] {
        QMOS_TestSetSleepScale(kSleepScale);
        return Start(work, [] { return 0; });
    });
    EXPECT_EQ(start.WaitWithin(kGenerousDeadline), 10 + kCacheFailed);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(LogCount(work, kHeldLine), 1);
    EXPECT_EQ(qeltest::ListDir(dbDir_), names);
    EXPECT_TRUE(qeltest::ReadFile(DbFile("sdkcache.db")) == bytes) << "sdkcache.db changed";
}

// A writer parked inside a write transaction (a long batch) holds the
// database, not the lock: two starts beside it, the second queued behind
// the first's lock, each answer 1 within their own bound, with the line
// that says why, and delete nothing. The writer's batch commits whole
// afterwards.
TEST_F(BootstrapProcessTest, TwoStartsBesideAStuckWriterBothGiveUpWithinTheirBound) {
    int toParent[2];
    int toWriter[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toWriter), 0);
    const std::string workWriter = Work("writer");
    qeltest::ForkedChild writer([&] { return StartAndHoldABatch(workWriter, "W", toParent[1], toWriter[0]); });
    ASSERT_TRUE(ReadByte(toParent[0], kHolding));
    const std::string bytes = qeltest::ReadFile(DbFile("sdkcache.db"));
    std::vector<std::string> works;
    std::vector<qeltest::ForkedChild> starts;
    for (const char* name : {"first", "second"}) {
        works.push_back(Work(name));
        const std::string work = works.back();
        starts.emplace_back([&, work] {
            QMOS_TestSetSleepScale(kSleepScale);
            return Start(work, [] { return 0; });
        });
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(works[i]);
        EXPECT_EQ(starts[i].WaitWithin(kGenerousDeadline), 10 + kCacheFailed);
        EXPECT_EQ(LogCount(works[i], kHeldLine), 1);
        EXPECT_EQ(LogCount(works[i], " delete sdkcache.db"), 0);
    }
    EXPECT_TRUE(qeltest::ReadFile(DbFile("sdkcache.db")) == bytes) << "sdkcache.db changed";
    EXPECT_EQ(write(toWriter[1], &kCommit, 1), 1);
    EXPECT_EQ(writer.Wait(), 0);
    for (int fd : {toParent[0], toParent[1], toWriter[0], toWriter[1]}) {
        close(fd);
    }
    EXPECT_EQ(StartAndExpectRows("after", BatchAfter("W")), 0);
}

// Two processes start together on an empty directory, again and again:
// both answer 0, and every row that either added is there afterwards.
TEST_F(BootstrapProcessTest, TwoProcessesStartingTogetherOnAnEmptyDirectoryKeepEveryRow) {
    constexpr int kRounds = 4;
    constexpr int kRowsEach = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dbDir_ = Path("db-" + std::to_string(round));
        qeltest::MakeDir(dbDir_);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<qeltest::ForkedChild> children;
        Rows expected;
        for (const std::string name : {"p", "q"}) {
            const std::string work = Work(name + std::to_string(round));
            for (int i = 0; i < kRowsEach; ++i) {
                expected[name + std::to_string(i)] = "from " + name;
            }
            children.emplace_back([&, name, work] {
                close(go[1]);
                char byte = 0;
                // The parent closing its end starts both at once.
                if (read(go[0], &byte, 1) != 0) {
                    return 96;
                }
                return Start(work, [&] {
                    for (int i = 0; i < kRowsEach; ++i) {
                        if (Manager().SingleAddConfigCache(Record(name + std::to_string(i), "from " + name)) !=
                            kCacheOk) {
                            return 1;
                        }
                    }
                    return 0;
                });
            });
        }
        close(go[0]);
        close(go[1]);
        for (qeltest::ForkedChild& child : children) {
            EXPECT_EQ(child.Wait(), 0);
        }
        EXPECT_EQ(StartAndExpectRows("check" + std::to_string(round), expected), 0);
        EXPECT_TRUE(qeltest::FileExists(DbFile("sdkcache.lock")));
    }
}

// A restart in a directory that this process may not write (its files
// belong to it, the directory does not): the start only reads, succeeds,
// and leaves every file as it was. Without the lock file (left by an older
// version, say) the start goes on without the lock, which it could not
// create.
TEST_F(BootstrapProcessTest, RestartInAReadOnlyDirectoryOnlyReads) {
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    for (const bool keepLock : {true, false}) {
        SCOPED_TRACE(keepLock ? "lock file kept" : "no lock file");
        dbDir_ = Path(keepLock ? "db-lock" : "db-nolock");
        qeltest::MakeDir(dbDir_);
        const std::string first = Work(keepLock ? "first-lock" : "first-nolock");
        ASSERT_EQ(qeltest::InChildProcess([&] {
                      return Start(first, [] { return Manager().SingleAddConfigCache(Record("kept", "v")); });
                  }),
                  0);
        if (!keepLock) {
            ASSERT_EQ(unlink(DbFile("sdkcache.lock").c_str()), 0);
        }
        for (const std::string& name : qeltest::ListDir(dbDir_)) {
            ASSERT_TRUE(qeltest::ChownTreeToNobody(dbDir_ + "/" + name));
        }
        const std::vector<std::string> names = qeltest::ListDir(dbDir_);
        const std::string bytes = qeltest::ReadFile(DbFile("sdkcache.db"));
        const std::string record = qeltest::ReadFile(DbFile("sdkcache_config.db"));

        const std::string work = Work(keepLock ? "restart-lock" : "restart-nolock");
        ASSERT_TRUE(qeltest::ChownTreeToNobody(work));
        EXPECT_EQ(qeltest::InChildProcessAsNobody(work, [&] {
                      return Start(work, [] { return StoredRows() == Rows{{"kept", "v"}} ? 0 : 1; });
                  }),
                  0);
        EXPECT_EQ(qeltest::ListDir(dbDir_), names);
        EXPECT_TRUE(qeltest::ReadFile(DbFile("sdkcache.db")) == bytes) << "sdkcache.db changed";
        EXPECT_EQ(qeltest::ReadFile(DbFile("sdkcache_config.db")), record);
        EXPECT_EQ(LogCount(work, "bootstrap lock not taken"), keepLock ? 0 : 1);
    }
}

// A key record or database that exists but that this process may not read
// is neither replaced nor deleted, even where the directory would let it:
// the start answers 1, and a later start that can read them finds every
// row.
TEST_F(BootstrapProcessTest, UnreadableFilesAreKeptAndTheStartFails) {
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    for (const char* name : {"sdkcache_config.db", "sdkcache.db"}) {
        SCOPED_TRACE(name);
        dbDir_ = Path(std::string("db-") + name);
        qeltest::MakeDir(dbDir_);
        const std::string first = Work(std::string("first-") + name);
        ASSERT_EQ(qeltest::InChildProcess([&] {
                      return Start(first, [] { return Manager().SingleAddConfigCache(Record("kept", "v")); });
                  }),
                  0);
        ASSERT_TRUE(qeltest::ChownTreeToNobody(dbDir_));
        ASSERT_EQ(chmod(DbFile(name).c_str(), 0), 0);
        const std::string bytes = qeltest::ReadFile(DbFile("sdkcache.db"));
        const std::string record = qeltest::ReadFile(DbFile("sdkcache_config.db"));

        const std::string work = Work(std::string("nobody-") + name);
        ASSERT_TRUE(qeltest::ChownTreeToNobody(work));
        EXPECT_EQ(qeltest::InChildProcessAsNobody(work, [&] { return Start(work, [] { return 0; }); }),
                  10 + kCacheFailed);
        EXPECT_TRUE(qeltest::ReadFile(DbFile("sdkcache.db")) == bytes) << "sdkcache.db changed";
        EXPECT_EQ(qeltest::ReadFile(DbFile("sdkcache_config.db")), record);
        struct stat st {};
        ASSERT_EQ(stat(DbFile(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0u);
        EXPECT_EQ(LogCount(work, " delete sdkcache.db"), 0);

        // The files are nobody's now, so only nobody may use them.
        ASSERT_EQ(chmod(DbFile(name).c_str(), 0600), 0);
        const std::string later = Work(std::string("later-") + name);
        ASSERT_TRUE(qeltest::ChownTreeToNobody(later));
        EXPECT_EQ(qeltest::InChildProcessAsNobody(
                      later, [&] { return Start(later, [] { return StoredRows() == Rows{{"kept", "v"}} ? 0 : 1; }); }),
                  0);
    }
}

}  // namespace
}  // namespace commonutil
