// A prepared SQLite statement of one connection, handed out by
// SQLiteDB::CreateDataManipulation and owned by the caller, whose deletion
// finalises it. Failed SQLite calls are logged twice (with the SQL text, then
// with the connection's error text) and raised as SQLiteException; the
// statement stays as SQLite left it. No lock: it is used only by the thread
// that owns its connection.
#pragma once

#include <string>

#include "cacheDB/IDataManipulation.h"

struct sqlite3;
struct sqlite3_stmt;

namespace commonutil {

class SQLiteStmt : public IDataManipulation {
public:
    // Takes ownership of stmt.
    SQLiteStmt(sqlite3_stmt* stmt, const std::string& dbName, const std::string& sql);
    ~SQLiteStmt() override;

    SQLiteStmt(const SQLiteStmt&) = delete;
    SQLiteStmt& operator=(const SQLiteStmt&) = delete;

    // Text is bound up to its first NUL; SQLite keeps its own copy.
    void Bind(int index, const std::string& text) override;
    void Bind(int index, long long value) override;
    void Bind(int index, double value) override;
    void Bind(int index, int value) override;
    void BindNull(int index) override;
    // A step that ends in SQLITE_CONSTRAINT is not raised here: the change
    // count is returned (a requested reset then reports the failure).
    int Exec(bool reset) override;
    void Reset() override;
    bool NextRow() override;
    void GetText(int column, std::string& out) override;
    void GetInt64(int column, long long& out) override;
    void GetInt(int column, int& out) override;

    virtual std::string GetDBName();
    // The connection that owns the statement.
    sqlite3* GetDBHandle();

private:
    // Logs the two error lines under `function` and raises SQLiteException.
    [[noreturn]] void Fail(const char* function, int rc);

    sqlite3_stmt* stmt;  // owned; null once finalised
    std::string dbName;
    std::string sql;
};

}  // namespace commonutil
