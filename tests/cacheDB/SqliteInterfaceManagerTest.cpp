// The cache database bootstrap (InitDB with KDTData) on real encrypted files
// and key stores, and the four cache operations with their result codes,
// rows and log lines. InitDB runs once per process: a start that a later
// start has to find runs in a forked child before this process touches the
// library.
#include "cacheDB/SqliteInterfaceManager.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "QelUtilRecords.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/KDTData.h"
#include "cacheDB/KDTUtil.h"
#include "log/LogMask.h"
#include "os_adapter/os_adapter.h"
#include "rks/rks.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::FileExists;
using qeltest::MakeDir;
using Lines = std::vector<std::string>;

// Drives SqliteInterfaceManager through its singleton and compares result codes, log lines and
// table rows with expected values held in tables of cases. Log checks note the log's length before
// an action, then reduce the lines added since to short entries that are compared as whole lists.
// Rows are read in two ways: StoredRows asks the manager itself, while RawQuery opens the file on
// a connection of its own, so it also works after a start that failed. The fixtures build on each
// other: a base with fresh directories and fault reset, two parameterised ones for restarts and
// early failures, and one that has already run InitDB. Several case tables run in order on one
// database, so moving a case changes what the later ones find.
constexpr char kStorageName[] = "sdkcache.db";

// "<E|W|I> <function without commonutil::>: <text>" of the log line, or
// empty for a line of another shape.
std::string EntryOf(const std::string& line) {
    // The line is cut at three marks: this prefix, the "]} " that ends the source tag, and the
    // last '[' before it. For example "[ WARN] {commonutil::A::B[12]} text" becomes "W A::B:
    // text". If the prefix or the closing mark is missing, the result is empty and Entries drops
    // the line.
    const std::string prefix = "{commonutil::";
    const std::string::size_type open = line.find(prefix);
    const std::string::size_type close = line.find("]} ", open);
    if (open == std::string::npos || close == std::string::npos) {
        return std::string();
    }
    // Searching backwards from the closing mark finds the bracket right after the function name,
    // so the bracketed part does not end up in the entry.
    const std::string::size_type nameEnd = line.rfind('[', close);
    const char level = line.find("[ERROR]") != std::string::npos   ? 'E'
                       : line.find("[ WARN]") != std::string::npos ? 'W'
                       : line.find("[ INFO]") != std::string::npos ? 'I'
                                                                   : '?';
    const std::string::size_type name = open + prefix.size();
    return std::string(1, level) + " " + line.substr(name, nameEnd - name) + ": " + line.substr(close + 3);
}

// Entries of the log lines from line index `from` on whose function passes
// `keep`.
Lines Entries(std::size_t from, const std::function<bool(const std::string&)>& keep) {
    // The whole log is read again on each call, and `from` is an index into it. A value taken from
    // LogSize before an action therefore selects just the lines written after that point.
    const Lines lines = qeltest::MainLogLines();
    Lines entries;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string entry = EntryOf(lines[i]);
        // Index 2 skips the level letter and the blank. The first ": " ends the function name,
        // because the "::" inside a qualified name is not followed by a blank and so does not
        // match.
        if (!entry.empty() && keep(entry.substr(2, entry.find(": ") - 2))) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// The bootstrap's own lines: InitDB, the key-material step and KDTData.
Lines BootstrapEntries(std::size_t from) {
    // KDTData is matched by its nine-character prefix, so all its methods count, while the
    // manager's functions must match by full name. Lines of the four cache operations and of
    // KDTUtil are left out, which lets a test compare the complete list.
    return Entries(from, [](const std::string& function) {
        return function == "SqliteInterfaceManager::InitDB" || function == "SqliteInterfaceManager::CheckDBSaltKey" ||
               function.compare(0, 9, "KDTData::") == 0;
    });
}

// "<E|W|I> <text>" of the lines of one operation of SqliteInterfaceManager.
Lines OperationEntries(std::size_t from, const std::string& operation) {
    // The name has to match exactly, so lines logged by helpers under other function names do not
    // appear in the result.
    Lines entries = Entries(from, [&](const std::string& function) {
        return function == "SqliteInterfaceManager::" + operation;
    });
    for (std::string& entry : entries) {
        entry.erase(2, entry.find(": ") - 2 + 2);
    }
    return entries;
}

// Take this before the action under test and hand it to Entries or one of its variants as the
// start index.
std::size_t LogSize() { return qeltest::MainLogLines().size(); }

// Logged from KDTData's constructor, so it appears after "start init cachedb!" and only when a
// start gets as far as using KDTData. The first and last entries have an empty text and end in ":
// ", blank included.
const Lines kBanner = {
    "I KDTData::KDTData: ",
    "I KDTData::KDTData:  ************************************",
    "I KDTData::KDTData:  ******* KDTData Log Start !! *******",
    "I KDTData::KDTData:  ************************************",
    "I KDTData::KDTData: ",
};

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Rows of sql read through a connection of SQLCipher's own (keyed with key
// when it is not empty), each row's columns joined with "|"; false when the
// file cannot be read so.
bool RawQuery(const std::string& path, const std::string& key, const std::string& sql, Lines* rows) {
    // The file is opened read-only, so a look at it can neither create nor change the database
    // under test. Rows are appended to what the caller's list already holds.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK && !key.empty()) {
        // SQLCipher accepts a wrong key here without an error. The mismatch shows when the first
        // page is read, so it is sqlite3_exec below that fails and turns the result into false.
        rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    }
    if (rc == SQLITE_OK) {
        // The callback is a plain C function pointer, so the lambda captures nothing and gets the
        // list through the void pointer. It returns 0 to go on, as any other value would make
        // sqlite3_exec stop with an error. A NULL column is written as "NULL", so it differs from
        // an empty string.
        rc = sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int columns, char** values, char**) {
                std::string row;
                for (int i = 0; i < columns; ++i) {
                    row += (i > 0 ? "|" : "") + std::string(values[i] != nullptr ? values[i] : "NULL");
                }
                static_cast<Lines*>(out)->push_back(row);
                return 0;
            },
            rows, nullptr);
    }
    // Reached on every path, since sqlite3_open_v2 can hand out a handle even when it fails, and
    // closing a null handle does nothing.
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// Sets key and value only; autoId keeps its default, and the tests read it back only from rows the
// database has numbered.
QelConfigCache Record(const std::string& key, const std::string& value) {
    QelConfigCache record;
    record.key = key;
    record.value = value;
    return record;
}

// The tests use keyType 1 to match one key, given in value, and 2 to match all rows, where value
// is ignored. Other numbers are there to be refused.
QelMatchInfo Match(int keyType, const std::string& value = "") {
    QelMatchInfo match;
    match.keyType = keyType;
    match.value = value;
    return match;
}

SqliteInterfaceManager& Manager() { return SqliteInterfaceManager::getInst(); }

// "key=value" of every row that a query of all rows returns, in its order.
Lines StoredRows() {
    // Sixteen slots are more than any test stores, so the list is complete. The result code is
    // left aside on purpose: a query that finds no rows answers kCacheFailed but sets count to 0,
    // which gives an empty list here. A query that fails because the table is gone looks the same,
    // so an empty list alone does not prove an empty table.
    QelConfigCache out[16];
    int count = 16;
    Manager().QueryConfigCache(Match(2), out, &count);
    Lines rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back(out[i].key + "=" + out[i].value);
    }
    return rows;
}

// Protection works only while the key-management service runs.
bool ServiceStopped() { return KDTUtil::getInst().EncryptRks("probe").empty(); }

class SqliteInterfaceManagerTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        dbDir_ = Path("db");
        logDir_ = Path("logs");
        MakeDir(dbDir_);
        MakeDir(logDir_);
    }
    // Both injected faults belong to the process and not to the fixture. They are lifted here so
    // that a test which left early at a failed ASSERT does not pass them on.
    void TearDown() override {
        kiv_rks_TestSetStartResult(0);
        QMOS_TestFailAllocations(0, 0);
        TempDirTest::TearDown();
    }

    // Hands over both directories without a trailing slash, so InitDB has to add the separator
    // that DbFile and RecordFile expect.
    int Init() const { return Manager().InitDB(dbDir_, logDir_); }
    std::string DbFile() const { return dbDir_ + "/sdkcache.db"; }
    std::string RecordFile() const { return dbDir_ + "/sdkcache_config.db"; }

    std::string dbDir_;
    std::string logDir_;
};

// On an empty directory the key-material step reports the missing key as an error and the start
// still succeeds. The warning about the failed delete is expected as well: the check finds no
// database, the cleanup still tries to remove one, and then the file and its table are created.
TEST_F(SqliteInterfaceManagerTest, FirstInitCreatesEncryptedTableAndUniqueIndex) {
    ASSERT_EQ(Init(), kCacheOk);

    EXPECT_EQ(BootstrapEntries(0), Concat({{"E SqliteInterfaceManager::CheckDBSaltKey: localDBKey is empty!",
                                            "I SqliteInterfaceManager::InitDB: start init cachedb!"},
                                           kBanner,
                                           {"I KDTData::CheckSDKCacheDB: cachedb is not exist",
                                            "W KDTData::FinalizeSDKCacheDB:  delete sdkcache.db fail",
                                            "I KDTData::InitializeSDKCaCheDB:  start init cachedb",
                                            "I KDTData::InitializeSDKCaCheDB: cachedb is not exist",
                                            "I KDTData::InitializeSDKCaCheDB: start create tables"}}));
    for (const std::string& file : {DbFile(), RecordFile(), dbDir_ + "/rksStore.dat", logDir_ + "/rks_cache.log"}) {
        EXPECT_TRUE(FileExists(file)) << file;
    }
    // InitDB stops the service after a successful start too. The key read next is still good for
    // opening the file, so reading it does not need the running service.
    EXPECT_TRUE(ServiceStopped());

    const std::string key = KDTUtil::getInst().GetPwdKeyFromKIV();
    Lines schema;
    // The filter drops SQLite's own internal entries. The index sorts before the table because the
    // default comparison goes by bytes, where the 'O' of "CONFIG" comes before the 'o' of
    // "Config".
    ASSERT_TRUE(RawQuery(DbFile(), key,
                         "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;",
                         &schema));
    EXPECT_EQ(schema, (Lines{"index|CONFIGCACHE_UNIQUE_INDEX|ConfigCacheTab", "table|ConfigCacheTab|ConfigCacheTab"}));
    Lines indexes;
    ASSERT_TRUE(RawQuery(DbFile(), key, "PRAGMA index_list(ConfigCacheTab);", &indexes));
    // Exactly one index means that the table has no automatic one from a UNIQUE or PRIMARY KEY
    // clause. Origin "c" marks an index made by CREATE INDEX, and the 1 before it marks it unique,
    // which is what keeps one row for each key.
    ASSERT_EQ(indexes.size(), 1u);
    // seq|name|unique|origin|partial
    EXPECT_EQ(indexes[0], "0|CONFIGCACHE_UNIQUE_INDEX|1|c|0");
    Lines ignored;
    // The same file without the key must not be readable, which shows that its content is
    // encrypted on disk.
    EXPECT_FALSE(RawQuery(DbFile(), "", "SELECT count(*) FROM sqlite_master;", &ignored));

    EXPECT_TRUE(StoredRows().empty());
}

// A missing slash is added and a present one is not doubled. An empty directory stays empty,
// giving "sdkcache.db" relative to the working directory and not "/sdkcache.db" in the root.
TEST_F(SqliteInterfaceManagerTest, DirectoriesGetOneTrailingSeparator) {
    struct Case {
        std::string dbDir;
        std::string dbFile;
        std::string recordFile;
    };
    const std::vector<Case> cases = {
        {Path("plain"), Path("plain/sdkcache.db"), Path("plain/sdkcache_config.db")},
        {Path("slashed") + "/", Path("slashed/sdkcache.db"), Path("slashed/sdkcache_config.db")},
        {"", "sdkcache.db", "sdkcache_config.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbDir);
        MakeDir(c.dbDir);
        // Each case needs an InitDB of its own, hence a child for each. A failed EXPECT inside a
        // forked child would not reach this process, so the child answers with a number that tells
        // which check failed: 1 the start, 2 the storage's path, 3 the key record's path, 4 the
        // file itself.
        EXPECT_EQ(qeltest::InChildProcess([&] {
                      if (Manager().InitDB(c.dbDir, logDir_) != kCacheOk) {
                          return 1;
                      }
                      IDataStorage* storage = DataStorageMgr::getInst()->GetDataStorage(kStorageName);
                      if (storage == nullptr || storage->GetPath() != c.dbFile) {
                          return 2;
                      }
                      if (KDTUtil::getInst().GetKeyRecordPath() != c.recordFile) {
                          return 3;
                      }
                      return FileExists(c.dbFile) ? 0 : 4;
                  }),
                  0);
    }
}

// A second start that finds what a first start (in a child) left, after
// the case changed it.
struct RestartCase {
    // Also the name of the generated test, and the second-start test compares it as text to find
    // the cases with extra checks. Renaming a case means changing those comparisons too.
    const char* name;
    // Run by the first start through the registered storage, after one row
    // "kept" was added.
    std::string firstStartSql;
    // Run here between the starts, with the database directory.
    std::function<void(const std::string&)> change;
    // Makes the second start fail while it derives the key, which comes before KDTData is used, so
    // the banner is not expected either.
    bool failKeyDerivation;
    // What the second InitDB returns. It also decides whether the test goes on with a working
    // cache or expects the operations to be refused.
    int result;
    // Bootstrap entries of the second start after "start init cachedb!".
    Lines entries;
    // Rows afterwards, read with the derived key; "unreadable" when the
    // file's table cannot be read.
    Lines rows;
    // An error text the second start logs exactly once (the database's
    // refusal of the schema, the refusal of what is not a file).
    std::string refusal;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages in place
// of a dump of the structure's bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// The tail of a start that found a file it could not open: the file is deleted, this time with
// success, and the path then continues as on a first start.
const Lines kRecreated = {
    "W KDTData::FinalizeSDKCacheDB:  delete sdkcache.db success",
    "I KDTData::InitializeSDKCaCheDB:  start init cachedb",
    "I KDTData::InitializeSDKCaCheDB: cachedb is not exist",
    "I KDTData::InitializeSDKCaCheDB: start create tables",
};
// "start create tables" is logged for an existing database as well. The creation step therefore
// runs on every start that opens the file and has to leave existing rows alone, as BothFilesKept
// shows with its row "kept|v".
const Lines kExistingOpens = {
    "I KDTData::CheckSDKCacheDB: cachedb is exist",
    "I KDTData::InitializeSDKCaCheDB:  start init cachedb",
    "I KDTData::InitializeSDKCaCheDB: cachedb is exist",
    "I KDTData::InitializeSDKCaCheDB: cachedb can open",
    "I KDTData::InitializeSDKCaCheDB: start create tables",
};
// Stands in for the rows when RawQuery returns false, so that a file or table that cannot be read
// is told apart from one that is empty.
const Lines kUnreadable = {"unreadable"};

// The cases differ in what happens to old data. Without the key record a new key is made, the old
// file no longer opens with it, and the database is replaced by an empty one, just as with garbage
// content. A directory at the path, a schema conflict or a failed key derivation ends the start
// with kCacheFailed and leaves what is there in place.
std::vector<RestartCase> RestartCases() {
    const auto remove = [](const std::string& name) {
        // The inner lambda holds a copy of the name, because it runs long after this function has
        // returned. It returns nothing, as ASSERT_EQ requires, and a failed ASSERT leaves only the
        // lambda and not the test that calls it.
        return [name](const std::string& dir) { ASSERT_EQ(std::remove((dir + "/" + name).c_str()), 0); };
    };
    return {
        {"BothFilesKept", "", nullptr, false, kCacheOk, kExistingOpens, {"kept|v"}, ""},
        {"KeyRecordDeleted",
         "",
         remove("sdkcache_config.db"),
         false,
         kCacheOk,
         Concat({{"I KDTData::CheckSDKCacheDB: cachedb is exist", "E KDTData::CheckSDKCacheDB: cachedb can not open"},
                 kRecreated}),
         {},
         ""},
        {"GarbageDatabase",
         "",
         [](const std::string& dir) { ASSERT_TRUE(qeltest::WriteFile(dir + "/sdkcache.db", "not a database")); },
         false,
         kCacheOk,
         Concat({{"I KDTData::CheckSDKCacheDB: cachedb is exist", "E KDTData::CheckSDKCacheDB: cachedb can not open"},
                 kRecreated}),
         {},
         ""},
        {"DirectoryInPlaceOfDatabase",
         "",
         [](const std::string& dir) {
             // The file has to go first, as a directory cannot be made under its name. The inner
             // directory keeps the outer one from being empty, so a plain remove would fail on it,
             // and it gives the test something to look for afterwards.
             ASSERT_EQ(std::remove((dir + "/sdkcache.db").c_str()), 0);
             MakeDir(dir + "/sdkcache.db/inside");
         },
         false,
         kCacheFailed,
         {"I KDTData::CheckSDKCacheDB: cachedb is exist",
          "E KDTData::CheckSDKCacheDB: cachedb can not be checked now, it is kept"},
         kUnreadable,
         "is not a regular file, it is left untouched"},
        // An index that holds the table's name makes the table's creation
        // fail; a view of that name makes the index's creation fail.
        {"IndexNamedLikeTheTable",
         "DROP TABLE ConfigCacheTab; CREATE TABLE Other(x); CREATE INDEX ConfigCacheTab ON Other(x);",
         nullptr,
         false,
         kCacheFailed,
         Concat({kExistingOpens, {"E SqliteInterfaceManager::InitDB: InitializeSDKCaCheDB failed."}}),
         kUnreadable,
         "there is already an index named ConfigCacheTab"},
        {"ViewNamedLikeTheTable",
         "DROP TABLE ConfigCacheTab; CREATE VIEW ConfigCacheTab AS SELECT 'view' AS KEY, 'row' AS VALUE;",
         nullptr,
         false,
         kCacheFailed,
         Concat({kExistingOpens, {"E SqliteInterfaceManager::InitDB: InitializeSDKCaCheDB failed."}}),
         {"view|row"},
         "views may not be indexed"},
        // Nothing is checked, deleted or created without the key.
        {"KeyDerivationFails", "", nullptr, true, kCacheFailed, {}, {"kept|v"}, ""},
    };
}

class RestartTest : public SqliteInterfaceManagerTest, public ::testing::WithParamInterface<RestartCase> {};

// The first start runs in a child and leaves its files behind, the case changes them, and the
// start in this process is the one being checked. The checks cover its log lines, the key record,
// the rows on disk and then the operations.
TEST_P(RestartTest, SecondStartFindsWhatTheFirstLeft) {
    const RestartCase& c = GetParam();
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  // The row "kept" is the marker for old data: whether it is still there after the
                  // second start tells if the database was kept or made anew.
                  if (Init() != kCacheOk || Manager().SingleAddConfigCache(Record("kept", "v")) != kCacheOk) {
                      return 1;
                  }
                  if (!c.firstStartSql.empty()) {
                      // The result is not looked at here. SQL that did not take effect would show
                      // up below as different rows or a missing refusal line.
                      DataStorageMgr::getInst()->GetDataStorage(kStorageName)->Exec(c.firstStartSql);
                  }
                  return 0;
              }),
              0);
    if (c.change) {
        c.change(dbDir_);
    }
    // Read after the change and before the second start. Only KeyRecordDeleted may differ later,
    // because the record is then written again with new material; in the other cases a changed
    // record would cost the key of an existing database.
    const std::string record = qeltest::ReadFile(RecordFile());
    // The first start's lines are in the same log, so the comparison of entries has to begin
    // behind them.
    const std::size_t before = LogSize();

    // On a start that loads its material the derivation makes the first
    // allocation of the adapter's heap.
    if (c.failKeyDerivation) {
        QMOS_TestFailAllocations(0, 1);
    }
    EXPECT_EQ(Init(), c.result);
    // Lifted right after the start, before the checks below ask KDTUtil for the key and use the
    // library again.
    QMOS_TestFailAllocations(0, 0);

    Lines entries = BootstrapEntries(before);
    const std::string started = "I SqliteInterfaceManager::InitDB: start init cachedb!";
    Lines expected = {started};
    if (!c.failKeyDerivation) {
        expected.insert(expected.end(), kBanner.begin(), kBanner.end());
    }
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    // Lines before it belong to the key-material step.
    const auto first = std::find(entries.begin(), entries.end(), started);
    // Without the start line the range below would be empty and the comparison would say little
    // about the cause, so the test ends here.
    ASSERT_NE(first, entries.end());
    EXPECT_EQ(Lines(first, entries.end()), expected);
    // The first start always finds no key and logs this once. A second line appears only when the
    // second start finds none either, so a count of 2 has to go together with the deleted record
    // and with no other case.
    EXPECT_EQ(qeltest::CountLogLines("localDBKey is empty!") == 2, std::string(c.name) == "KeyRecordDeleted");
    EXPECT_EQ(qeltest::ReadFile(RecordFile()) == record, std::string(c.name) != "KeyRecordDeleted");
    EXPECT_TRUE(ServiceStopped());

    Lines rows;
    // Reads the file with the key that this process now holds. For KeyDerivationFails this shows
    // that the failed start neither deleted nor rekeyed the data.
    if (!RawQuery(DbFile(), KDTUtil::getInst().GetPwdKeyFromKIV(), "SELECT KEY, VALUE FROM ConfigCacheTab;", &rows)) {
        rows = kUnreadable;
    }
    EXPECT_EQ(rows, c.rows);

    if (c.result == kCacheOk) {
        EXPECT_EQ(Manager().SingleAddConfigCache(Record("new", "n")), kCacheOk);
        // Where the old database was replaced, the new row stands alone; where it was kept, the
        // new row follows "kept".
        const Lines expectedRows = c.rows.empty() ? Lines{"new=n"} : Lines{"kept=v", "new=n"};
        EXPECT_EQ(StoredRows(), expectedRows);
    } else {
        // After a failed start the operations must refuse to work even though a readable database
        // may still be on disk. The query also has to set count from 4 to 0, so that a caller does
        // not read slots that were never filled.
        EXPECT_EQ(Manager().SingleAddConfigCache(Record("new", "n")), kCacheNotInitialised);
        int count = 4;
        QelConfigCache out[4];
        EXPECT_EQ(Manager().QueryConfigCache(Match(2), out, &count), kCacheNotInitialised);
        EXPECT_EQ(count, 0);
    }
    if (std::string(c.name) == "DirectoryInPlaceOfDatabase") {
        // The inner directory is still there, so the start did not clear the path to make room for
        // a database.
        EXPECT_TRUE(FileExists(DbFile() + "/inside"));
    }
    if (c.failKeyDerivation) {
        // Shows that the start failed in the derivation and not at some other allocation.
        EXPECT_EQ(qeltest::CountLogLines("pucDerivedKey null!"), 1);
    }
    if (!c.refusal.empty()) {
        EXPECT_EQ(qeltest::CountLogLines(c.refusal), 1);
    }
}

// The suffix function uses the case name as the test name, so names must be unique and hold only
// characters that GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(Cases, RestartTest, ::testing::ValuesIn(RestartCases()),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// InitDB failing before any database work: the service is stopped again,
// no database file is made and every operation keeps answering 10001.
struct EarlyFailureCase {
    const char* name;
    // Runs in this process right before InitDB. No earlier start is needed, so these cases do
    // without a child.
    std::function<void(const std::string& dbDir)> prepare;
    Lines entries;  // bootstrap entries that end the start
};

void PrintTo(const EarlyFailureCase& c, std::ostream* os) { *os << c.name; }

class EarlyFailureTest : public SqliteInterfaceManagerTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(EarlyFailureTest, LeavesEveryOperationUninitialised) {
    const EarlyFailureCase& c = GetParam();
    c.prepare(dbDir_);

    EXPECT_EQ(Init(), kCacheFailed);
    const Lines entries = BootstrapEntries(0);
    // The iterator arithmetic below steps back from the end by the number of expected entries and
    // would pass the beginning of a shorter list. Only the tail is compared, so lines logged
    // earlier in the start do not matter.
    ASSERT_GE(entries.size(), c.entries.size());
    EXPECT_EQ(Lines(entries.end() - static_cast<std::ptrdiff_t>(c.entries.size()), entries.end()), c.entries);
    // This line opens the database part of InitDB, so its absence shows that the start ended
    // before that part.
    EXPECT_EQ(qeltest::CountLogLines("start init cachedb!"), 0);
    EXPECT_FALSE(FileExists(DbFile()));
    EXPECT_TRUE(ServiceStopped());

    const QelConfigCache records[] = {Record("k", "v")};
    QelConfigCache out[2];
    int count = 2;
    EXPECT_EQ(Manager().SingleAddConfigCache(records[0]), kCacheNotInitialised);
    EXPECT_EQ(Manager().BatchAddConfigCache(records, 1), kCacheNotInitialised);
    EXPECT_EQ(Manager().DeleteConfigCache(Match(2)), kCacheNotInitialised);
    EXPECT_EQ(Manager().QueryConfigCache(Match(2), out, &count), kCacheNotInitialised);
    EXPECT_EQ(count, 0);
    // One line for each of the four operations above. The leading brace ties the text to the start
    // of a message, right behind the source tag.
    EXPECT_EQ(qeltest::CountLogLines("} DB not init"), 4);
}

// A key record that cannot be read is kept and ends the start, unlike a missing one, which is made
// anew. Replacing it would give a new key, and a database written under the old one could then no
// longer be opened.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyFailureTest,
    ::testing::Values(
        EarlyFailureCase{"ServiceDoesNotStart", [](const std::string&) { kiv_rks_TestSetStartResult(1); },
                         {"E SqliteInterfaceManager::InitDB: start rks failed, ret = 1"}},
        EarlyFailureCase{"KeyRecordIsADirectory",
                         [](const std::string& dbDir) { MakeDir(dbDir + "/sdkcache_config.db/inside"); },
                         {"E SqliteInterfaceManager::CheckDBSaltKey: key record can not be read, it is kept",
                          "E SqliteInterfaceManager::InitDB: CheckDBSaltKey failed, ret = 1"}}),
    [](const ::testing::TestParamInfo<EarlyFailureCase>& info) { return info.param.name; });

// The host makes the database directory; a missing one is named (masked)
// in one error line before anything is tried, and nothing is created.
TEST_F(SqliteInterfaceManagerTest, MissingDatabaseDirectoryIsNamedInOneErrorLine) {
    // This path is not created by the fixture, and the check for it at the end shows that InitDB
    // did not make it either.
    const std::string missing = Path("not-made");
    EXPECT_EQ(Manager().InitDB(missing, logDir_), kCacheFailed);
    Lines errors;
    for (const std::string& entry : Entries(0, [](const std::string&) { return true; })) {
        if (entry[0] == 'E') {
            errors.push_back(entry);
        }
    }
    // The list must hold this single error, so a failed start may not add follow-up errors of its
    // own. The path appears only as MaskByLength renders it, and the count of 0 below confirms
    // that the plain path is nowhere in the log.
    EXPECT_EQ(errors, Lines{"E SqliteInterfaceManager::InitDB: database directory does not exist: " +
                            MaskByLength(missing)});
    EXPECT_EQ(qeltest::CountLogLines(missing), 0);
    EXPECT_FALSE(FileExists(missing));
    EXPECT_EQ(Manager().SingleAddConfigCache(Record("k", "v")), kCacheNotInitialised);
}

TEST_F(SqliteInterfaceManagerTest, ServiceAlreadyStartedCountsAsStarted) {
    KDTUtil& kdt = KDTUtil::getInst();
    // The directories are set by hand with the trailing slash, because the service is started here
    // ahead of InitDB, which would otherwise set them itself.
    kdt.SetDbDir(dbDir_ + "/");
    kdt.SetLogDir(logDir_ + "/");
    ASSERT_EQ(kdt.StartRKS(), 0);
    // The second call shows the code that InitDB will meet. It has to be taken as success,
    // although it is not 0.
    ASSERT_EQ(kdt.StartRKS(), kiv::kRksAlreadyStarted);

    EXPECT_EQ(Init(), kCacheOk);
    EXPECT_EQ(qeltest::CountLogLines("start rks failed"), 0);
    // InitDB stops the service at the end even when it was already running before the call, so a
    // caller cannot rely on it afterwards.
    EXPECT_TRUE(ServiceStopped());
    EXPECT_EQ(Manager().SingleAddConfigCache(Record("k", "v")), kCacheOk);
    EXPECT_EQ(StoredRows(), Lines{"k=v"});
}

// Fixes the order of the checks. Null pointers are refused first, so they give
// kCacheInvalidArgument even without a database. The missing database comes next and hides a bad
// keyType: 7 answers kCacheNotInitialised. The count goes from 5 to 0 only when the query gets
// past the pointer check.
TEST_F(SqliteInterfaceManagerTest, OperationsBeforeInitDB) {
    const QelConfigCache records[] = {Record("k", "v")};
    QelConfigCache out[2];
    struct Case {
        const char* name;
        // All cases share one signature, so operations without a count simply ignore the pointer.
        // For the query with a null count, the 5 therefore stays as it was.
        std::function<int(int*)> operation;  // gets a count that holds 5
        int result;
        std::string error;  // "<operation>: <text>"
        int countAfter;
    };
    const std::vector<Case> cases = {
        {"single add", [&](int*) { return Manager().SingleAddConfigCache(records[0]); }, kCacheNotInitialised,
         "SingleAddConfigCache: DB not init", 5},
        {"batch add", [&](int*) { return Manager().BatchAddConfigCache(records, 1); }, kCacheNotInitialised,
         "BatchAddConfigCache: DB not init", 5},
        {"batch add of null", [&](int*) { return Manager().BatchAddConfigCache(nullptr, 1); }, kCacheInvalidArgument,
         "BatchAddConfigCache: ptr is empty.", 5},
        {"delete with a bad keyType", [&](int*) { return Manager().DeleteConfigCache(Match(7)); },
         kCacheNotInitialised, "DeleteConfigCache: DB not init", 5},
        {"query", [&](int* count) { return Manager().QueryConfigCache(Match(2), out, count); }, kCacheNotInitialised,
         "QueryConfigCache: DB not init", 0},
        {"query into null", [&](int* count) { return Manager().QueryConfigCache(Match(2), nullptr, count); },
         kCacheInvalidArgument, "QueryConfigCache: ptr is empty.", 5},
        {"query with a null count", [&](int*) { return Manager().QueryConfigCache(Match(2), out, nullptr); },
         kCacheInvalidArgument, "QueryConfigCache: ptr is empty.", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = LogSize();
        int count = 5;
        EXPECT_EQ(c.operation(&count), c.result);
        EXPECT_EQ(count, c.countAfter);
        const Lines errors = Entries(before, [](const std::string&) { return true; });
        Lines errorEntries;
        for (const std::string& entry : errors) {
            if (entry[0] == 'E') {
                errorEntries.push_back(entry);
            }
        }
        // Comparing the whole list also proves that a refused call logs one error and no more.
        EXPECT_EQ(errorEntries, Lines{"E SqliteInterfaceManager::" + c.error});
    }
}

// A database set up by InitDB in this process.
class InitedCacheTest : public SqliteInterfaceManagerTest {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests below can take a
    // working database for granted.
    void SetUp() override {
        SqliteInterfaceManagerTest::SetUp();
        ASSERT_EQ(Init(), kCacheOk);
    }
};

// Query and delete treat keyType and value alike but differ when nothing matches: a query for "zz"
// answers kCacheFailed, while deleting "zz" answers kCacheOk with a count of 0.
TEST_F(InitedCacheTest, MatchSelectsRowsToQueryAndDelete) {
    const QelConfigCache seed[] = {Record("a", "1"), Record("b", "2"), Record("c", "3")};
    ASSERT_EQ(Manager().BatchAddConfigCache(seed, 3), kCacheOk);

    struct QueryCase {
        int keyType;
        std::string value;
        int result;
        Lines entries;  // the query's own lines
        Lines rows;     // "key=value" copied out
    };
    const std::string emptyQuery = "E CONFFIGCACHE_KEY match value is empty.";
    const std::string badQueryType = "E QueryConfigCache, keytype is error";
    // The refused cases log no queryCount line, so they end before the database is asked. A lookup
    // without a match logs a count of 0 and no end line, as nothing is copied.
    const std::vector<QueryCase> queries = {
        {1, "", kCacheInvalidArgument, {"I start, keyType = 1", emptyQuery}, {}},
        {0, "a", kCacheInvalidArgument, {"I start, keyType = 0", badQueryType}, {}},
        {-1, "a", kCacheInvalidArgument, {"I start, keyType = -1", badQueryType}, {}},
        {3, "a", kCacheInvalidArgument, {"I start, keyType = 3", badQueryType}, {}},
        {1, "zz", kCacheFailed, {"I start, keyType = 1", "I QueryConfigCache, queryCount = 0"}, {}},
        {1,
         "b",
         kCacheOk,
         {"I start, keyType = 1", "I QueryConfigCache, queryCount = 1", "I QueryConfigCache end, retLen = 1"},
         {"b=2"}},
        {2,
         "ignored",
         kCacheOk,
         {"I start, keyType = 2", "I QueryConfigCache, queryCount = 3", "I QueryConfigCache end, retLen = 3"},
         {"a=1", "b=2", "c=3"}},
    };
    for (const QueryCase& q : queries) {
        SCOPED_TRACE("query keyType " + std::to_string(q.keyType) + " value " + q.value);
        const std::size_t before = LogSize();
        QelConfigCache out[4];
        int count = 4;
        EXPECT_EQ(Manager().QueryConfigCache(Match(q.keyType, q.value), out, &count), q.result);
        EXPECT_EQ(OperationEntries(before, "QueryConfigCache"), q.entries);
        // Has to hold before the loop, which uses count as the limit for indexing the expected
        // rows. For refused queries it also checks that count went from 4 to 0.
        ASSERT_EQ(count, static_cast<int>(q.rows.size()));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(out[i].key + "=" + out[i].value, q.rows[static_cast<std::size_t>(i)]);
        }
    }

    struct DeleteCase {
        int keyType;
        std::string value;
        int result;
        Lines entries;  // the delete's own lines
        Lines rowsAfter;
    };
    const std::string emptyDelete = "E CONFFIGCACHE_KEY match value is empty";
    const std::string badDeleteType = "E DeleteConfigCache keytype is error";
    // The expected rows after each delete that is refused or matches nothing.
    const Lines all = {"a=1", "b=2", "c=3"};
    // In order: each case starts from the rows the one before left.
    const std::vector<DeleteCase> deletes = {
        {1, "", kCacheInvalidArgument, {"I start, keyType = 1", emptyDelete}, all},
        {0, "a", kCacheInvalidArgument, {"I start, keyType = 0", badDeleteType}, all},
        {-1, "a", kCacheInvalidArgument, {"I start, keyType = -1", badDeleteType}, all},
        {3, "a", kCacheInvalidArgument, {"I start, keyType = 3", badDeleteType}, all},
        {1, "zz", kCacheOk, {"I start, keyType = 1", "I DeleteConfigCache end, deleteCount = 0"}, all},
        {1, "b", kCacheOk, {"I start, keyType = 1", "I DeleteConfigCache end, deleteCount = 1"}, {"a=1", "c=3"}},
        {2, "ignored", kCacheOk, {"I start, keyType = 2", "I DeleteConfigCache end, deleteCount = 2"}, {}},
        {2, "", kCacheOk, {"I start, keyType = 2", "I DeleteConfigCache end, deleteCount = 0"}, {}},
    };
    for (const DeleteCase& d : deletes) {
        SCOPED_TRACE("delete keyType " + std::to_string(d.keyType) + " value " + d.value);
        const std::size_t before = LogSize();
        EXPECT_EQ(Manager().DeleteConfigCache(Match(d.keyType, d.value)), d.result);
        EXPECT_EQ(OperationEntries(before, "DeleteConfigCache"), d.entries);
        EXPECT_EQ(StoredRows(), d.rowsAfter);
    }
}

TEST_F(InitedCacheTest, QueryCopiesNoMoreRowsThanTheCapacity) {
    const QelConfigCache seed[] = {Record("k1", "v1"), Record("k2", "v2"), Record("k3", "v3"), Record("k4", "v4"),
                                   Record("k5", "v5")};
    ASSERT_EQ(Manager().BatchAddConfigCache(seed, 5), kCacheOk);

    // On input count is the capacity, on output the number of rows copied. With five rows stored,
    // the capacities 2, 0, -1, 5 and 7 give 2, 0, 0, 5 and 5; a negative one counts as zero.
    for (const int capacity : {2, 0, -1, 5, 7}) {
        SCOPED_TRACE(capacity);
        // One slot more than the largest capacity tried, so a copy that runs too far lands in a
        // marked slot of this array and is noticed by the loop below.
        QelConfigCache out[8];
        for (QelConfigCache& slot : out) {
            slot = Record("untouched", "-");
            // The stored ids are 1 to 5, so a -7 that is still there shows that the slot was not
            // written.
            slot.autoId = -7;
        }
        int count = capacity;
        const std::size_t before = LogSize();
        // The result depends on whether rows were found and not on how many fitted, so even a
        // capacity of 0 answers kCacheOk. On the emptied table at the end the same query answers
        // kCacheFailed.
        EXPECT_EQ(Manager().QueryConfigCache(Match(2), out, &count), kCacheOk);
        const int copied = capacity < 0 ? 0 : (capacity < 5 ? capacity : 5);
        EXPECT_EQ(count, copied);
        EXPECT_EQ(OperationEntries(before, "QueryConfigCache").back(),
                  "I QueryConfigCache end, retLen = " + std::to_string(copied));
        for (int i = 0; i < 8; ++i) {
            if (i < copied) {
                // The table is new and the five records went in as one list, so their ids run from
                // 1 in list order. This also fixes which rows a smaller capacity gets: the first
                // ones.
                EXPECT_EQ(out[i].autoId, i + 1);
                EXPECT_EQ(out[i].key, "k" + std::to_string(i + 1));
                EXPECT_EQ(out[i].value, "v" + std::to_string(i + 1));
            } else {
                EXPECT_EQ(out[i].autoId, -7);
                EXPECT_EQ(out[i].key, "untouched");
            }
        }
    }

    ASSERT_EQ(Manager().DeleteConfigCache(Match(2)), kCacheOk);
    QelConfigCache out[4];
    int count = 4;
    EXPECT_EQ(Manager().QueryConfigCache(Match(2), out, &count), kCacheFailed);
    EXPECT_EQ(count, 0);
}

TEST_F(InitedCacheTest, AddsReplaceRowsOfTheSameKey) {
    // The same key with two values. The array also serves the cases with length 0 and -3, because
    // a null pointer would be refused before the length matters.
    const QelConfigCache records[] = {Record("k", "first"), Record("k", "second")};
    struct Case {
        const char* name;
        std::function<int()> add;
        int result;
        std::string operation;
        Lines entries;
        Lines rowsAfter;
    };
    // In order: each case starts from the rows the one before left.
    const std::vector<Case> cases = {
        {"empty list",
         [&] { return Manager().BatchAddConfigCache(records, 0); },
         kCacheFailed,
         "BatchAddConfigCache",
         {"I start, listLength = 0", "I BatchAddConfigCache end, addCount = 0"},
         {}},
        {"negative length",
         [&] { return Manager().BatchAddConfigCache(records, -3); },
         kCacheFailed,
         "BatchAddConfigCache",
         {"I start, listLength = -3", "I BatchAddConfigCache end, addCount = 0"},
         {}},
        {"one key twice in a list",
         [&] { return Manager().BatchAddConfigCache(records, 2); },
         kCacheOk,
         "BatchAddConfigCache",
         {"I start, listLength = 2", "I BatchAddConfigCache end, addCount = 2"},
         {"k=second"}},
        {"single add of a stored key",
         [&] { return Manager().SingleAddConfigCache(Record("k", "third")); },
         kCacheOk,
         "SingleAddConfigCache",
         {"I start, key = k", "I SqliteSingleAddConfigCache, addCount = 1"},
         {"k=third"}},
        {"single add of a new key",
         [&] { return Manager().SingleAddConfigCache(Record("other", "o")); },
         kCacheOk,
         "SingleAddConfigCache",
         {"I start, key = other", "I SqliteSingleAddConfigCache, addCount = 1"},
         {"k=third", "other=o"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = LogSize();
        // For the list with one key twice, addCount is 2 although a single row "k=second" remains:
        // it counts the records written and not the rows left, and the later record wins. A length
        // of 0 or less writes nothing and counts as a failure.
        EXPECT_EQ(c.add(), c.result);
        EXPECT_EQ(OperationEntries(before, c.operation), c.entries);
        EXPECT_EQ(StoredRows(), c.rowsAfter);
    }
}

// Commands that the database refuses: the operations answer 1 and the rows
// are as the refusal left them.
TEST_F(InitedCacheTest, RefusedCommandsAnswerFailure) {
    ASSERT_EQ(Manager().SingleAddConfigCache(Record("a", "1")), kCacheOk);
    // The triggers and the drop go through the storage that the manager looks up by this name, so
    // they act on the very database the operations use.
    IDataStorage* storage = DataStorageMgr::getInst()->GetDataStorage(kStorageName);
    ASSERT_NE(storage, nullptr);

    // The refused record stands in the middle, with a good one before and after it. The table must
    // still hold only "a=1" afterwards, so the insert of "x" is undone as well: a list is stored
    // whole or not at all.
    const QelConfigCache list[] = {Record("x", "1"), Record("bad", "2"), Record("y", "3")};
    struct Case {
        const char* name;
        std::string sqlBefore;  // run on the registered storage first
        std::function<int()> operation;
        std::string operationName;
        // A count of -1 reports a refused delete or query, as opposed to 0 for one that ran and
        // matched nothing. Adds report 0 in both situations.
        std::string lastEntry;
        Lines rowsAfter;
    };
    // In order: the triggers and the drop stay in place for the later cases.
    const std::vector<Case> cases = {
        {"delete by key",
         "CREATE TRIGGER KeepRows BEFORE DELETE ON ConfigCacheTab BEGIN SELECT RAISE(ABORT, 'kept'); END;",
         [] { return Manager().DeleteConfigCache(Match(1, "a")); },
         "DeleteConfigCache",
         "I DeleteConfigCache end, deleteCount = -1",
         {"a=1"}},
        {"delete all",
         "",
         [] { return Manager().DeleteConfigCache(Match(2)); },
         "DeleteConfigCache",
         "I DeleteConfigCache end, deleteCount = -1",
         {"a=1"}},
        {"list with a refused record",
         "CREATE TRIGGER RefuseBad BEFORE INSERT ON ConfigCacheTab WHEN NEW.KEY = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         [&] { return Manager().BatchAddConfigCache(list, 3); },
         "BatchAddConfigCache",
         "I BatchAddConfigCache end, addCount = 0",
         {"a=1"}},
        {"single refused record",
         "",
         [&] { return Manager().SingleAddConfigCache(list[1]); },
         "SingleAddConfigCache",
         "I SqliteSingleAddConfigCache, addCount = 0",
         {"a=1"}},
        {"delete without the table",
         "DROP TABLE ConfigCacheTab;",
         [] { return Manager().DeleteConfigCache(Match(1, "a")); },
         "DeleteConfigCache",
         "I DeleteConfigCache end, deleteCount = -1",
         {}},
        {"query without the table",
         "",
         [] {
             QelConfigCache out[2];
             int count = 2;
             const int result = Manager().QueryConfigCache(Match(1, "a"), out, &count);
             // Folds both checks into one number: if the query left its count at 2, the case would
             // return -2 and fail the comparison with kCacheFailed.
             return count == 0 ? result : -count;
         },
         "QueryConfigCache",
         "I QueryConfigCache, queryCount = -1",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.sqlBefore.empty()) {
            storage->Exec(c.sqlBefore);
        }
        const std::size_t before = LogSize();
        EXPECT_EQ(c.operation(), kCacheFailed);
        const Lines entries = OperationEntries(before, c.operationName);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), c.lastEntry);
        // After the DROP TABLE this query fails too, so the empty list expected by the last two
        // cases stands for a missing table. The delete trigger does not prevent the drop, since
        // SQLite fires no delete triggers for DROP TABLE.
        EXPECT_EQ(StoredRows(), c.rowsAfter);
    }
}

TEST_F(InitedCacheTest, FinalizeClosesUnregistersAndDeletesTheDatabase) {
    ASSERT_EQ(Manager().SingleAddConfigCache(Record("a", "1")), kCacheOk);
    KDTData& data = KDTData::getInst();

    // Must do three things: close the connection, which is logged once, take the storage out of
    // DataStorageMgr, and delete the file. A storage that stayed registered would leave the
    // manager working on a closed database.
    EXPECT_TRUE(data.FinalizeSDKCacheDB(DbFile()));
    EXPECT_EQ(DataStorageMgr::getInst()->GetDataStorage(kStorageName), nullptr);
    EXPECT_FALSE(FileExists(DbFile()));
    EXPECT_EQ(BootstrapEntries(0).back(), "W KDTData::FinalizeSDKCacheDB:  delete sdkcache.db success");
    EXPECT_EQ(qeltest::CountLogLines("[sdkcache.db] sqlite3_close()"), 1);

    // The operations find the storage registered anew under the same name.
    EXPECT_TRUE(data.InitializeSDKCaCheDB(DbFile()));
    // Works without another InitDB, so the manager looks the storage up by name for its operations
    // and holds on to no earlier one. That "b=2" is the only row shows that the database is new
    // and not the old file reopened.
    EXPECT_EQ(Manager().SingleAddConfigCache(Record("b", "2")), kCacheOk);
    EXPECT_EQ(StoredRows(), Lines{"b=2"});
}

}  // namespace
}  // namespace commonutil
