#include "cacheDB/SQLiteDB.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ThreadId.h"
#include "cacheDB/SQLiteException.h"
#include "cacheDB/SQLiteStmt.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "win32/win32.h"

namespace commonutil {

std::map<std::string, std::string>& g_testedDbFiles = *new std::map<std::string, std::string>;

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX
constexpr int kOpenFlags = 0x10006;
constexpr int kBusyTimeoutMs = 60000;
constexpr const char* kProbeSql = "DROP TABLE IF EXISTS TestOpenTab;";
// Reads every page; its one row is "ok" or the first damage found.
constexpr const char* kIntegrityCheckSql = "PRAGMA quick_check(1);";
constexpr const char* kSchemaCountSql = "SELECT count(*) FROM sqlite_master;";
constexpr const char* kAutoVacuumSql = "PRAGMA auto_vacuum = FULL;";

std::atomic<int> g_busyTimeoutMs{kBusyTimeoutMs};
std::atomic<bool> g_integrityCheck{true};

// The calling thread's bound on waits for other processes (a QMOS_GetTickMs
// tick; 0: none), and the start of its current busy wait.
thread_local std::uint64_t t_waitDeadline = 0;
thread_local std::uint64_t t_busySince = 0;

// The busy handler of every connection and check: waits, in real time, for
// another connection's lock until the busy time-out has passed since the
// first refusal, or until the thread's wait bound, whichever comes first
// (0 gives up: the statement fails with SQLITE_BUSY).
int WaitWhileBusy(void*, int count) {
    const std::uint64_t now = QMOS_GetTickMs();
    if (count == 0) {
        t_busySince = now;
    }
    std::uint64_t end = t_busySince + static_cast<std::uint64_t>(g_busyTimeoutMs.load());
    if (t_waitDeadline != 0 && t_waitDeadline < end) {
        end = t_waitDeadline;
    }
    if (now >= end) {
        return 0;
    }
    // Pauses grow from 1 ms to 25 ms, like those of SQLite's own busy time-out.
    const std::uint64_t pause = count < 5 ? (1u << count) : 25u;
    sqlite3_sleep(static_cast<int>(pause < end - now ? pause : end - now));
    return 1;
}

// A connection's waits for other processes: the busy time-out, bounded by
// the calling thread's wait bound. Fails only for an invalid handle.
int SetBusyWait(sqlite3* conn) { return sqlite3_busy_handler(conn, &WaitWhileBusy, nullptr); }

unsigned int CurrentThreadKey() { return static_cast<unsigned int>(GetCurrentThreadIdInt()); }

std::string ErrorText(sqlite3* conn) {
    const char* text = sqlite3_errmsg(conn);
    return text != nullptr ? text : "";
}

bool IsTested(const std::string& path) {
    auto it = g_testedDbFiles.find(path);
    return it != g_testedDbFiles.end() && it->second == "true";
}

// Runs the probe statement on conn; logs and returns its result.
int RunProbe(sqlite3* conn, const char* function) {
    char* errorText = nullptr;
    int rc = sqlite3_exec(conn, kProbeSql, nullptr, nullptr, &errorText);
    QEL_LOG_INFO(function) << "sqlite3_exec, nRet = " << rc;
    sqlite3_free(errorText);
    return rc;
}

// What a verdict of the integrity check other than "ok" reports: the code
// of a page that could not be read ("Page 7: unable to get the page. error
// code=266" is an I/O error, not damage), else SQLITE_CORRUPT.
int FailureInVerdict(const std::string& verdict) {
    static const std::string kCodeTag = "error code=";
    const std::string::size_type at = verdict.find(kCodeTag);
    if (at != std::string::npos) {
        const int code = std::atoi(verdict.c_str() + at + kCodeTag.size());
        if (code != SQLITE_OK) {
            return code;
        }
    }
    return SQLITE_CORRUPT;
}

// The integrity check on conn: SQLITE_OK for a sound file, SQLITE_CORRUPT
// when it found damage, or the code of the read that failed. The probe reads
// only the schema, so damage on any later page is seen only here.
int RunIntegrityCheck(sqlite3* conn, const char* function) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, kIntegrityCheckSql, -1, &stmt, nullptr);
    std::string verdict;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
            rc = verdict == "ok" ? SQLITE_OK : FailureInVerdict(verdict);
        } else if (rc == SQLITE_DONE) {
            // The check always yields a row; without one nothing was proved.
            rc = SQLITE_ERROR;
        }
    }
    sqlite3_finalize(stmt);
    for (char& c : verdict) {
        c = c == '\n' ? ' ' : c;
    }
    QEL_LOG_INFO(function) << "quick_check, nRet = " << rc << ", result = " << verdict;
    return rc;
}

// How a failed check reads: only a file that was read and refused by
// SQLCipher (wrong key or not a database at all) or found damaged is
// unusable; a lock of another process is busy; every other failure (no
// permission, I/O error, no memory) tells nothing about the file.
OpenCheck VerdictOf(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
        return OpenCheck::kUsable;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return OpenCheck::kUnusable;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return OpenCheck::kBusy;
    default:
        return OpenCheck::kUnavailable;
    }
}

// true when the OS reads the regular file at path from its first byte to
// its last without an error.
bool ReadsWhole(const std::string& path) {
    QMOS_FILE* file = QMOS_FopenRegular(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    bool whole = QMOS_Fseek(file, 0, 2) == 0;
    const long size = whole ? QMOS_Ftell(file) : -1;
    whole = size >= 0 && QMOS_Fseek(file, 0, 0) == 0;
    std::vector<char> buffer(64 * 1024);
    long read = 0;
    while (whole && read < size) {
        const std::size_t got = QMOS_Fread(buffer.data(), 1, buffer.size(), file);
        whole = got > 0;
        read += static_cast<long>(got);
    }
    QMOS_Fclose(file);
    return whole;
}

int SchemaCountRow(void* count, int columns, char** values, char**) {
    if (columns > 0 && values[0] != nullptr) {
        *static_cast<long long*>(count) = std::atoll(values[0]);
    }
    return 0;
}

}  // namespace

SQLiteDB::SQLiteDB(const std::string& name, const std::string& path, const std::string& key)
    : dbName(name), dbPath(path), dbKey(key) {
    QEL_LOG_INFO("commonutil::SQLiteDB::SQLiteDB")
        << "SQLite Version : " << sqlite3_libversion() << " dbName = " << dbName;
}

SQLiteDB::~SQLiteDB() {
    try {
        Close();
    } catch (...) {
        // A destructor must not raise; Close has logged what went wrong.
    }
}

void SQLiteDB::TestSetBusyTimeoutMs(int ms) { g_busyTimeoutMs = ms > 0 ? ms : kBusyTimeoutMs; }

void SQLiteDB::TestSetIntegrityCheck(bool enabled) { g_integrityCheck = enabled; }

void SQLiteDB::SetWaitDeadline(std::uint64_t deadline) { t_waitDeadline = deadline; }

bool SQLiteDB::IsRegularOrMissing(const std::string& path, const char* function) {
    switch (QMOS_GetFileKind(path.c_str())) {
    case QMOS_FILE_MISSING:
    case QMOS_FILE_REGULAR:
        return true;
    case QMOS_FILE_OTHER:
        QEL_LOG_ERROR(function) << "[" << dbName << "] " << MaskByLength(path)
                                << " is not a regular file, it is left untouched";
        return false;
    default:
        QEL_LOG_ERROR(function) << "[" << dbName << "] can not examine " << MaskByLength(path)
                                << ", err = " << win32::GetLastError();
        return false;
    }
}

void SQLiteDB::Fail(const char* function, int rc, sqlite3* conn) {
    std::string errorText = ErrorText(conn);
    QEL_LOG_ERROR(function) << "[" << dbName << "] sqlite exception(" << rc << "): " << errorText;
    throw SQLiteException(rc, errorText);
}

bool SQLiteDB::IsOpen() {
    std::lock_guard<std::recursive_mutex> lock(connMutex);
    bool open = connections.count(CurrentThreadKey()) != 0;
    QEL_LOG_INFO("commonutil::SQLiteDB::IsOpen") << "[" << dbName << "] " << (open ? "is open" : "is not open");
    return open;
}

sqlite3* SQLiteDB::Open(const std::string& path) {
    if (IsOpen()) {
        QEL_LOG_WARN("commonutil::SQLiteDB::Open") << "SQLiteDB is already opened !";
        return nullptr;
    }
    // SQLite follows a link and blocks on a FIFO; neither may be opened.
    if (!IsRegularOrMissing(path, "commonutil::SQLiteDB::Open")) {
        throw SQLiteException(SQLITE_CANTOPEN, "not a regular file");
    }
    SetReadAndWriteAttribute(path);
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr);
    QEL_LOG_INFO("commonutil::SQLiteDB::Open")
        << "[" << dbName << "] sqlite3_open_v2(" << MaskByLength(dbPath) << ")" << ", return = " << rc;
    if (rc == SQLITE_OK) {
        rc = SetBusyWait(conn);
    }
    if (rc != SQLITE_OK) {
        // The handle is never registered, so it is closed here or never.
        std::string errorText = ErrorText(conn);
        sqlite3_close(conn);
        QEL_LOG_ERROR("commonutil::SQLiteDB::Open")
            << "[" << dbName << "] sqlite exception(" << rc << "): " << errorText;
        throw SQLiteException(rc, errorText);
    }
    return conn;
}

void SQLiteDB::Close() {
    std::lock_guard<std::recursive_mutex> lock(connMutex);
    if (!IsOpen()) {
        QEL_LOG_WARN("commonutil::SQLiteDB::Close") << "SQLiteDB is not opened yet !";
        return;
    }
    for (const auto& entry : connections) {
        sqlite3* conn = entry.second;
        int rc = sqlite3_close_v2(conn);
        QEL_LOG_INFO("commonutil::SQLiteDB::Close")
            << "[" << dbName << "] sqlite3_close()" << "，" << " resCode = " << rc;
        if (rc == SQLITE_OK) {
            continue;
        }
        try {
            Fail("commonutil::SQLiteDB::Close", rc, conn);
        } catch (const SQLiteException& e) {
            QEL_LOG_INFO("commonutil::SQLiteDB::Close") << "errorCode=" << e.code << "; conn="
                                                        << static_cast<const void*>(conn)
                                                        << "; mapSize=" << connections.size();
            for (const auto& other : connections) {
                QEL_LOG_INFO("commonutil::SQLiteDB::Close")
                    << "thread:" << other.first << ";conn:" << static_cast<const void*>(other.second);
            }
        }
    }
    connections.clear();
}

bool SQLiteDB::TestOpen() {
    if (!IsOpen()) {
        return false;
    }
    if (IsTested(dbPath)) {
        QEL_LOG_INFO("commonutil::SQLiteDB::TestOpen") << "has tested, success";
    } else if (RunProbe(GetDBConnection(), "commonutil::SQLiteDB::TestOpen") != SQLITE_OK) {
        return false;
    }
    g_testedDbFiles[dbPath] = "true";
    return true;
}

OpenCheck SQLiteDB::IsCanOpen() {
    if (!IsRegularOrMissing(dbPath, "commonutil::SQLiteDB::IsCanOpen")) {
        return OpenCheck::kUnavailable;
    }
    // A file that stays read-only cannot be checked as the connections will
    // use it.
    const bool writable = SetReadAndWriteAttribute(dbPath);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << dbName;
    if (!writable) {
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Fail to open the db";
        return OpenCheck::kUnavailable;
    }
    OpenCheck verdict = CheckOnce();
    if (dbKey.empty()) {
        // Without a key nothing was read, so nothing is recorded.
        return verdict;
    }
    if (verdict == OpenCheck::kUnusable) {
        // A read that failed can look like a refusal: SQLCipher derives the
        // key from a salt that it could not read and then answers "not a
        // database". The file is given up only when the check refuses it
        // again and the OS reads it whole without an error; a refusal that
        // the second check does not repeat came from a failed read, and
        // this start cannot trust either answer.
        QEL_LOG_WARN("commonutil::SQLiteDB::IsCanOpen") << "[" << dbName << "] refused, checking it again";
        verdict = CheckOnce();
        if (verdict == OpenCheck::kUsable) {
            QEL_LOG_ERROR("commonutil::SQLiteDB::IsCanOpen")
                << "[" << dbName << "] refused once and accepted when checked again: a read failed";
            verdict = OpenCheck::kUnavailable;
        } else if (verdict == OpenCheck::kUnusable && !ReadsWhole(dbPath)) {
            QEL_LOG_ERROR("commonutil::SQLiteDB::IsCanOpen")
                << "[" << dbName << "] can not be read whole, err = " << win32::GetLastError();
            verdict = OpenCheck::kUnavailable;
        }
    }
    if (verdict == OpenCheck::kUsable) {
        g_testedDbFiles[dbPath] = "true";
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Succeed to test open the db";
    } else {
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Fail to open the db";
    }
    return verdict;
}

OpenCheck SQLiteDB::CheckOnce() {
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(dbPath.c_str(), &conn, kOpenFlags, nullptr);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Open the db, and the result is " << rc;
    if (rc != SQLITE_OK || conn == nullptr) {
        int closeRc = sqlite3_close(conn);
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
        return OpenCheck::kUnavailable;
    }
    // Another process's write transaction is waited for as a connection
    // waits for it: without the wait a busy file would look unreadable.
    SetBusyWait(conn);
    if (dbKey.empty()) {
        int closeRc = sqlite3_close(conn);
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
        return OpenCheck::kUsable;
    }
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "IsCanOpen, key = " << MaskByLength(dbKey);
    // A wrong key is not reported here but by the first read, the probe.
    sqlite3_key(conn, dbKey.data(), static_cast<int>(dbKey.size()));
    int probeRc = SQLITE_OK;
    if (IsTested(dbPath)) {
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "has tested, success";
    } else {
        probeRc = RunProbe(conn, "commonutil::SQLiteDB::IsCanOpen");
        if (probeRc == SQLITE_OK && g_integrityCheck) {
            probeRc = RunIntegrityCheck(conn, "commonutil::SQLiteDB::IsCanOpen");
        }
    }
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Test the db, and the result is " << probeRc;
    int closeRc = sqlite3_close(conn);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
    return VerdictOf(probeRc);
}

void SQLiteDB::Key(const std::string& key) {
    if (!IsOpen()) {
        QEL_LOG_WARN("commonutil::SQLiteDB::Key") << "SQLiteDB is not opened yet !";
        return;
    }
    sqlite3* conn = FindDBConnection();
    if (conn == nullptr) {
        return;
    }
    int rc = sqlite3_key(conn, key.data(), static_cast<int>(key.size()));
    QEL_LOG_INFO("commonutil::SQLiteDB::Key") << "[" << dbName << "] sqlite3_key() = " << rc;
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteDB::Key", rc, conn);
    }
}

bool SQLiteDB::ReKey(const std::string& newKey, bool raise) {
    std::unique_lock<std::recursive_mutex> lock(connMutex);
    if (FindDBConnection() != nullptr) {
        return false;
    }
    sqlite3* conn = Open(dbPath);
    connections[CurrentThreadKey()] = conn;
    if (!dbKey.empty()) {
        Key(dbKey);
    }
    if (!TestOpen()) {
        return false;
    }
    int rc = sqlite3_rekey(conn, newKey.data(), static_cast<int>(newKey.size()));
    QEL_LOG_INFO("commonutil::SQLiteDB::ReKey") << "[" << dbName << "] sqlite3_rekey()" << "return" << rc;
    if (rc == SQLITE_OK) {
        return true;
    }
    if (raise) {
        Fail("commonutil::SQLiteDB::ReKey", rc, conn);
    }
    // The connection's key state is unknown after a failed rekey: drop it,
    // so that the thread's next use opens a fresh one.
    connections.erase(CurrentThreadKey());
    sqlite3_close(conn);
    return false;
}

void SQLiteDB::SetKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(connMutex);
    dbKey = key;
}

long long SQLiteDB::LastInsertRowId() { return sqlite3_last_insert_rowid(GetDBConnection()); }

std::string SQLiteDB::GetName() { return dbName; }

std::string SQLiteDB::GetPath() { return dbPath; }

void SQLiteDB::ExecOn(sqlite3* conn, const std::string& sql, RowCallback onRow, void* context) {
    char* errorText = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), onRow, context, &errorText);
    sqlite3_free(errorText);
    if (rc != SQLITE_OK) {
        QEL_LOG_INFO("commonutil::SQLiteDB::Exec") << "[" << dbName << "] sqlite3_exec(" << sql << ")";
        QEL_LOG_ERROR("commonutil::SQLiteDB::Exec") << "[" << dbName << "] sqlite exception(" << rc << "): " << sql;
        Fail("commonutil::SQLiteDB::Exec", rc, conn);
    }
}

void SQLiteDB::Exec(const std::string& sql) { ExecOn(GetDBConnection(), sql); }

IDataManipulation* SQLiteDB::CreateDataManipulation(const std::string& sql) {
    sqlite3* conn = GetDBConnection();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        QEL_LOG_INFO("commonutil::SQLiteDB::CreateDataManipulation")
            << "[" << dbName << "] sqlite3_prepare_v2(" << sql << ")";
        QEL_LOG_ERROR("commonutil::SQLiteDB::CreateDataManipulation")
            << "[" << dbName << "] sqlite exception(" << rc << "): " << sql;
        Fail("commonutil::SQLiteDB::CreateDataManipulation", rc, conn);
    }
    return new SQLiteStmt(stmt, dbName, sql);
}

bool SQLiteDB::IsAutoCommit() { return sqlite3_get_autocommit(GetDBConnection()) == 1; }

void SQLiteDB::BeginTransaction() { Exec("BEGIN EXCLUSIVE TRANSACTION;"); }

void SQLiteDB::RollbackTransaction() { Exec("ROLLBACK TRANSACTION;"); }

void SQLiteDB::CommitTransaction() { Exec("COMMIT TRANSACTION;"); }

sqlite3* SQLiteDB::GetDBConnection() {
    std::unique_lock<std::recursive_mutex> lock(connMutex);
    const unsigned int thread = CurrentThreadKey();
    auto it = connections.find(thread);
    if (it != connections.end()) {
        return it->second;
    }
    sqlite3* conn = Open(dbPath);
    connections[thread] = conn;
    if (!dbKey.empty()) {
        QEL_LOG_INFO("commonutil::SQLiteDB::GetDBConnection") << "GetDBConnection, key = " << MaskByLength(dbKey);
        Key(dbKey);
    }
    if (TestOpen()) {
        QEL_LOG_INFO("commonutil::SQLiteDB::GetDBConnection") << "db file is not corrupted.";
    } else {
        Close();
        std::uint32_t lastError = win32::GetLastError();
        QEL_LOG_WARN("commonutil::SQLiteDB::GetDBConnection")
            << "db file damaged : " << dbName << " Rename Return" << 1 << "last error" << lastError;
        conn = Open(dbPath);
        connections[thread] = conn;
        // SQLCipher refuses an empty key outright; without a stored key the
        // fresh connection stays unkeyed, as a keyless file needs.
        if (!dbKey.empty()) {
            Key(dbKey);
        }
    }
    // Full auto-vacuum can be chosen only before a file's first table, and on
    // a file that has tables the pragma is a write (a journal and a sync at
    // every connection, refused in a read-only directory or on a full disk):
    // it runs only on a file without a schema. The schema read is the
    // connection's first read; on a file SQLCipher cannot read it raises
    // (SQLITE_NOTADB for a wrong key), with the connection registered.
    long long schemaEntries = 0;
    ExecOn(conn, kSchemaCountSql, &SchemaCountRow, &schemaEntries);
    if (schemaEntries == 0) {
        ExecOn(conn, kAutoVacuumSql);
    }
    return conn;
}

sqlite3* SQLiteDB::FindDBConnection() {
    std::lock_guard<std::recursive_mutex> lock(connMutex);
    auto it = connections.find(CurrentThreadKey());
    return it != connections.end() ? it->second : nullptr;
}

bool SQLiteDB::SetReadAndWriteAttribute(const std::string& path) {
    win32::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!win32::GetFileAttributesExA(path.c_str(), win32::GetFileExInfoStandard, &data)) {
        QEL_LOG_WARN("commonutil::SQLiteDB::SetReadAndWriteAttribute") << "GetFileAttributesEx failure !";
        return true;
    }
    if ((data.dwFileAttributes & win32::FILE_ATTRIBUTE_READONLY) != 0) {
        if (!win32::SetFileAttributesA(path.c_str(), data.dwFileAttributes & ~win32::FILE_ATTRIBUTE_READONLY)) {
            QEL_LOG_WARN("commonutil::SQLiteDB::SetReadAndWriteAttribute") << " SetFileAttributes failure !";
            return false;
        }
    }
    return true;
}

}  // namespace commonutil
