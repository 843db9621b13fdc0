// One named SQLCipher database file with its key. Every calling thread gets
// a connection of its own on first use (opened in serialised mode, keyed
// with the stored key, probed with a statement that changes nothing; a
// failed probe closes every connection and starts the thread on a fresh
// one). IsCanOpen checks the file on a throw-away connection. Only a missing
// file (SQLite creates it) or a regular file is ever opened: a link is not
// followed and a FIFO not opened.
//
// Threads: connMutex (recursive) guards `connections` (and SetKey's write);
// it is held for the whole of GetDBConnection (so two threads' first uses
// open their connections one after the other) and of ReKey. g_testedDbFiles
// has no lock: it is shared by every object, so IsCanOpen and a TestOpen
// outside GetDBConnection must not run beside another thread's first use.
// Close ends the connections of every thread: it must not run while another
// thread is using a connection of this object.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "cacheDB/IDataStorage.h"

struct sqlite3;

namespace commonutil {

// Database file path -> "true" once the probe statement has succeeded on
// that file in this process; entries are never removed. On the heap and
// never destroyed: a job on the executor's detached worker may still check
// a file while the process exits.
extern std::map<std::string, std::string>& g_testedDbFiles;

class SQLiteDB : public IDataStorage {
public:
    SQLiteDB(const std::string& name, const std::string& path, const std::string& key);
    // Closes the connections when the destroying thread has one; swallows
    // what Close raises.
    ~SQLiteDB() override;

    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // true when the calling thread has a registered connection.
    bool IsOpen() override;
    // A new, unregistered connection to path; null when the calling thread
    // already has one.
    sqlite3* Open(const std::string& path) override;
    // Closes the connections of every thread and empties the map; does
    // nothing when the calling thread has no connection.
    void Close() override;
    bool TestOpen() override;
    // On a connection of its own, with the connections' busy wait: the file
    // opens, takes the key (the probe) and, when it is not yet recorded as
    // tested, passes the integrity check. kUnusable only when SQLCipher read
    // it and refused it or found it damaged, did so again when checked a
    // second time, and the OS reads the file whole without an error; kBusy
    // when another process's lock outlasted the wait; an I/O error met
    // anywhere (also one that the integrity check reports for a page) is
    // kUnavailable.
    OpenCheck IsCanOpen() override;
    void Key(const std::string& key) override;
    bool ReKey(const std::string& newKey, bool raise) override;
    // Used by connections opened later; existing ones keep their key.
    void SetKey(const std::string& key) override;
    long long LastInsertRowId() override;
    std::string GetName() override;
    std::string GetPath() override;
    void Exec(const std::string& sql) override;
    IDataManipulation* CreateDataManipulation(const std::string& sql) override;
    bool IsAutoCommit() override;
    void BeginTransaction() override;
    void RollbackTransaction() override;
    void CommitTransaction() override;

    // The calling thread's connection, opened, keyed and probed on first use.
    sqlite3* GetDBConnection();
    // The calling thread's registered connection, or null; never opens.
    sqlite3* FindDBConnection();
    // Clears the read-only attribute of the file at path, if it has one;
    // false only when it has one that could not be cleared.
    bool SetReadAndWriteAttribute(const std::string& path);

    // Seams for tests and benchmarks, process-wide: the busy time-out of
    // connections and checks opened from now on (ms; 0 or less restores the
    // 60000 of the library), and whether IsCanOpen runs the integrity check.
    static void TestSetBusyTimeoutMs(int ms);
    static void TestSetIntegrityCheck(bool enabled);

    // Bounds the calling thread's waits for another process's lock on any
    // database (its connections' statements and the checks it runs): while
    // set, a wait ends at `deadline`, a QMOS_GetTickMs tick, when that comes
    // before the busy time-out. 0 removes the bound.
    static void SetWaitDeadline(std::uint64_t deadline);

private:
    using RowCallback = int (*)(void*, int, char**, char**);

    // true for a missing file or a regular one; anything else (a link, a
    // FIFO, a directory, or a path that cannot be examined) is logged under
    // `function` and refused.
    bool IsRegularOrMissing(const std::string& path, const char* function);
    // One run of IsCanOpen's check on a throw-away connection: the verdict
    // of its open, probe and integrity check.
    OpenCheck CheckOnce();
    // Logs the error line under `function` and raises SQLiteException with
    // rc and the error text of conn.
    [[noreturn]] void Fail(const char* function, int rc, sqlite3* conn);
    // sqlite3_exec of sql on conn, onRow called with context for each row; a
    // failure takes Exec's error path.
    void ExecOn(sqlite3* conn, const std::string& sql, RowCallback onRow = nullptr, void* context = nullptr);

    std::string dbName;
    std::string dbPath;
    std::string dbKey;  // empty: no key
    std::map<unsigned int, sqlite3*> connections;  // thread id -> connection
    std::recursive_mutex connMutex;
};

}  // namespace commonutil
