// One named, keyed database file. Each calling thread gets a connection of
// its own on first use. Failures of SQLite calls raise SQLiteException;
// TestOpen and ReKey answer false instead, IsCanOpen answers what it found.
#pragma once

#include <string>

struct sqlite3;

namespace commonutil {

class IDataManipulation;

// What IsCanOpen found. Only kUnusable allows the file to be given up: it was
// read whole and is not a database for this key, or it is damaged. kBusy
// and kUnavailable say nothing about the file, which must then be kept as
// it is: kBusy, another process held it locked for as long as the check
// could wait; kUnavailable, it could not be checked now (not permitted, an
// I/O error, not a regular file, ...).
enum class OpenCheck {
    kUsable,
    kUnusable,
    kUnavailable,
    kBusy,
};

class IDataStorage {
public:
    virtual ~IDataStorage() = default;

    virtual bool IsOpen() = 0;
    virtual sqlite3* Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool TestOpen() = 0;
    virtual OpenCheck IsCanOpen() = 0;
    virtual void Key(const std::string& key) = 0;
    virtual bool ReKey(const std::string& newKey, bool raise) = 0;
    virtual void SetKey(const std::string& key) = 0;
    virtual long long LastInsertRowId() = 0;
    virtual std::string GetName() = 0;
    virtual std::string GetPath() = 0;
    virtual void Exec(const std::string& sql) = 0;
    // The caller owns the statement.
    virtual IDataManipulation* CreateDataManipulation(const std::string& sql) = 0;
    virtual bool IsAutoCommit() = 0;
    virtual void BeginTransaction() = 0;
    virtual void RollbackTransaction() = 0;
    virtual void CommitTransaction() = 0;
};

}  // namespace commonutil
