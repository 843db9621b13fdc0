// The cache operations of DataModel on real encrypted database files, and
// the transaction and failure rules of the command classes on a storage
// double that records every call and fails where a test asks it to.
#include <sqlcipher/sqlite3.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cacheDB/AddConfigCacheCommand.h"
#include "cacheDB/ConfigCache.h"
#include "cacheDB/DataModel.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataManipulation.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/QueryConfigCacheCommond.h"
#include "cacheDB/RemoveConfigCacheCommand.h"
#include "cacheDB/SQLiteException.h"
#include "cacheDB/SQLiteStmt.h"
#include "support/TestSupport.h"

namespace {

using commonutil::ConfigCache;
using commonutil::DataModel;
using commonutil::DataStorageMgr;
using commonutil::IDataManipulation;
using commonutil::IDataStorage;

constexpr char kDbName[] = "sdkcache.db";
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// This and the next two texts are compared character by character with what SQLite reports, so a
// change of spacing in a command's SQL shows up as a failed test.
constexpr char kBegin[] = "BEGIN EXCLUSIVE TRANSACTION;";
constexpr char kCommit[] = "COMMIT TRANSACTION;";
constexpr char kInsert[] = "INSERT OR REPLACE INTO ConfigCacheTab( AUTOID, KEY, VALUE) VALUES ( ?, ?, ? );";

ConfigCache Record(int autoId, const std::string& key, const std::string& value) {
    ConfigCache record;
    record.autoId = autoId;
    record.key = key;
    record.value = value;
    return record;
}

// Every row of the table, by key.
std::map<std::string, ConfigCache> RowsByKey() {
    std::list<ConfigCache> rows;
    DataModel::QueryAllConfigCache(rows);
    std::map<std::string, ConfigCache> byKey;
    for (const ConfigCache& row : rows) {
        // A second row with the same key would overwrite the first here, so the size of the map is
        // the number of distinct keys.
        byKey[row.key] = row;
    }
    return byKey;
}

// Gives -1 unless the query finds exactly one row, so a missing key cannot be mistaken for a row
// number.
int AutoIdOf(const std::string& key) {
    ConfigCache row;
    return DataModel::QueryConfigCacheByKey(key, &row) == 1 ? row.autoId : -1;
}

// Records the text of every statement that the connection starts, through
// SQLite's own trace hook.
class StatementTrace {
public:
    // The storage interface gives out no connection handle, so a throwaway statement is prepared
    // to reach it. It is never stepped and therefore leaves no entry in texts. The cast to a
    // reference throws std::bad_cast if the statement is of another class.
    explicit StatementTrace(IDataStorage* storage) {
        std::unique_ptr<IDataManipulation> stmt(storage->CreateDataManipulation("SELECT 1;"));
        db_ = dynamic_cast<commonutil::SQLiteStmt&>(*stmt).GetDBHandle();
        // SQLite keeps the pointer to this object until the hook is replaced or removed, so the
        // object must stay at its address while it is tracing.
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::OnStatement, this);
    }
    // An event mask of zero removes the hook. Without this the connection, which lives on until
    // TearDown, would call into a destroyed object.
    ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

    std::vector<std::string> texts;

private:
    static int OnStatement(unsigned, void* self, void*, void* text) {
        // For this event the last argument is the unexpanded SQL text, so placeholders stay as
        // question marks and inserts of different records read the same. The text is copied
        // because the pointer belongs to SQLite.
        static_cast<StatementTrace*>(self)->texts.emplace_back(static_cast<const char*>(text));
        return 0;
    }

    sqlite3* db_ = nullptr;
};

// Registers an encrypted database under the name that DataModel works on and creates its schema,
// so each test starts with an empty table.
class DataModelTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Registration has to come first: creating the table and its index returns false while the
        // name is unknown.
        DataStorageMgr::getInst()->AddDataStorage(kDbName, DbPath(), kKey);
        ASSERT_TRUE(DataModel::getInst()->CreateSDKCacheTables());
        ASSERT_TRUE(DataModel::getInst()->CreateSDKCacheTableIndexs());
    }
    void TearDown() override {
        // The pointer is fetched before the name is removed, because afterwards a lookup gives
        // null. Removal does not delete the object, so the fixture does it.
        IDataStorage* const storage = Storage();
        storage->Close();
        DataStorageMgr::getInst()->RemoveDataStorage(kDbName);
        delete storage;
        TempDirTest::TearDown();
    }

    std::string DbPath() const { return Path(kDbName); }
    static IDataStorage* Storage() { return DataStorageMgr::getInst()->GetDataStorage(kDbName); }
};

TEST_F(DataModelTest, CreatingTheSchemaAgainKeepsTheRowsAndLogsEachTime) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "k", "v")), 1);

    EXPECT_TRUE(DataModel::getInst()->CreateSDKCacheTables());
    EXPECT_TRUE(DataModel::getInst()->CreateSDKCacheTableIndexs());

    EXPECT_EQ(RowsByKey().size(), 1U);
    // SetUp logged each line once, and the repeated calls log it a second time although the table
    // and index already exist.
    EXPECT_EQ(qeltest::CountLogLines("} ConfigCacheTable created."), 2);
    EXPECT_EQ(qeltest::CountLogLines("} ConfigCacheTableUniqueIndex created."), 2);
}

TEST_F(DataModelTest, AssignedRowNumbersAreNeverReused) {
    for (const char* key : {"a", "b", "c"}) {
        ASSERT_EQ(DataModel::AddConfigCache(Record(0, key, "v")), 1);
    }
    EXPECT_EQ(AutoIdOf("a"), 1);
    EXPECT_EQ(AutoIdOf("c"), 3);

    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("c"), 1);
    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("c"), 0);
    // A negative autoId counts as none given, just like 0. The row gets 4 although 3 became free
    // when "c" was deleted.
    ASSERT_EQ(DataModel::AddConfigCache(Record(-5, "d", "v")), 1);
    EXPECT_EQ(AutoIdOf("d"), 4);

    // The three rows are a, b and d. Emptying the table does not restart the numbering, so "e"
    // gets 5 and not 1.
    EXPECT_EQ(DataModel::RemoveAllConfigCache(), 3);
    EXPECT_EQ(DataModel::RemoveAllConfigCache(), 0);
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "e", "v")), 1);
    EXPECT_EQ(AutoIdOf("e"), 5);
}

TEST_F(DataModelTest, AddingAnExistingKeyReplacesItsRowUnderAHigherNumber) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "k", "old")), 1);
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "other", "x")), 1);
    const int before = AutoIdOf("k");

    // REPLACE deletes the row that has the same key and inserts a new one with the next number:
    // "k" had 1, "other" has 2, and the new "k" gets 3. The count is still 1, as the replaced row
    // is not added to it.
    EXPECT_EQ(DataModel::AddConfigCache(Record(0, "k", "new")), 1);

    const auto rows = RowsByKey();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows.at("k").value, "new");
    EXPECT_GT(rows.at("k").autoId, rows.at("other").autoId);
    EXPECT_GT(rows.at("k").autoId, before);
}

TEST_F(DataModelTest, TheAutoIdOfAnotherKeysRowReplacesThatRow) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "a", "1")), 1);
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "b", "2")), 1);
    const int idOfA = AutoIdOf("a");

    // Here the conflict is on the row number, not on the key: "c" takes the number of "a", and the
    // row of "a" disappears.
    EXPECT_EQ(DataModel::AddConfigCache(Record(idOfA, "c", "3")), 1);

    // Filled with recognisable values, so that the checks below notice if a query without a match
    // writes to its output record.
    ConfigCache untouched = Record(99, "keep", "me");
    EXPECT_EQ(DataModel::QueryConfigCacheByKey("a", &untouched), 0);
    EXPECT_EQ(untouched.autoId, 99);
    EXPECT_EQ(untouched.key, "keep");
    EXPECT_EQ(untouched.value, "me");
    const auto rows = RowsByKey();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows.at("c").autoId, idOfA);
    EXPECT_EQ(rows.at("c").value, "3");
}

// A record without an autoId after one with an autoId must not inherit the
// earlier number from the reused statement.
TEST_F(DataModelTest, RecordsWithoutAutoIdAfterOneWithAnAutoIdGetNumbersOfTheirOwn) {
    // After the explicit 7 SQLite continues with 8 and 9. Had the number stayed bound, the later
    // inserts would replace the row "seven" and fewer than three rows would remain.
    const std::list<ConfigCache> records = {Record(7, "seven", "a"), Record(0, "next", "b"), Record(-5, "last", "c")};

    EXPECT_EQ(DataModel::AddConfigCacheList(records), 3);

    const auto rows = RowsByKey();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows.at("seven").autoId, 7);
    EXPECT_EQ(rows.at("next").autoId, 8);
    EXPECT_EQ(rows.at("last").autoId, 9);
}

TEST_F(DataModelTest, KeysDifferingInCaseAreTwoRows) {
    ASSERT_EQ(DataModel::AddConfigCacheList({Record(0, "Key", "upper"), Record(0, "key", "lower")}), 2);

    ConfigCache row;
    // A third spelling matches neither row, so the lookup compares case as strictly as the unique
    // index does.
    EXPECT_EQ(DataModel::QueryConfigCacheByKey("KEY", &row), 0);
    ASSERT_EQ(DataModel::QueryConfigCacheByKey("Key", &row), 1);
    EXPECT_EQ(row.value, "upper");
    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("key"), 1);
    EXPECT_EQ(RowsByKey().count("Key"), 1U);
}

TEST_F(DataModelTest, LongTextsComeBackWholeAndTheFileHoldsNoneOfThemInClear) {
    // The key is 304 characters long and the value 606, so a fixed buffer of a few hundred bytes
    // on the way in or out would cut them.
    const std::string key = "key-" + std::string(300, 'k');
    const std::string value = "value-" + std::string(600, 'v');
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, key, value)), 1);

    ConfigCache row;
    ASSERT_EQ(DataModel::QueryConfigCacheByKey(key, &row), 1);
    EXPECT_EQ(row.key, key);
    EXPECT_EQ(row.value, value);

    // The connection is closed before the raw bytes of the file are read.
    Storage()->Close();
    const std::string file = qeltest::ReadFile(DbPath());
    // The header text of a plain SQLite file ends in a zero byte, so the length 16 is given
    // explicitly. Without it the string would stop after 15 characters.
    EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));
    // A run of 100 is searched for instead of the whole value, so a part of it stored in clear
    // would be found as well.
    EXPECT_EQ(file.find(std::string(100, 'v')), std::string::npos);
}

TEST_F(DataModelTest, QueryAllAppendsToTheRowsAlreadyInTheList) {
    ASSERT_EQ(DataModel::AddConfigCacheList({Record(0, "a", "1"), Record(0, "b", "2")}), 2);
    std::list<ConfigCache> rows = {Record(42, "held", "before")};

    // The result counts only the rows read by this call, not the record already in the list.
    EXPECT_EQ(DataModel::QueryAllConfigCache(rows), 2);

    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows.front().key, "held");
    EXPECT_EQ(rows.back().key, "b");
}

TEST_F(DataModelTest, AListOfSeveralRecordsIsOneTransactionAndAListOfOneIsNone) {
    // Set up before the first write, so that the BEGIN of the list is seen too.
    StatementTrace trace(Storage());

    EXPECT_EQ(DataModel::AddConfigCacheList({Record(0, "a", "1"), Record(0, "b", "2"), Record(0, "c", "3")}), 3);
    EXPECT_EQ(trace.texts, (std::vector<std::string>{kBegin, kInsert, kInsert, kInsert, kCommit}));

    trace.texts.clear();
    // A single INSERT is atomic by itself in autocommit mode, so the list of one record runs
    // without BEGIN and COMMIT.
    EXPECT_EQ(DataModel::AddConfigCacheList({Record(0, "d", "4")}), 1);
    EXPECT_EQ(trace.texts, std::vector<std::string>{kInsert});

    trace.texts.clear();
    EXPECT_EQ(DataModel::AddConfigCacheList({}), 0);
    EXPECT_TRUE(trace.texts.empty());
    EXPECT_EQ(RowsByKey().size(), 4U);
}

// A trigger refuses the key "refused", so the write of that record fails
// inside SQLite as any failing statement would.
TEST_F(DataModelTest, AListWithAFailingRecordWritesNothingAndCountsNothing) {
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The rows "a"
    // and "b" therefore disappear only if the command rolls back.
    Storage()->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON ConfigCacheTab WHEN NEW.KEY = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    EXPECT_EQ(DataModel::AddConfigCacheList({Record(0, "a", "1"), Record(0, "b", "2"), Record(0, "refused", "3")}),
              0);
    EXPECT_TRUE(RowsByKey().empty());
    // Autocommit is on again only when no transaction is left open. Otherwise the later writes
    // would join the abandoned one.
    EXPECT_TRUE(Storage()->IsAutoCommit());

    EXPECT_EQ(DataModel::AddConfigCache(Record(0, "refused", "3")), 0);
    EXPECT_EQ(DataModel::AddConfigCacheList({Record(0, "a", "1"), Record(0, "b", "2")}), 2);
}

TEST_F(DataModelTest, AFailedDeleteCountsMinusOneUnlikeAMissingKey) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "a", "1")), 1);
    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("missing"), 0);

    // A row trigger fires only for rows that are actually deleted, so "a" has to exist for the
    // delete to fail.
    Storage()->Exec("CREATE TRIGGER keep BEFORE DELETE ON ConfigCacheTab BEGIN SELECT RAISE(ABORT, 'kept'); END;");

    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("a"), -1);
    EXPECT_EQ(DataModel::RemoveAllConfigCache(), -1);
    EXPECT_EQ(RowsByKey().size(), 1U);
}

TEST_F(DataModelTest, ASingleInsertKeepsTheNewRowNumber) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "a", "1")), 1);
    commonutil::AddConfigCacheCommand command(kDbName);
    // The connection has already inserted "a", yet the command reports -1: the number belongs to
    // this command's own insert, not to the connection.
    EXPECT_EQ(command.LastInsertRowId(), -1);

    command.ExecuteSingle(Record(0, "b", "2"));

    EXPECT_EQ(command.Count(), 1);
    EXPECT_EQ(command.LastInsertRowId(), 2);
    EXPECT_EQ(AutoIdOf("b"), 2);
}

TEST_F(DataModelTest, AnUnknownMatchTypeRunsNothing) {
    ASSERT_EQ(DataModel::AddConfigCache(Record(0, "a", "1")), 1);

    commonutil::RemoveConfigCacheCommand remove(kDbName);
    // The record names an existing row, so a type that fell through to some delete would show up
    // in the final row count.
    remove.ExecuteWithMatchType(2, Record(0, "a", ""));
    commonutil::QueryConfigCacheCommond query(kDbName);
    std::list<ConfigCache> rows;
    query.ExecuteWithMatchType(-1, ConfigCache(), rows);

    // An unknown type leaves the count at 0, unlike the -1 of a delete that was tried and failed.
    EXPECT_EQ(remove.Count(), 0);
    EXPECT_EQ(query.Count(), 0);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(qeltest::CountLogLines("} unknown type : 2"), 1);
    EXPECT_EQ(qeltest::CountLogLines("} unknown type : -1"), 1);
    EXPECT_EQ(RowsByKey().size(), 1U);
}

// Has no SetUp of its own, so the database name stays unregistered and the operations find no
// storage.
class DataModelUnregisteredTest : public qeltest::TempDirTest {};

TEST_F(DataModelUnregisteredTest, EveryOperationCountsZero) {
    ConfigCache row = Record(5, "k", "v");
    std::list<ConfigCache> rows = {row};

    EXPECT_FALSE(DataModel::getInst()->CreateSDKCacheTables());
    EXPECT_FALSE(DataModel::getInst()->CreateSDKCacheTableIndexs());
    EXPECT_EQ(DataModel::AddConfigCache(row), 0);
    EXPECT_EQ(DataModel::AddConfigCacheList({row, row}), 0);
    EXPECT_EQ(DataModel::RemoveAllConfigCache(), 0);
    EXPECT_EQ(DataModel::RemoveConfigCacheByKey("k"), 0);
    EXPECT_EQ(DataModel::QueryAllConfigCache(rows), 0);
    EXPECT_EQ(DataModel::QueryConfigCacheByKey("k", &row), 0);

    // Neither the list nor the record passed as output may change when there is no storage to read
    // from.
    EXPECT_EQ(rows.size(), 1U);
    EXPECT_EQ(row.autoId, 5);
    // Only the two "created." lines: nothing else was attempted.
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::"), 2);
    EXPECT_FALSE(qeltest::FileExists(kDbName));
}

}  // namespace
