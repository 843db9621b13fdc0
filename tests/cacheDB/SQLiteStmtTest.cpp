// The database exceptions with their result-code names, and prepared
// statements on a real encrypted database file.
#include <sqlcipher/sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cacheDB/KDTDataException.h"
#include "cacheDB/SQLiteDB.h"
#include "cacheDB/SQLiteException.h"
#include "cacheDB/SQLiteStmt.h"
#include "support/TestSupport.h"

namespace {

using commonutil::IDataManipulation;
using commonutil::KDTDataException;
using commonutil::SQLiteDB;
using commonutil::SQLiteException;
using commonutil::SQLiteResultCodeName;

// One expected pair: a result code and the exact text that the lookup and an exception without a
// message must give for it.
struct NamedCode {
    int code;
    const char* name;
};

// From 266 on these are extended codes: the low byte is the primary code and the rest counts up
// from 1. So 266 is 10 + 1 * 256 and 3082 is 10 + 12 * 256, both variants of SQLITE_IOERR (10).
constexpr NamedCode kNamedCodes[] = {
    {1, "SQLITE_ERROR"},
    {2, "SQLITE_INTERNAL"},
    {3, "SQLITE_PERM"},
    {4, "SQLITE_ABORT"},
    {5, "SQLITE_BUSY"},
    {6, "SQLITE_LOCKED"},
    {7, "SQLITE_NOMEM"},
    {8, "SQLITE_READONLY"},
    {9, "SQLITE_INTERRUPT"},
    {10, "SQLITE_IOERR"},
    {11, "SQLITE_CORRUPT"},
    {12, "SQLITE_NOTFOUND"},
    {13, "SQLITE_FULL"},
    {14, "SQLITE_CANTOPEN"},
    {15, "SQLITE_PROTOCOL"},
    {16, "SQLITE_EMPTY"},
    {17, "SQLITE_SCHEMA"},
    {18, "SQLITE_TOOBIG"},
    {19, "SQLITE_CONSTRAINT"},
    {20, "SQLITE_MISMATCH"},
    {21, "SQLITE_MISUSE"},
    {22, "SQLITE_NOLFS"},
    {23, "SQLITE_AUTH"},
    {24, "SQLITE_FORMAT"},
    {25, "SQLITE_RANGE"},
    {26, "SQLITE_NOTADB"},
    {100, "SQLITE_ROW"},
    {101, "SQLITE_DONE"},
    {266, "SQLITE_IOERR_READ"},
    {522, "SQLITE_IOERR_SHORT_READ"},
    {778, "SQLITE_IOERR_WRITE"},
    {1034, "SQLITE_IOERR_FSYNC"},
    {1290, "SQLITE_IOERR_DIR_FSYNC"},
    {1546, "SQLITE_IOERR_TRUNCATE"},
    {1802, "SQLITE_IOERR_FSTAT"},
    {2058, "SQLITE_IOERR_UNLOCK"},
    {2314, "SQLITE_IOERR_RDLOCK"},
    {2570, "SQLITE_IOERR_DELETE"},
    {2826, "SQLITE_IOERR_BLOCKED"},
    {3082, "SQLITE_IOERR_NOMEM"},
};

// The empty message is what makes the exception look up its text, so both the field and
// GetErrMsg() must match the direct lookup.
TEST(SQLiteExceptionTest, EmptyMessageTakesTheCodeNameFromTheTable) {
    for (const NamedCode& entry : kNamedCodes) {
        SCOPED_TRACE(entry.code);
        EXPECT_STREQ(entry.name, SQLiteResultCodeName(entry.code));
        SQLiteException e(entry.code, "");
        EXPECT_EQ(entry.code, e.code);
        EXPECT_EQ(entry.name, e.message);
        EXPECT_EQ(entry.name, e.GetErrMsg());
    }
}

// An unknown code gives an empty string and not a null pointer, which EXPECT_STREQ would tell
// apart. The value 3338 is 10 + 13 * 256, one step past the last I/O code in the table, and 102 is
// one past SQLITE_DONE.
TEST(SQLiteExceptionTest, CodesOutsideTheTableKeepAnEmptyMessage) {
    // 27 and 28 are SQLite's notice and warning codes, 267 an extended
    // code the table leaves out.
    for (int code : {0, 27, 28, 102, 267, 3338, -1}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ("", SQLiteResultCodeName(code));
        SQLiteException e(code, "");
        EXPECT_EQ(code, e.code);
        EXPECT_EQ("", e.message);
    }
}

TEST(SQLiteExceptionTest, GivenMessageWinsAndTypesAreKeptThroughBaseAndCopy) {
    try {
        // Thrown as the derived type and caught by reference to the base, so GetClassName() still
        // answers for the derived object.
        throw SQLiteException(5, "database is locked");
    } catch (const KDTDataException& e) {
        EXPECT_EQ(5, e.code);
        EXPECT_EQ("database is locked", e.message);
        EXPECT_EQ("SQLiteException", e.GetClassName());
        // Copying through the base type slices the object: code and message survive because they
        // belong to the base, while the class name falls back to the base's.
        KDTDataException copy(e);
        EXPECT_EQ(5, copy.code);
        EXPECT_EQ("database is locked", copy.GetErrMsg());
        EXPECT_EQ("KDTDataException", copy.GetClassName());
    }
    bool caughtAsStd = false;
    try {
        throw SQLiteException(11, "");
    } catch (const std::exception& e) {
        caughtAsStd = true;
        // The pointer form of dynamic_cast yields null instead of throwing, and the ASSERT stops
        // the test before that null could be dereferenced.
        const auto* sqlite = dynamic_cast<const SQLiteException*>(&e);
        ASSERT_NE(nullptr, sqlite);
        EXPECT_EQ("SQLITE_CORRUPT", sqlite->message);
    }
    EXPECT_TRUE(caughtAsStd);
}

// Gives each test its own encrypted database with an empty table t. Statements held in a test body
// are destroyed when the body ends, before TearDown() releases the connection they use.
class SQLiteStmtTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        qeltest::TempDirTest::SetUp();
        // The first argument is the name that GetDBName() returns and that log lines show as
        // [stmt.db]; the second is the file's path.
        db = std::make_unique<SQLiteDB>("stmt.db", Path("stmt.db"), "stmt-test-key");
        // An INTEGER PRIMARY KEY is filled in ascending order here, so ORDER BY id reads rows in
        // the order of insertion. UNIQUE on name is what the constraint tests run into.
        db->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, i INTEGER, big INTEGER, d REAL);");
    }
    void TearDown() override {
        db.reset();
        qeltest::TempDirTest::TearDown();
    }

    // Takes ownership of the raw pointer from the factory, so resetting or leaving the scope of
    // the result finalises the statement.
    std::unique_ptr<IDataManipulation> Prepare(const std::string& sql) {
        return std::unique_ptr<IDataManipulation>(db->CreateDataManipulation(sql));
    }
    // Sets name alone, so i, big and d of such a row are NULL.
    void Insert(const std::string& name) {
        auto stmt = Prepare("INSERT INTO t(name) VALUES(?);");
        stmt->Bind(1, name);
        stmt->Exec(true);
    }

    std::unique_ptr<SQLiteDB> db;
};

TEST_F(SQLiteStmtTest, ExecWithResetInsertsRowAfterRowAndColumnsReadBack) {
    // 2^40 does not fit in 32 bits, so a value cut down on the way in or out would no longer
    // compare equal. The LL suffix makes the shift itself 64 bits wide.
    const long long big = 1LL << 40;
    auto insert = Prepare("INSERT INTO t(name, i, big, d) VALUES(?, ?, ?, ?);");
    for (int n = 1; n <= 3; ++n) {
        // Placeholders are numbered from 1, while the columns read back further down are numbered
        // from 0.
        insert->Bind(1, "row" + std::to_string(n));
        insert->Bind(2, n);
        insert->Bind(3, big + n);
        insert->Bind(4, n + 0.5);
        EXPECT_EQ(1, insert->Exec(true));
    }
    // This resets the smart pointer and so finalises the statement; its log lines, had there been
    // any, would be counted at the end of the test.
    insert.reset();

    auto query = Prepare("SELECT name, i, big, d FROM t ORDER BY id;");
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(query->NextRow());
        std::string name;
        int i = 0;
        long long value = 0;
        query->GetText(0, name);
        query->GetInt(1, i);
        query->GetInt64(2, value);
        EXPECT_EQ("row" + std::to_string(n), name);
        EXPECT_EQ(n, i);
        EXPECT_EQ(big + n, value);
        // A REAL column read as an integer is converted by SQLite.
        query->GetInt(3, i);
        // The conversion cuts towards zero: the stored 1.5, 2.5 and 3.5 read as 1, 2 and 3.
        EXPECT_EQ(n, i);
    }
    EXPECT_FALSE(query->NextRow());
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite exception"));
}

TEST_F(SQLiteStmtTest, NextRowYieldsEachRowThenFalse) {
    auto empty = Prepare("SELECT name FROM t;");
    EXPECT_FALSE(empty->NextRow());

    Insert("a");
    Insert("b");
    auto query = Prepare("SELECT name FROM t ORDER BY id;");
    std::vector<bool> steps;
    // Three steps over two rows: the third one meets the end of the result and must report it as
    // false, not as an exception.
    for (int n = 0; n < 3; ++n) {
        steps.push_back(query->NextRow());
    }
    EXPECT_EQ((std::vector<bool>{true, true, false}), steps);
}

TEST_F(SQLiteStmtTest, GetTextOfNullLeavesTheStringAndTextStopsAtTheFirstNul) {
    auto insert = Prepare("INSERT INTO t(name, i) VALUES(?, ?);");
    // The explicit length of 5 keeps the embedded NUL and what follows it; built from the literal
    // alone the string would already end after "ab".
    insert->Bind(1, std::string("ab\0cd", 5));
    insert->BindNull(2);
    EXPECT_EQ(1, insert->Exec(true));
    insert.reset();

    auto query = Prepare("SELECT name, length(name), i, i IS NULL FROM t;");
    ASSERT_TRUE(query->NextRow());
    std::string name;
    int length = 0;
    int isNull = 0;
    query->GetText(0, name);
    query->GetInt(1, length);
    query->GetInt(3, isNull);
    EXPECT_EQ("ab", name);
    // SQL's length() counts the characters before the first NUL, so it gives 2 here as well,
    // whatever number of bytes is stored.
    EXPECT_EQ(2, length);
    EXPECT_EQ(1, isNull);
    // Column 2 is NULL and GetText() then leaves its output alone. A caller that reuses one string
    // over several rows must clear it, or it keeps the text of an earlier row.
    std::string kept = "kept";
    query->GetText(2, kept);
    EXPECT_EQ("kept", kept);
}

TEST_F(SQLiteStmtTest, BindNullClearsAValueBoundForAnEarlierRow) {
    auto insert = Prepare("INSERT INTO t(name, i) VALUES(?, ?);");
    insert->Bind(1, std::string("first"));
    insert->Bind(2, 7);
    insert->Exec(true);
    insert->Bind(1, std::string("second"));
    // SQLite keeps bindings across a reset, so without this call the second row would be stored
    // with the 7 of the first.
    insert->BindNull(2);
    insert->Exec(true);
    insert.reset();

    auto query = Prepare("SELECT count(*) FROM t WHERE i IS NULL AND name = 'second';");
    ASSERT_TRUE(query->NextRow());
    int count = 0;
    query->GetInt(0, count);
    EXPECT_EQ(1, count);
}

TEST_F(SQLiteStmtTest, EveryBindWithABadIndexRaisesRangeAfterTwoErrorLines) {
    // Two placeholders make 1 and 2 the valid indexes; the loop tries 0 and 3, the nearest ones
    // outside.
    const std::string sql = "INSERT INTO t(name, i) VALUES(?, ?);";
    auto stmt = Prepare(sql);
    // The type of the second argument picks the overload: string, long long, double or int, with
    // BindNull() as the fifth form.
    std::vector<std::function<void(int)>> binds = {
        [&](int index) { stmt->Bind(index, std::string("x")); },
        [&](int index) { stmt->Bind(index, 1LL); },
        [&](int index) { stmt->Bind(index, 1.5); },
        [&](int index) { stmt->Bind(index, 1); },
        [&](int index) { stmt->BindNull(index); },
    };
    int expectedLines = 0;
    for (size_t form = 0; form < binds.size(); ++form) {
        for (int index : {0, 3}) {
            SCOPED_TRACE("form " + std::to_string(form) + " index " + std::to_string(index));
            try {
                binds[form](index);
                ADD_FAILURE() << "no exception";
            } catch (const SQLiteException& e) {
                EXPECT_EQ(SQLITE_RANGE, e.code);
                EXPECT_FALSE(e.message.empty());
            }
            expectedLines += 2;
            // The counts run over the whole log, hence the growing total: 5 forms times 2 indexes
            // times 2 lines ends at 20. BindNull() logs under the name Bind too, or its lines
            // would be missing here.
            EXPECT_EQ(expectedLines, qeltest::CountLogLines("{commonutil::SQLiteStmt::Bind["));
        }
    }
    // The first line names the SQL, the second SQLite's error text.
    EXPECT_EQ(expectedLines, qeltest::CountLogLines("[ERROR]{commonutil::SQLiteStmt::Bind["));
    // Half of the lines, 10 of 20, carry the SQL text.
    EXPECT_EQ(expectedLines / 2, qeltest::CountLogLines("} [stmt.db] sqlite exception(25): " + sql));
    EXPECT_EQ(expectedLines, qeltest::CountLogLines("[stmt.db] sqlite exception(25): "));
    // The statement is still usable after a failed bind.
    stmt->Bind(1, std::string("after"));
    stmt->Bind(2, 2);
    EXPECT_EQ(1, stmt->Exec(true));
}

// Exec() is meant for statements that finish in one step. A row is no error to SQLite, yet it is
// raised here with code 100.
TEST_F(SQLiteStmtTest, ExecOnAQueryThatYieldsARowRaisesRow) {
    Insert("a");
    const std::string sql = "SELECT name FROM t;";
    auto stmt = Prepare(sql);
    try {
        stmt->Exec(true);
        ADD_FAILURE() << "no exception";
    } catch (const SQLiteException& e) {
        EXPECT_EQ(SQLITE_ROW, e.code);
    }
    EXPECT_EQ(2, qeltest::CountLogLines("[ERROR]{commonutil::SQLiteStmt::Exec["));
    EXPECT_EQ(1, qeltest::CountLogLines("} [stmt.db] sqlite exception(100): " + sql));
}

TEST_F(SQLiteStmtTest, ConstraintFailureIsRaisedByTheRequestedReset) {
    Insert("dup");
    auto stmt = Prepare("INSERT INTO t(name) VALUES(?);");
    stmt->Bind(1, std::string("dup"));
    try {
        // Exec() itself stays silent about the failed step. The reset asked for by true returns
        // that step's error again, and the exception comes from there, which the log counts below
        // confirm.
        stmt->Exec(true);
        ADD_FAILURE() << "no exception";
    } catch (const SQLiteException& e) {
        // This is the primary code 19, not the extended code for unique constraints, 2067 (19 + 8
        // * 256).
        EXPECT_EQ(SQLITE_CONSTRAINT, e.code);
        EXPECT_NE(std::string::npos, e.message.find("UNIQUE")) << e.message;
    }
    EXPECT_EQ(0, qeltest::CountLogLines("{commonutil::SQLiteStmt::Exec["));
    EXPECT_EQ(2, qeltest::CountLogLines("[ERROR]{commonutil::SQLiteStmt::Reset["));

    // The reset has cleared the failure: the statement is reusable and its
    // finalisation reports nothing.
    stmt->Bind(1, std::string("other"));
    EXPECT_EQ(1, stmt->Exec(true));
    stmt.reset();
    EXPECT_EQ(0, qeltest::CountLogLines("~SQLiteStmt["));
}

TEST_F(SQLiteStmtTest, DestroyingAStatementWhoseLastStepFailedLogsTwoLines) {
    Insert("dup");
    const std::string sql = "INSERT INTO t(name) VALUES(?);";
    auto stmt = Prepare(sql);
    stmt->Bind(1, std::string("dup"));
    // Without a reset the failure is neither thrown nor logged yet; it stays with the statement
    // until it is finalised.
    EXPECT_NO_THROW(stmt->Exec(false));
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite exception"));
    // Finalising returns the error of the last step, and the destructor logs it instead of
    // throwing: one line with the SQL, one with the last error text.
    stmt.reset();
    EXPECT_EQ(2, qeltest::CountLogLines("[ERROR]{commonutil::SQLiteStmt::~SQLiteStmt["));
    EXPECT_EQ(1, qeltest::CountLogLines("} [stmt.db] sqlite exception(19): " + sql));
    EXPECT_EQ(1, qeltest::CountLogLines("}  lasterr : "));

    auto count = Prepare("SELECT count(*) FROM t;");
    ASSERT_TRUE(count->NextRow());
    int rows = 0;
    count->GetInt(0, rows);
    EXPECT_EQ(1, rows);
}

TEST_F(SQLiteStmtTest, StatementKnowsItsDatabaseAndConnection) {
    std::unique_ptr<IDataManipulation> stmt = Prepare("SELECT 1;");
    // The factory returns the interface type; the cast confirms the concrete class, through which
    // name and handle are read.
    auto* sqliteStmt = dynamic_cast<commonutil::SQLiteStmt*>(stmt.get());
    ASSERT_NE(nullptr, sqliteStmt);
    EXPECT_EQ("stmt.db", sqliteStmt->GetDBName());
    EXPECT_EQ(db->FindDBConnection(), sqliteStmt->GetDBHandle());
}

}  // namespace
