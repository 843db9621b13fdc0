// One named, keyed database file. Each calling thread gets a connection of
// its own on first use. Failures of SQLite calls raise SQLiteException;
// TestOpen, IsCanOpen and ReKey answer false instead.
#pragma once

#include <string>

struct sqlite3;

namespace commonutil {

class IDataManipulation;

class IDataStorage {
public:
    virtual ~IDataStorage() = default;

    virtual bool IsOpen() = 0;
    virtual sqlite3* Open(const std::string& path) = 0;
    virtual void Close() = 0;
    virtual bool TestOpen() = 0;
    virtual bool IsCanOpen() = 0;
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
