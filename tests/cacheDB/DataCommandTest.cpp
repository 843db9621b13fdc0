// Transaction and failure rules of the command classes, on a storage double
// that records the calls it receives and fails where a test asks it to.
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cacheDB/AddConfigCacheCommand.h"
#include "cacheDB/ConfigCache.h"
#include "cacheDB/IDataManipulation.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/QueryConfigCacheCommond.h"
#include "cacheDB/RemoveConfigCacheCommand.h"
#include "cacheDB/SQLiteException.h"
#include "support/TestSupport.h"

namespace {

using commonutil::ConfigCache;
using commonutil::IDataManipulation;
using commonutil::SQLiteException;

// Selects what Raise throws. kSQLite, kStd and kOther are three unrelated kinds, so each needs a
// handler of its own, and kStdEmpty adds a standard exception whose what() is empty.
enum class Fault { kNone, kSQLite, kStd, kStdEmpty, kOther };

void Raise(Fault fault) {
    switch (fault) {
        case Fault::kNone:
            return;
        case Fault::kSQLite:
            throw SQLiteException(19, "refused");
        case Fault::kStd:
            throw std::runtime_error("boom");
        case Fault::kStdEmpty:
            throw std::runtime_error("");
        case Fault::kOther:
            // An int derives from no exception class, so only a catch-all handler can stop it.
            throw 42;
    }
}

// Storage double that opens no database. The methods a write command uses append to calls, and the
// public fields, set by a test before the command runs, choose which of them throws.
class FakeStorage : public commonutil::IDataStorage {
public:
    // One log shared by the storage and the statements it creates, so the order of prepare,
    // transaction steps and record writes can be compared as a whole.
    std::vector<std::string> calls;
    // False stands for a transaction that is already open. The value stays as the test set it:
    // BeginTransaction and the other transaction calls do not change it.
    bool autoCommit = true;
    // With 0 nothing raises, because the statement's counter is already 1 at its first comparison.
    int failExecAt = 0;  // the n-th Exec of a statement raises (1-based)
    Fault execFault = Fault::kSQLite;
    bool failCommit = false;
    bool failRollback = false;
    int rowsBeforeFault = 0;  // NextRow yields this many rows, then raises

    bool IsOpen() override { return true; }
    sqlite3* Open(const std::string&) override { return nullptr; }
    void Close() override {}
    bool TestOpen() override { return true; }
    commonutil::OpenCheck IsCanOpen() override { return commonutil::OpenCheck::kUsable; }
    void Key(const std::string&) override {}
    bool ReKey(const std::string&, bool) override { return false; }
    void SetKey(const std::string&) override {}
    long long LastInsertRowId() override { return 0; }
    std::string GetName() override { return "fake"; }
    std::string GetPath() override { return "fake"; }
    void Exec(const std::string& sql) override { calls.push_back(sql); }
    // Only declared here, because the body creates a FakeStmt, which is defined further down and
    // itself needs the complete FakeStorage.
    IDataManipulation* CreateDataManipulation(const std::string& sql) override;
    bool IsAutoCommit() override { return autoCommit; }
    void BeginTransaction() override { calls.push_back("BEGIN"); }
    void RollbackTransaction() override {
        // Recorded before the possible throw, so a rollback or commit that fails still shows up in
        // calls.
        calls.push_back("ROLLBACK");
        if (failRollback) {
            throw SQLiteException(1, "cannot rollback - no transaction is active");
        }
    }
    void CommitTransaction() override {
        calls.push_back("COMMIT");
        if (failCommit) {
            throw SQLiteException(5, "database is locked");
        }
    }
};

// Statement double that reads its fault settings from the storage it was created by, which must
// outlive it. The counters belong to the statement, so a newly prepared one starts again at zero.
class FakeStmt : public IDataManipulation {
public:
    explicit FakeStmt(FakeStorage& storage) : storage_(storage) {}

    void Bind(int, const std::string&) override {}
    void Bind(int, long long) override {}
    void Bind(int, double) override {}
    void Bind(int, int) override {}
    void BindNull(int) override {}
    int Exec(bool) override {
        // Counting comes before comparing: with failExecAt 3 the first two calls log "exec" and
        // return 1, and the third throws before it logs anything.
        if (++execs_ == storage_.failExecAt) {
            Raise(storage_.execFault);
        }
        storage_.calls.push_back("exec");
        return 1;
    }
    void Reset() override {}
    bool NextRow() override {
        // With rowsBeforeFault 2 two calls return true and the third throws. The method has no
        // path that returns false, so a reading loop over this double can end only by the
        // exception.
        if (rows_ == storage_.rowsBeforeFault) {
            throw SQLiteException(11, "");
        }
        ++rows_;
        return true;
    }
    // The text names its column, so a test can tell which column a field was filled from.
    void GetText(int column, std::string& out) override { out = "text" + std::to_string(column); }
    // NextRow has already counted the current row, so the first row reads as 1 and the second as
    // 2.
    void GetInt64(int, long long& out) override { out = rows_; }
    void GetInt(int, int& out) override { out = rows_; }

private:
    FakeStorage& storage_;
    int execs_ = 0;
    int rows_ = 0;
};

IDataManipulation* FakeStorage::CreateDataManipulation(const std::string&) {
    calls.push_back("prepare");
    // The double keeps no pointer to the statement, so whoever asked for it has to delete it.
    return new FakeStmt(*this);
}

// A command working on the double instead of a registered database.
template <typename Command>
class OnFake : public Command {
public:
    // The base is constructed with a name that has no registration, then its storage pointer is
    // replaced by the double. The this-> is required because storage is a member of a base that
    // depends on the template parameter.
    explicit OnFake(FakeStorage& fake) : Command("not registered") { this->storage = &fake; }
};

// Builds n records with the distinct keys k0, k1 and so on. The other fields keep the defaults of
// ConfigCache.
std::list<ConfigCache> Records(int n) {
    std::list<ConfigCache> records;
    for (int i = 0; i < n; ++i) {
        ConfigCache record;
        record.key = "k" + std::to_string(i);
        records.push_back(record);
    }
    return records;
}

using Calls = std::vector<std::string>;

class DataCommandTest : public qeltest::TempDirTest {};

// One failure scenario: how many records are written, where the double fails, and the full list of
// calls expected from it.
struct WriteCase {
    const char* name;
    int records;
    int failExecAt;
    bool failCommit;
    bool failRollback;
    Calls calls;
};

// Whatever fails in a write that the guard made a transaction of, the guard
// rolls back and the count is 0; the exception never leaves the command.
TEST_F(DataCommandTest, AFailedWriteInItsOwnTransactionIsRolledBackAndCountsZero) {
    // In "later record" the third of three writes throws, so two "exec" entries are followed by
    // ROLLBACK and no COMMIT. "single record" has neither BEGIN nor ROLLBACK, because one record
    // gets no transaction of its own.
    const std::vector<WriteCase> cases = {
        {"later record", 3, 3, false, false, {"prepare", "BEGIN", "exec", "exec", "ROLLBACK"}},
        {"first record", 3, 1, false, false, {"prepare", "BEGIN", "ROLLBACK"}},
        {"commit", 2, 0, true, false, {"prepare", "BEGIN", "exec", "exec", "COMMIT", "ROLLBACK"}},
        {"commit and rollback", 2, 0, true, true, {"prepare", "BEGIN", "exec", "exec", "COMMIT", "ROLLBACK"}},
        {"single record", 1, 1, false, false, {"prepare"}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStorage fake;
        fake.failExecAt = c.failExecAt;
        fake.failCommit = c.failCommit;
        fake.failRollback = c.failRollback;
        OnFake<commonutil::AddConfigCacheCommand> command(fake);

        command.ExecuteWithMatchType(0, Records(c.records));

        EXPECT_EQ(command.Count(), 0);
        // Comparing the whole list also shows that nothing was called after the last expected
        // entry.
        EXPECT_EQ(fake.calls, c.calls);
    }
}

// Records that join a transaction someone else opened stay in it until
// that owner ends it, so what they changed is counted.
TEST_F(DataCommandTest, AWriteInsideAnOpenTransactionNeitherCommitsNorRollsBack) {
    FakeStorage fake;
    fake.autoCommit = false;
    OnFake<commonutil::AddConfigCacheCommand> command(fake);

    command.ExecuteWithMatchType(0, Records(3));
    EXPECT_EQ(command.Count(), 3);
    EXPECT_EQ(fake.calls, (Calls{"prepare", "exec", "exec", "exec"}));

    fake.calls.clear();
    // The second run prepares a new statement whose counter starts at zero, so its third record
    // fails. The two before it remain counted, and no ROLLBACK may appear, since ending the
    // transaction is up to its owner.
    fake.failExecAt = 3;
    command.ExecuteWithMatchType(0, Records(3));
    EXPECT_EQ(command.Count(), 2);
    EXPECT_EQ(fake.calls, (Calls{"prepare", "exec", "exec"}));
}

TEST_F(DataCommandTest, EachKindOfExceptionIsCaughtAndLoggedOnce) {
    struct Case {
        Fault fault;
        const char* line;  // nullptr: the layer that raised it logs it
    };
    const std::vector<Case> cases = {
        {Fault::kSQLite, nullptr},
        {Fault::kStd, "{commonutil::LogStdException["},
        {Fault::kStdEmpty, "{commonutil::LogStdException["},
        {Fault::kOther, "{commonutil::LogUnknownException["},
    };
    for (const Case& c : cases) {
        FakeStorage fake;
        fake.failExecAt = 1;
        fake.execFault = c.fault;
        OnFake<commonutil::RemoveConfigCacheCommand> command(fake);

        command.ExecuteWithMatchType(1, ConfigCache());

        // A delete that fails counts -1 for each kind of exception, whereas a failed write counts
        // 0.
        EXPECT_EQ(command.Count(), -1);
    }
    const std::vector<std::string> lines = qeltest::MainLogLines();
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("{commonutil::");
        if (at != std::string::npos) {
            // The search for "} " starts at the location prefix, so it finds the brace that closes
            // it. Adding 2 skips the brace and the blank, which leaves only the message.
            texts.push_back(line.substr(line.find("} ", at) + 2));
        }
    }
    // Four cases give three messages: the double throws its SQLiteException without logging, and
    // the command adds no line for that kind.
    EXPECT_EQ(texts, (std::vector<std::string>{"std exception : boom", "unknown std exception : ", "unknown exception !"}));
}

TEST_F(DataCommandTest, AQueryThatFailsMidwayKeepsTheRowsReadBeforeIt) {
    FakeStorage fake;
    fake.rowsBeforeFault = 2;
    OnFake<commonutil::QueryConfigCacheCommond> command(fake);
    // The list starts with one default record, so the two rows read before the fault must bring it
    // to three.
    std::list<ConfigCache> rows(1);

    command.ExecuteWithMatchType(0, ConfigCache(), rows);

    EXPECT_EQ(command.Count(), 2);
    ASSERT_EQ(rows.size(), 3U);
    // The last record comes from the second row, hence number 2. Its key and value carry the texts
    // of columns 1 and 2, which shows the column order the query reads.
    EXPECT_EQ(rows.back().autoId, 2);
    EXPECT_EQ(rows.back().key, "text1");
    EXPECT_EQ(rows.back().value, "text2");
}

}  // namespace
