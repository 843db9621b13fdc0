// Connections of SQLiteDB on real encrypted database files: keys, the
// probe and the damaged-file path, file attributes, one connection per
// thread, transactions and the error lines.
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cacheDB/IDataManipulation.h"
#include "cacheDB/SQLiteDB.h"
#include "cacheDB/SQLiteException.h"
#include "log/LogMask.h"
#include "support/TestSupport.h"
#include "win32/win32.h"

namespace {

using commonutil::IDataManipulation;
using commonutil::OpenCheck;
using commonutil::SQLiteDB;
using commonutil::SQLiteException;

// Both keys are 64 characters long, so they differ in content alone. Some tests pass that length
// to sqlite3_key as a literal 64.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kOtherKey[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Put into SQL between single quotes, so it must not contain one.
constexpr char kSecret[] = "a value that must not be readable on disk";

// Runs sql on a connection of its own, keyed with key when it is not empty;
// the SQLite result code.
int RawExec(const std::string& path, const std::string& key, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK && !key.empty()) {
        // The key has to be set after the open and before the first statement. A wrong key is not
        // noticed here but when the statement reads the file, which then gives SQLITE_NOTADB.
        rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Reached on failure too: a failed open can still hand back a handle that has to be closed,
    // and closing a null handle does nothing.
    sqlite3_close(db);
    return rc;
}

// An encrypted file with one table and one row, made without SQLiteDB so
// that the probe has not yet been recorded for its path.
void CreateEncryptedFile(const std::string& path, const std::string& key) {
    ASSERT_EQ(SQLITE_OK, RawExec(path, key, std::string("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('") +
                                                kSecret + "');"));
}

// The single integer the query yields, through the object's connection.
long long QueryInt(SQLiteDB& db, const std::string& sql) {
    // The caller owns the statement that CreateDataManipulation returns; here it is deleted on
    // return.
    std::unique_ptr<IDataManipulation> stmt(db.CreateDataManipulation(sql));
    EXPECT_TRUE(stmt->NextRow());
    long long value = -1;
    stmt->GetInt64(0, value);
    return value;
}

// Zero stands for no exception and equals SQLITE_OK. Exceptions of other types are passed on and
// fail the test.
int CodeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const SQLiteException& e) {
        return e.code;
    }
    return 0;
}

bool IsReadOnly(const std::string& path) {
    win32::WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(win32::GetFileAttributesExA(path.c_str(), win32::GetFileExInfoStandard, &data));
    return (data.dwFileAttributes & win32::FILE_ATTRIBUTE_READONLY) != 0;
}

bool IsRecorded(const std::string& path) {
    // Looks up with find, because operator[] would add an entry for a path that was never probed.
    auto it = commonutil::g_testedDbFiles.find(path);
    return it != commonutil::g_testedDbFiles.end() && it->second == "true";
}

// An encrypted file of many pages (1024 bytes each) with one byte changed
// in the middle of the file, far from the schema on the first page.
void CreateFileDamagedOnALaterPage(const std::string& path) {
    // One transaction around the 2000 inserts avoids a commit, with its file synchronisation, for
    // each row.
    std::string sql = "CREATE TABLE t(v TEXT); BEGIN;";
    for (int i = 0; i < 2000; ++i) {
        sql += "INSERT INTO t VALUES('row " + std::to_string(i) + "');";
    }
    ASSERT_EQ(SQLITE_OK, RawExec(path, kKey, sql + "COMMIT;"));
    std::string bytes = qeltest::ReadFile(path);
    // More than 16 pages guarantee that the middle of the file is well away from the first page.
    ASSERT_GT(bytes.size(), 16u * 1024);
    // Flips one bit; in a file of 65536 bytes that is byte 32868. The first page still decrypts,
    // so the key looks right and the damage shows when the later page is read.
    bytes[bytes.size() / 2 + 100] ^= 0x01;
    ASSERT_TRUE(qeltest::WriteFile(path, bytes));
}

class SQLiteDBTest : public qeltest::TempDirTest {
protected:
    void TearDown() override {
        // Both settings are static and hold for each SQLiteDB object, so they are put back even
        // when a test left early through an ASSERT.
        SQLiteDB::TestSetBusyTimeoutMs(0);
        SQLiteDB::TestSetIntegrityCheck(true);
        TempDirTest::TearDown();
    }
};

TEST_F(SQLiteDBTest, FileOnDiskIsEncryptedAndCreatedWithFullAutoVacuum) {
    const std::string path = Path("cache.db");
    {
        // The inner scope destroys the object before the raw bytes are read, so they are those of
        // a closed database.
        SQLiteDB db("cache.db", path, kKey);
        db.Exec("CREATE TABLE t(v TEXT);");
        db.Exec(std::string("INSERT INTO t VALUES('") + kSecret + "');");
        // In SQLite 1 means full auto-vacuum and 0 means none.
        EXPECT_EQ(1, QueryInt(db, "PRAGMA auto_vacuum;"));
    }
    const std::string bytes = qeltest::ReadFile(path);
    ASSERT_GE(bytes.size(), 16u);
    // The length is given because the header's 16th byte is a zero, at which a plain C string
    // would end.
    EXPECT_NE(std::string("SQLite format 3\0", 16), bytes.substr(0, 16));
    EXPECT_EQ(std::string::npos, bytes.find(kSecret));
    EXPECT_EQ(SQLITE_NOTADB, RawExec(path, "", "SELECT count(*) FROM t;"));
    EXPECT_EQ(SQLITE_NOTADB, RawExec(path, kOtherKey, "SELECT count(*) FROM t;"));
    // Shows that the file itself is good, so the two refusals above come from the missing and the
    // wrong key.
    EXPECT_EQ(SQLITE_OK, RawExec(path, kKey, "SELECT count(*) FROM t;"));
}

TEST_F(SQLiteDBTest, AutoVacuumPragmaLeavesAnExistingFileAsItIs) {
    const std::string path = Path("old.db");
    CreateEncryptedFile(path, kKey);
    SQLiteDB db("old.db", path, kKey);
    EXPECT_EQ(0, QueryInt(db, "PRAGMA auto_vacuum;"));
    EXPECT_EQ(1, QueryInt(db, "SELECT count(*) FROM t;"));
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite exception"));
}

TEST_F(SQLiteDBTest, RightWrongAndMissingKey) {
    struct Case {
        const char* name;
        const char* key;
        OpenCheck canOpen;    // IsCanOpen
        bool probe;           // TestOpen after the first use
        int firstUse;         // code raised by the first statement
        int laterUse;         // code raised by the next one
    };
    // With an empty key the check answers usable although the file is encrypted; the refusal comes
    // with the first statement. With a wrong key the check already refuses.
    const Case cases[] = {
        {"right", kKey, OpenCheck::kUsable, true, 0, 0},
        {"wrong", kOtherKey, OpenCheck::kUnusable, false, SQLITE_NOTADB, SQLITE_NOTADB},
        {"none", "", OpenCheck::kUsable, false, SQLITE_NOTADB, SQLITE_NOTADB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".db");
        CreateEncryptedFile(path, kKey);
        SQLiteDB db(c.name, path, c.key);
        // The order matters: the check runs before the object has a connection, the first
        // statement opens one, and TestOpen then probes that connection.
        EXPECT_EQ(c.canOpen, db.IsCanOpen());
        EXPECT_EQ(c.firstUse, CodeOf([&] { db.Exec("SELECT count(*) FROM t;"); }));
        EXPECT_EQ(c.laterUse, CodeOf([&] { db.Exec("SELECT count(*) FROM t;"); }));
        EXPECT_EQ(c.probe, db.TestOpen());
        EXPECT_EQ(c.probe, IsRecorded(path));
        // The line is written when the connection is opened, so two failing statements on the same
        // connection still give one line.
        const int damaged = qeltest::CountLogLines(std::string("db file damaged : ") + c.name +
                                                   " Rename Return1last error");
        EXPECT_EQ(c.probe ? 0 : 1, damaged);
    }
    // These counts cover the three cases together. The right key gives the success line, the wrong
    // key the failure line, and the empty key neither.
    EXPECT_EQ(1, qeltest::CountLogLines("Succeed to test open the db"));
    EXPECT_EQ(1, qeltest::CountLogLines("Fail to open the db"));
}

TEST_F(SQLiteDBTest, RecordedPathSkipsTheProbe) {
    const std::string path = Path("cache.db");
    CreateEncryptedFile(path, kKey);
    // Same path, different key: the record of tested files goes by path, so a refusal must not
    // enter it or answer for the object with the right key.
    SQLiteDB wrong("wrong", path, kOtherKey);
    EXPECT_EQ(OpenCheck::kUnusable, wrong.IsCanOpen());
    EXPECT_FALSE(IsRecorded(path));

    SQLiteDB right("right", path, kKey);
    EXPECT_EQ(OpenCheck::kUsable, right.IsCanOpen());
    EXPECT_TRUE(IsRecorded(path));
    EXPECT_EQ(1, qeltest::CountLogLines("Succeed to test open the db"));
    // Once recorded, the check no longer runs the probe, whatever the key.
    EXPECT_EQ(OpenCheck::kUsable, wrong.IsCanOpen());
    // Comes from the last check alone, which found the path recorded and answered without reading
    // the file.
    EXPECT_EQ(1, qeltest::CountLogLines("has tested, success"));
    // The refusal was checked twice before it counted.
    EXPECT_EQ(3, qeltest::CountLogLines("sqlite3_exec, nRet = "));
}

TEST_F(SQLiteDBTest, GarbageFileFailsTheProbeAndEveryConnectionIsClosed) {
    const std::string path = Path("garbage.db");
    // Eight kilobytes of one repeated byte can hold no first page that decrypts under any of the
    // keys used here.
    const std::string garbage(8192, '\x5a');
    ASSERT_TRUE(qeltest::WriteFile(path, garbage));
    SQLiteDB db("garbage.db", path, kKey);
    EXPECT_EQ(OpenCheck::kUnusable, db.IsCanOpen());

    // The first statement opens a connection, the probe fails, that connection is closed and a new
    // one takes its place. The statement then runs on the new one and raises the code.
    EXPECT_EQ(SQLITE_NOTADB, CodeOf([&] { db.Exec("CREATE TABLE t(v TEXT);"); }));
    EXPECT_EQ(1, qeltest::CountLogLines("[ WARN]{commonutil::SQLiteDB::GetDBConnection["));
    EXPECT_EQ(1, qeltest::CountLogLines("} db file damaged : garbage.db Rename Return1last error"));
    EXPECT_EQ(1, qeltest::CountLogLines("sqlite3_close()， resCode = 0"));
    // Must hold before the second thread starts, since the test is about that thread closing this
    // connection.
    ASSERT_TRUE(db.IsOpen());

    // A second thread's first use fails the probe too and closes both
    // connections, this thread's included.
    std::thread other([&] {
        EXPECT_EQ(SQLITE_NOTADB, CodeOf([&] { db.Exec("SELECT 1;"); }));
        EXPECT_TRUE(db.IsOpen());
        // Ends the connection that replaced the two closed ones, so neither thread has one
        // afterwards.
        db.Close();
    });
    other.join();
    EXPECT_EQ(2, qeltest::CountLogLines("db file damaged : garbage.db"));
    // One close from this thread's failed probe, two from the other thread's, which ends both
    // connections, and one from its Close make four.
    EXPECT_EQ(4, qeltest::CountLogLines("sqlite3_close()， resCode = 0"));
    EXPECT_FALSE(db.IsOpen());
    // The damaged-file path logs a rename, yet the file must still be there under its name with
    // the same bytes.
    EXPECT_EQ(garbage, qeltest::ReadFile(path));
    EXPECT_FALSE(IsRecorded(path));
}

// Only a file that SQLCipher read and refused, or found damaged, is
// unusable; a file that cannot be read now, or is not a regular file, is
// unavailable and left as it is.
TEST_F(SQLiteDBTest, CheckTellsADamagedFileFromOneThatCannotBeCheckedNow) {
    const std::string target = Path("target.db");
    CreateEncryptedFile(target, kKey);
    // The read-only mode would be lost if the attribute step followed the link to this file. It is
    // compared again at the end.
    ASSERT_EQ(chmod(target.c_str(), 0400), 0);
    // Declared outside the loop because the busy case opens it and its transaction has to last
    // until the checks are done.
    sqlite3* holder = nullptr;
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        OpenCheck expected;
    };
    const Case cases[] = {
        {"damaged", [](const std::string& path) { CreateFileDamagedOnALaterPage(path); }, OpenCheck::kUnusable},
        {"busy",
         [&](const std::string& path) {
             CreateEncryptedFile(path, kKey);
             // Opened without SQLiteDB, so this connection is not registered there and cannot be
             // closed by it.
             ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr));
             ASSERT_EQ(SQLITE_OK, sqlite3_key(holder, kKey, 64));
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES('x');", nullptr,
                                               nullptr, nullptr));
             // The lock is not released during the check, so a short wait lets it give up with
             // kBusy after about 50 milliseconds.
             SQLiteDB::TestSetBusyTimeoutMs(50);
         },
         OpenCheck::kBusy},
        {"directory", [](const std::string& path) { qeltest::MakeDir(path + "/inside"); }, OpenCheck::kUnavailable},
        {"fifo", [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, OpenCheck::kUnavailable},
        {"link", [&](const std::string& path) { ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); },
         OpenCheck::kUnavailable},
        {"dangling link",
         [&](const std::string& path) { ASSERT_EQ(0, symlink(Path("nowhere.db").c_str(), path.c_str())); },
         OpenCheck::kUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".db");
        c.make(path);
        struct stat before {};
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        // Reading a FIFO here would block the test itself.
        const bool regular = S_ISREG(before.st_mode);
        // Irregular entries are compared by inode and mode alone, and an empty text takes the
        // place of their content.
        const std::string bytes = regular ? qeltest::ReadFile(path) : "";
        SQLiteDB db(c.name, path, kKey);
        EXPECT_EQ(c.expected, db.IsCanOpen());
        EXPECT_FALSE(IsRecorded(path));
        if (c.expected == OpenCheck::kUnavailable) {
            // No connection opens it either.
            EXPECT_EQ(SQLITE_CANTOPEN, CodeOf([&] { db.Exec("SELECT 1;"); }));
        }
        struct stat after {};
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        // Compared inside EXPECT_TRUE so that a failure prints a short message and not the binary
        // content of the file.
        EXPECT_TRUE(bytes == (regular ? qeltest::ReadFile(path) : "")) << "the file changed";
        // The short wait belongs to the busy case alone and is taken back before the next file is
        // checked.
        SQLiteDB::TestSetBusyTimeoutMs(0);
    }
    // The commit succeeds only if the check left the holder's transaction and its file intact.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr));
    sqlite3_close(holder);
    // Once by the check and once by the connection, for each of the four.
    EXPECT_EQ(8, qeltest::CountLogLines("is not a regular file, it is left untouched"));
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0400u, st.st_mode & 07777);
    // Opening the dangling link with the create flag would have made its target, so the missing
    // file shows that no open took place.
    EXPECT_FALSE(qeltest::FileExists(Path("nowhere.db")));
}

TEST_F(SQLiteDBTest, IntegrityCheckCanBeTurnedOffForBenchmarks) {
    const std::string path = Path("damaged.db");
    CreateFileDamagedOnALaterPage(path);
    // Takes effect for objects created later as well, since the setting is static; TearDown turns
    // the check on again.
    SQLiteDB::TestSetIntegrityCheck(false);
    SQLiteDB db("damaged.db", path, kKey);
    // The damage lies on a page that reading the schema does not touch, so without the full check
    // the file counts as usable.
    EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen());
    EXPECT_EQ(0, qeltest::CountLogLines("quick_check"));
}

// Another connection's write transaction is waited for, as a connection
// waits for it, instead of being taken for an unreadable file.
TEST_F(SQLiteDBTest, CheckWaitsForAnotherConnectionsWriteTransaction) {
    const std::string path = Path("cache.db");
    CreateEncryptedFile(path, kKey);
    sqlite3* writer = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_key(writer, kKey, 64));
    // An exclusive transaction keeps other connections from reading too, so the check cannot
    // finish until the commit.
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES('late');", nullptr, nullptr, nullptr));
    int commitRc = -1;
    // The commit waits for the log line the check writes after keying its handle. Committing
    // earlier would let the check pass without ever meeting the lock.
    std::thread committer([&] {
        // The check has its handle keyed and is about to read.
        EXPECT_TRUE(qeltest::WaitUntil([] { return qeltest::CountLogLines("IsCanOpen, key = ") == 1; }));
        commitRc = sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr);
    });
    SQLiteDB db("cache.db", path, kKey);
    EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen());
    // Joined before commitRc is read and the writer is closed, since the thread uses both.
    committer.join();
    EXPECT_EQ(SQLITE_OK, commitRc);
    sqlite3_close(writer);
    // One row comes from CreateEncryptedFile and one from the writer, so the committed row is
    // visible as well.
    EXPECT_EQ(2, QueryInt(db, "SELECT count(*) FROM t;"));
}

// A file that already has tables is only read by a new connection: full
// auto-vacuum is chosen only for a file without a schema.
TEST_F(SQLiteDBTest, ReopeningAFileThatHasTablesLeavesItsBytesUnchanged) {
    const std::string path = Path("cache.db");
    {
        // Full auto-vacuum is set here, while the file has no schema yet, and it is stored in the
        // file.
        SQLiteDB db("cache.db", path, kKey);
        db.Exec("CREATE TABLE t(v TEXT);");
        db.Exec("INSERT INTO t VALUES('kept');");
    }
    const std::string bytes = qeltest::ReadFile(path);
    {
        SQLiteDB db("cache.db", path, kKey);
        EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen());
        EXPECT_EQ(1, QueryInt(db, "SELECT count(*) FROM t;"));
        // The value now comes from the file itself, as set by the first object.
        EXPECT_EQ(1, QueryInt(db, "PRAGMA auto_vacuum;"));
    }
    // Equal bytes mean that neither the check nor the new connection wrote a page, not even to set
    // a mode that was already in force.
    EXPECT_TRUE(bytes == qeltest::ReadFile(path)) << "the file changed";
    EXPECT_FALSE(qeltest::FileExists(path + "-journal"));
}

TEST_F(SQLiteDBTest, ReadOnlyFileLosesItsReadOnlyBitBeforeTheOpen) {
    struct Case {
        const char* name;
        std::function<void(SQLiteDB&)> open;
    };
    // A file can be opened by a statement or by the check, and either way has to clear the
    // attribute first.
    const Case cases[] = {
        {"connection", [](SQLiteDB& db) { db.Exec("INSERT INTO t VALUES('x');"); }},
        {"check", [](SQLiteDB& db) { EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".db");
        CreateEncryptedFile(path, kKey);
        // Set after the file has been filled. The test looks at the attribute itself because a
        // process run by root could write in spite of it.
        ASSERT_TRUE(win32::SetFileAttributesA(path.c_str(), win32::FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(IsReadOnly(path));
        SQLiteDB db(c.name, path, kKey);
        c.open(db);
        EXPECT_FALSE(IsReadOnly(path));
    }
    EXPECT_EQ(0, qeltest::CountLogLines("failure !"));
}

TEST_F(SQLiteDBTest, MissingFileIsReportedAndCreated) {
    struct Case {
        const char* name;
        std::function<void(SQLiteDB&)> open;
    };
    // The statement and the check each meet a missing file on their own path, so one case's file
    // does not exist when the other begins.
    const Case cases[] = {
        {"connection", [](SQLiteDB& db) { db.Exec("CREATE TABLE t(v TEXT);"); }},
        {"check", [](SQLiteDB& db) { EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen()); }},
    };
    int warnings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string("missing-") + c.name + ".db");
        SQLiteDB db(c.name, path, kKey);
        c.open(db);
        EXPECT_TRUE(qeltest::FileExists(path));
        // The counter rises before the comparison: one warning after the first case, two after the
        // second. Opening a missing file must log exactly one.
        EXPECT_EQ(++warnings, qeltest::CountLogLines("[ WARN]{commonutil::SQLiteDB::SetReadAndWriteAttribute["));
        EXPECT_EQ(warnings, qeltest::CountLogLines("} GetFileAttributesEx failure !"));
    }
}

TEST_F(SQLiteDBTest, FailedOpenClosesItsHandleRaisesAndRegistersNothing) {
    // A file in a directory that does not exist cannot be created.
    const std::string path = Path("missing/dir.db");
    SQLiteDB db("dir.db", path, kKey);
    // The check runs before the memory is measured, so whatever it leaves allocated in SQLite does
    // not disturb the comparison.
    EXPECT_EQ(OpenCheck::kUnavailable, db.IsCanOpen());
    EXPECT_EQ(1, qeltest::CountLogLines("} Fail to open the db"));

    const long long memoryBefore = sqlite3_memory_used();
    EXPECT_EQ(SQLITE_CANTOPEN, CodeOf([&] { db.Exec("SELECT 1;"); }));
    // SQLite's own allocations are back where they were: the handle that
    // the failed open returned has been closed.
    EXPECT_EQ(memoryBefore, sqlite3_memory_used());
    // The thread must have no entry for the failed open; a later statement would otherwise use a
    // closed handle.
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(1, qeltest::CountLogLines("[ERROR]{commonutil::SQLiteDB::Open["));
    EXPECT_EQ(1, qeltest::CountLogLines("} [dir.db] sqlite exception(14): unable to open database file"));
}

TEST_F(SQLiteDBTest, SecondThreadGetsItsOwnConnectionWithoutASecondProbe) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    db.Exec("CREATE TABLE t(v TEXT);");
    // The first connection probes the file and records its path, which is why the second thread
    // needs no probe of its own.
    sqlite3* mine = db.GetDBConnection();

    sqlite3* theirs = nullptr;
    std::thread other([&] {
        // FindDBConnection looks for a connection without opening one. It gives null here although
        // the object already has one for the main thread.
        EXPECT_EQ(nullptr, db.FindDBConnection());
        db.Exec("INSERT INTO t VALUES('from the other thread');");
        theirs = db.FindDBConnection();
    });
    other.join();
    ASSERT_NE(nullptr, theirs);
    EXPECT_NE(mine, theirs);
    // The second thread's connection must not have replaced the one registered for this thread.
    EXPECT_EQ(mine, db.GetDBConnection());
    EXPECT_EQ(1, QueryInt(db, "SELECT count(*) FROM t;"));
    // TestOpen is entered once per connection. The first call runs its statement, the second finds
    // the path recorded, so each of the next two lines appears once.
    EXPECT_EQ(2, qeltest::CountLogLines("{commonutil::SQLiteDB::TestOpen["));
    EXPECT_EQ(1, qeltest::CountLogLines("} sqlite3_exec, nRet = 0"));
    EXPECT_EQ(1, qeltest::CountLogLines("} has tested, success"));
    EXPECT_EQ(2, qeltest::CountLogLines("} db file is not corrupted."));
}

TEST_F(SQLiteDBTest, FirstUsesOfManyThreadsOpenOneConnectionEach) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    // This thread's first use creates the table and records the path, so each of the six threads
    // later logs "has tested, success".
    db.Exec("CREATE TABLE t(v INTEGER);");
    constexpr int kThreads = 6;
    std::promise<void> go;
    // All threads wait on one shared state and are released together, so that their first uses
    // overlap as far as possible.
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes its own element. No lock is needed and no growth
    // moves the elements.
    std::vector<sqlite3*> connections(kThreads, nullptr);
    for (int n = 0; n < kThreads; ++n) {
        // The number is captured by value because the loop variable has moved on by the time the
        // thread reads it.
        threads.emplace_back([&, n] {
            start.wait();
            db.Exec("INSERT INTO t VALUES(" + std::to_string(n) + ");");
            connections[n] = db.FindDBConnection();
        });
    }
    go.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }
    connections.push_back(db.FindDBConnection());
    // Sorting puts equal pointers next to each other, as std::unique needs, and a null pointer at
    // the front, where the next line looks for it.
    std::sort(connections.begin(), connections.end());
    EXPECT_NE(nullptr, connections.front());
    EXPECT_EQ(connections.end(), std::unique(connections.begin(), connections.end()));
    EXPECT_EQ(kThreads, QueryInt(db, "SELECT count(*) FROM t;"));
    EXPECT_EQ(kThreads, qeltest::CountLogLines("has tested, success"));
    db.Close();
    // One Close ends the connections of the six threads, which have already finished, and this
    // thread's own: seven lines.
    EXPECT_EQ(kThreads + 1, qeltest::CountLogLines("} [cache.db] sqlite3_close()， resCode = 0"));
}

TEST_F(SQLiteDBTest, CloseAndKeyActOnlyForAThreadThatHasAConnection) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    // The promises fix the order of the two threads: the other one opens, this one calls Close and
    // Key without a connection, the other one inserts, this one closes both.
    std::promise<void> opened;
    std::promise<void> closedElsewhere;
    std::promise<void> inserted;
    std::promise<void> closedHere;
    std::thread other([&] {
        db.Exec("CREATE TABLE t(v TEXT);");
        opened.set_value();
        closedElsewhere.get_future().wait();
        EXPECT_TRUE(db.IsOpen());
        EXPECT_EQ(0, CodeOf([&] { db.Exec("INSERT INTO t VALUES('still open');"); }));
        inserted.set_value();
        closedHere.get_future().wait();
        EXPECT_FALSE(db.IsOpen());
    });
    opened.get_future().wait();
    // This thread has not used the object yet, so the call must end in a warning and leave the
    // other thread's connection alone. The same goes for Key on the next line, whose wrong key
    // would otherwise break the insert that follows.
    db.Close();
    db.Key(kOtherKey);
    EXPECT_EQ(1, qeltest::CountLogLines("[ WARN]{commonutil::SQLiteDB::Close["));
    EXPECT_EQ(1, qeltest::CountLogLines("[ WARN]{commonutil::SQLiteDB::Key["));
    EXPECT_EQ(2, qeltest::CountLogLines("} SQLiteDB is not opened yet !"));
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite3_close()"));
    closedElsewhere.set_value();
    inserted.get_future().wait();

    // With a connection of its own, this thread's Close ends both.
    EXPECT_EQ(1, QueryInt(db, "SELECT count(*) FROM t;"));
    // QueryInt has just given this thread a connection, so this Close acts, unlike the first, and
    // two close lines appear.
    db.Close();
    EXPECT_EQ(2, qeltest::CountLogLines("sqlite3_close()， resCode = 0"));
    EXPECT_FALSE(db.IsOpen());
    // Set after the Close, as the other thread would otherwise test IsOpen too early.
    closedHere.set_value();
    other.join();
}

TEST_F(SQLiteDBTest, OpenOnAThreadThatHasAConnectionReturnsNull) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    sqlite3* conn = db.GetDBConnection();
    // A second connection for the same thread is refused with a warning. The null result is not an
    // error code, and the registered connection stays in use.
    EXPECT_EQ(nullptr, db.Open(db.GetPath()));
    EXPECT_EQ(1, qeltest::CountLogLines("[ WARN]{commonutil::SQLiteDB::Open["));
    EXPECT_EQ(1, qeltest::CountLogLines("} SQLiteDB is already opened !"));
    EXPECT_EQ(conn, db.FindDBConnection());
    EXPECT_EQ("cache.db", db.GetName());
    EXPECT_EQ(Path("cache.db"), db.GetPath());
}

TEST_F(SQLiteDBTest, FailingStatementsLogThreeLinesAndRaiseTheSQLiteCode) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    struct Case {
        const char* function;
        const char* call;
        std::function<void(const std::string&)> run;
    };
    // Two ways to hand over SQL, each with the SQLite call it logs. The delete would free a
    // statement if the preparation succeeded against expectation.
    const Case cases[] = {
        {"Exec", "sqlite3_exec", [&](const std::string& sql) { db.Exec(sql); }},
        {"CreateDataManipulation", "sqlite3_prepare_v2",
         [&](const std::string& sql) { delete db.CreateDataManipulation(sql); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The call's name makes the statement unique, for example "SELEC sqlite3_exec;", so each
        // case can count its own lines in the shared log.
        const std::string sql = std::string("SELEC ") + c.call + ";";
        try {
            c.run(sql);
            ADD_FAILURE() << "no exception";
        } catch (const SQLiteException& e) {
            EXPECT_EQ(SQLITE_ERROR, e.code);
            EXPECT_EQ("near \"SELEC\": syntax error", e.message);
        }
        EXPECT_EQ(1, qeltest::CountLogLines(std::string("[ INFO]{commonutil::SQLiteDB::") + c.function + "["));
        EXPECT_EQ(1, qeltest::CountLogLines(std::string("} [cache.db] ") + c.call + "(" + sql + ")"));
        EXPECT_EQ(1, qeltest::CountLogLines("} [cache.db] sqlite exception(1): " + sql));
    }
    EXPECT_EQ(2, qeltest::CountLogLines("} [cache.db] sqlite exception(1): near \"SELEC\": syntax error"));
    // Each failure logs one information line with the call and two error lines, one with the
    // statement and one with SQLite's message, so two cases give four errors.
    EXPECT_EQ(4, qeltest::CountLogLines("[ERROR]"));
}

TEST_F(SQLiteDBTest, TransactionsAndTheAutocommitState) {
    SQLiteDB db("cache.db", Path("cache.db"), kKey);
    db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);");
    EXPECT_TRUE(db.IsAutoCommit());

    db.BeginTransaction();
    EXPECT_FALSE(db.IsAutoCommit());
    // SQLite does not nest transactions. The refused second begin must leave the first one open,
    // as the autocommit state two lines further on shows.
    EXPECT_EQ(SQLITE_ERROR, CodeOf([&] { db.BeginTransaction(); }));
    EXPECT_EQ(1, qeltest::CountLogLines("cannot start a transaction within a transaction"));
    EXPECT_FALSE(db.IsAutoCommit());
    db.Exec("INSERT INTO t(v) VALUES('rolled back');");
    db.RollbackTransaction();
    EXPECT_TRUE(db.IsAutoCommit());
    EXPECT_EQ(0, QueryInt(db, "SELECT count(*) FROM t;"));

    db.BeginTransaction();
    db.Exec("INSERT INTO t(v) VALUES('a');");
    db.Exec("INSERT INTO t(v) VALUES('b');");
    // The rollback also undid the AUTOINCREMENT counter, so the rows get the ids 1 and 2 and not 2
    // and 3.
    EXPECT_EQ(2, db.LastInsertRowId());
    db.CommitTransaction();
    EXPECT_TRUE(db.IsAutoCommit());
    EXPECT_EQ(2, QueryInt(db, "SELECT count(*) FROM t;"));
    // Without an open transaction SQLite refuses a commit, and the wrapper passes the error on
    // instead of ignoring it.
    EXPECT_EQ(SQLITE_ERROR, CodeOf([&] { db.CommitTransaction(); }));
}

TEST_F(SQLiteDBTest, KeysAndPathsReachTheLogOnlyMasked) {
    const std::string path = Path("cache.db");
    {
        SQLiteDB db("cache.db", path, kKey);
        EXPECT_EQ(OpenCheck::kUsable, db.IsCanOpen());
        db.Exec("CREATE TABLE t(v TEXT);");
    }
    // The check and the connection each log the key once, so both places that handle it are
    // covered by the masked form.
    EXPECT_EQ(1, qeltest::CountLogLines("} GetDBConnection, key = " + commonutil::MaskByLength(kKey)));
    EXPECT_EQ(1, qeltest::CountLogLines("} IsCanOpen, key = " + commonutil::MaskByLength(kKey)));
    EXPECT_EQ(1, qeltest::CountLogLines("} [cache.db] sqlite3_open_v2(" + commonutil::MaskByLength(path) +
                                        "), return = 0"));
    // The whole log is searched, so a key or path in plain form fails the test whichever line it
    // appears in.
    EXPECT_EQ(0, qeltest::CountLogLines(kKey));
    EXPECT_EQ(0, qeltest::CountLogLines(path));
}

TEST_F(SQLiteDBTest, ReKeyGivesTheFileANewKeyOnlyOnAFreshConnection) {
    const std::string path = Path("cache.db");
    CreateEncryptedFile(path, kKey);
    {
        SQLiteDB db("cache.db", path, kKey);
        // The object has not been used yet, so the call opens the connection itself with the old
        // key and then changes the key of the file.
        EXPECT_TRUE(db.ReKey(kOtherKey, true));
        EXPECT_EQ(1, qeltest::CountLogLines("} [cache.db] sqlite3_rekey()return0"));
        // The thread now has a connection: a second call changes nothing.
        EXPECT_FALSE(db.ReKey(kKey, true));
        EXPECT_EQ(1, qeltest::CountLogLines("sqlite3_rekey()"));
    }
    // The object's scope has ended, so the file is read by a new connection that depends on what
    // is stored on disk.
    EXPECT_EQ(SQLITE_OK, RawExec(path, kOtherKey, "SELECT count(*) FROM t;"));
    EXPECT_EQ(SQLITE_NOTADB, RawExec(path, kKey, "SELECT count(*) FROM t;"));

    // A probe that fails leaves the file as it is.
    SQLiteDB wrong("wrong", Path("other.db"), kOtherKey);
    // Creating the object did not open the file, so it can be made afterwards, with a key that the
    // object does not have.
    CreateEncryptedFile(Path("other.db"), kKey);
    EXPECT_FALSE(wrong.ReKey(kOtherKey, true));
    // The refused call still leaves the thread with a connection, so repeating it on this object
    // would not be a fresh start.
    EXPECT_TRUE(wrong.IsOpen());
    EXPECT_EQ(SQLITE_OK, RawExec(Path("other.db"), kKey, "SELECT count(*) FROM t;"));
}

TEST_F(SQLiteDBTest, SetKeyServesConnectionsOpenedLater) {
    const std::string path = Path("cache.db");
    CreateEncryptedFile(path, kKey);
    SQLiteDB db("cache.db", path, kOtherKey);
    // The object was built with the wrong key, but its connection is opened by the first
    // statement, after the key has been replaced.
    db.SetKey(kKey);
    EXPECT_EQ(1, QueryInt(db, "SELECT count(*) FROM t;"));
}

}  // namespace
