#include "cacheDB/SQLiteDB.h"

#include <sqlcipher/sqlite3.h>

#include "cacheDB/SQLiteException.h"
#include "cacheDB/SQLiteStmt.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "win32/win32.h"

namespace commonutil {

std::map<std::string, std::string> g_testedDbFiles;

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX
constexpr int kOpenFlags = 0x10006;
constexpr int kBusyTimeoutMs = 60000;
constexpr const char* kProbeSql = "DROP TABLE IF EXISTS TestOpenTab;";
// Takes effect only while the file has no table yet; SQLite ignores it on a
// file whose tables exist.
constexpr const char* kAutoVacuumSql = "PRAGMA auto_vacuum = FULL;";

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
    SetReadAndWriteAttribute(path);
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &conn, kOpenFlags, nullptr);
    QEL_LOG_INFO("commonutil::SQLiteDB::Open")
        << "[" << dbName << "] sqlite3_open_v2(" << MaskByLength(dbPath) << ")" << ", return = " << rc;
    if (rc == SQLITE_OK) {
        rc = sqlite3_busy_timeout(conn, kBusyTimeoutMs);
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

bool SQLiteDB::IsCanOpen() {
    SetReadAndWriteAttribute(dbPath);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << dbName;
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(dbPath.c_str(), &conn, kOpenFlags, nullptr);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Open the db, and the result is " << rc;
    if (rc != SQLITE_OK || conn == nullptr) {
        int closeRc = sqlite3_close(conn);
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Fail to open the db";
        return false;
    }
    if (dbKey.empty()) {
        int closeRc = sqlite3_close(conn);
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
        return true;
    }
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "IsCanOpen, key = " << MaskByLength(dbKey);
    // A wrong key is not reported here but by the first read, the probe.
    sqlite3_key(conn, dbKey.data(), static_cast<int>(dbKey.size()));
    int probeRc = SQLITE_OK;
    if (IsTested(dbPath)) {
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "has tested, success";
    } else {
        probeRc = RunProbe(conn, "commonutil::SQLiteDB::IsCanOpen");
    }
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Test the db, and the result is " << probeRc;
    int closeRc = sqlite3_close(conn);
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Close the db, and the result is " << closeRc;
    if (probeRc == SQLITE_OK) {
        g_testedDbFiles[dbPath] = "true";
        QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Succeed to test open the db";
        return true;
    }
    QEL_LOG_INFO("commonutil::SQLiteDB::IsCanOpen") << "Fail to open the db";
    return false;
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

void SQLiteDB::ExecOn(sqlite3* conn, const std::string& sql) {
    char* errorText = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &errorText);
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
    // Before the file's first table, so that a new file is created with full
    // auto-vacuum. On a file SQLCipher cannot read this is the first read and
    // raises (SQLITE_NOTADB for a wrong key), with the connection registered.
    ExecOn(conn, kAutoVacuumSql);
    return conn;
}

sqlite3* SQLiteDB::FindDBConnection() {
    std::lock_guard<std::recursive_mutex> lock(connMutex);
    auto it = connections.find(CurrentThreadKey());
    return it != connections.end() ? it->second : nullptr;
}

void SQLiteDB::SetReadAndWriteAttribute(const std::string& path) {
    win32::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!win32::GetFileAttributesExA(path.c_str(), win32::GetFileExInfoStandard, &data)) {
        QEL_LOG_WARN("commonutil::SQLiteDB::SetReadAndWriteAttribute") << "GetFileAttributesEx failure !";
        return;
    }
    if ((data.dwFileAttributes & win32::FILE_ATTRIBUTE_READONLY) != 0) {
        if (!win32::SetFileAttributesA(path.c_str(), data.dwFileAttributes & ~win32::FILE_ATTRIBUTE_READONLY)) {
            QEL_LOG_WARN("commonutil::SQLiteDB::SetReadAndWriteAttribute") << " SetFileAttributes failure !";
        }
    }
}

}  // namespace commonutil
