// The operations on the cache database "sdkcache.db": schema creation, add,
// delete and query of ConfigCacheTab rows. Each operation runs one command
// on the calling thread's connection and reports a row count; no exception
// leaves. No state and no lock: in this library every call comes from the
// executor's worker thread.
#pragma once

#include <exception>
#include <list>
#include <string>

#include "cacheDB/ConfigCache.h"

namespace commonutil {

class IDataManipulation;

// The cache database's name in the storage registry, which is also its file
// name in the database directory.
constexpr char kCacheDbName[] = "sdkcache.db";

class DataModel {
public:
    static DataModel* getInst();

    // true when the statement ran; a database that is not registered or a
    // failed statement gives false. The "created." line is logged either way.
    bool CreateSDKCacheTables();
    bool CreateSDKCacheTableIndexs();

    // Rows changed: 0 or 1.
    static int AddConfigCache(const ConfigCache& record);
    // Adds the row only where its key has none, so a row stored meanwhile
    // (by another process, say) is kept: 1 added, 0 a row was there, -1 the
    // insert failed.
    static int AddConfigCacheIfAbsent(const ConfigCache& record);
    // Rows changed; 0 when the write was rolled back.
    static int AddConfigCacheList(const std::list<ConfigCache>& records);
    // Rows deleted; -1 when the delete failed.
    static int RemoveAllConfigCache();
    static int RemoveConfigCacheByKey(const std::string& key);
    // Rows appended to `rows`; -1 when the query failed, also part way (the
    // rows read before the failure stay appended).
    static int QueryAllConfigCache(std::list<ConfigCache>& rows);
    // 0 or 1; fills *row only when the key was found; -1 when the query
    // failed.
    static int QueryConfigCacheByKey(const std::string& key, ConfigCache* row);

private:
    DataModel() = default;
};

// Error lines for exceptions that the commands catch.
void LogStdException(const std::exception& e);
void LogUnknownException();

// Reads AUTOID, KEY and VALUE from the columns firstColumn to
// firstColumn + 2 of the current row; returns the number of columns read.
int ReadConfigCacheColumns(IDataManipulation* stmt, ConfigCache& row, int firstColumn);

}  // namespace commonutil
