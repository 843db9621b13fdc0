/*
 * Runs one prepared statement: values are bound, then Exec steps SQL that yields no rows, or
 * NextRow steps a query while the getters read the current row. Reset readies it for new values
 * and another run. A result code that one of these does not accept goes to Fail, which throws.
 * Bind indexes start at 1, column indexes at 0.
 */
#include "cacheDB/SQLiteStmt.h"

#include <sqlcipher/sqlite3.h>

#include "cacheDB/SQLiteException.h"
#include "log/UtilLogger.h"
#include "win32/win32.h"

namespace commonutil {

SQLiteStmt::SQLiteStmt(sqlite3_stmt* stmt, const std::string& dbName, const std::string& sql)
    : stmt(stmt), dbName(dbName), sql(sql) {}

SQLiteStmt::~SQLiteStmt() {
    if (stmt != nullptr) {
        // Finalising reports the failure of the last step again.
        int rc = sqlite3_finalize(stmt);
        // Only logged, since an exception leaving a destructor would end the process.
        if (rc != SQLITE_OK) {
            QEL_LOG_ERROR("commonutil::SQLiteStmt::~SQLiteStmt") << " lasterr : " << win32::GetLastError();
            QEL_LOG_ERROR("commonutil::SQLiteStmt::~SQLiteStmt")
                << "[" << dbName << "] sqlite exception(" << rc << "): " << sql;
        }
    }
    stmt = nullptr;
}

void SQLiteStmt::Fail(const char* function, int rc) {
    QEL_LOG_ERROR(function) << "[" << dbName << "] sqlite exception(" << rc << "): " << sql;
    const char* text = sqlite3_errmsg(GetDBHandle());
    // Copied at once, as the next SQLite call on the connection may overwrite the text.
    std::string errorText = text != nullptr ? text : "";
    QEL_LOG_ERROR(function) << "[" << dbName << "] sqlite exception(" << rc << "): " << errorText;
    throw SQLiteException(rc, errorText);
}

void SQLiteStmt::Bind(int index, const std::string& text) {
    int rc = sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Bind", rc);
    }
}

void SQLiteStmt::Bind(int index, long long value) {
    int rc = sqlite3_bind_int64(stmt, index, value);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Bind", rc);
    }
}

void SQLiteStmt::Bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt, index, value);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Bind", rc);
    }
}

void SQLiteStmt::Bind(int index, int value) {
    int rc = sqlite3_bind_int(stmt, index, value);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Bind", rc);
    }
}

void SQLiteStmt::BindNull(int index) {
    int rc = sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Bind", rc);
    }
}

int SQLiteStmt::Exec(bool reset) {
    int rc = sqlite3_step(stmt);
    // A row counts as a failure here: SQLITE_ROW is raised, so a query belongs in NextRow.
    if (rc != SQLITE_DONE && rc != SQLITE_CONSTRAINT) {
        Fail("commonutil::SQLiteStmt::Exec", rc);
    }
    sqlite3* db = GetDBHandle();
    if (db == nullptr) {
        return -1;
    }
    // The count is the connection's, left by its latest INSERT, UPDATE or DELETE; other SQL
    // returns that earlier count.
    int changes = sqlite3_changes(db);
    if (reset) {
        Reset();
    }
    return changes;
}

// Bound values survive a reset: a parameter that is not bound again keeps its old value.
void SQLiteStmt::Reset() {
    int rc = sqlite3_reset(stmt);
    if (rc != SQLITE_OK) {
        Fail("commonutil::SQLiteStmt::Reset", rc);
    }
}

bool SQLiteStmt::NextRow() {
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Fail("commonutil::SQLiteStmt::NextRow", rc);
    }
    return rc == SQLITE_ROW;
}

void SQLiteStmt::GetText(int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    // A NULL column leaves out as it was, so a string reused across rows keeps the previous row's
    // text.
    if (text != nullptr) {
        out.assign(reinterpret_cast<const char*>(text));
    }
}

// A NULL column gives 0, unlike GetText.
void SQLiteStmt::GetInt64(int column, long long& out) { out = sqlite3_column_int64(stmt, column); }

// Keeps only the low 32 bits: a stored 4294967297 reads as 1.
void SQLiteStmt::GetInt(int column, int& out) { out = sqlite3_column_int(stmt, column); }

std::string SQLiteStmt::GetDBName() { return dbName; }

sqlite3* SQLiteStmt::GetDBHandle() { return sqlite3_db_handle(stmt); }

}  // namespace commonutil
