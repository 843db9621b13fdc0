// The inner face of the config cache: brings up the encrypted cache
// database "sdkcache.db" once per process and runs the four cache
// operations on it, each answering with a result code:
//   0 success; 1 the bootstrap failed, an add changed no row, a query found
//   no row or failed or a delete failed; 10000 invalid argument (null pointer, empty
//   key of a by-key match, keyType other than 1 and 2); 10001 the database
//   is not initialised.
//
// Runs only on the executor's worker (the bootstrap and the cache
// operations are its jobs); no lock. `inited` is written and read only
// there.
#pragma once

#include <string>

#include "base/ResultCodes.h"

namespace commonutil {

class QelConfigCache;
class QelMatchInfo;

// keyType of a QelMatchInfo: the row whose key is its value, or all rows.
constexpr int kKeyTypeByKey = 1;
constexpr int kKeyTypeAll = 2;

class SqliteInterfaceManager {
public:
    static SqliteInterfaceManager& getInst();

    SqliteInterfaceManager(const SqliteInterfaceManager&) = delete;
    SqliteInterfaceManager& operator=(const SqliteInterfaceManager&) = delete;

    // Starts the key-management service, loads or creates the key material,
    // stops the service again, then checks "sdkcache.db" in dbDir with the
    // derived key, recreates it only when it was read and proved not a
    // database for this key or damaged, and creates its table and index.
    // All of it runs under the lock file "sdkcache.lock" in dbDir, so that
    // processes on one directory bootstrap one after the other. 0 once the
    // table is usable (and from then on the operations work), else 1: also
    // when dbDir does not exist, or when the file is busy, unreadable, could
    // not be checked for an I/O error or is not a regular file, in which
    // case nothing is deleted. The waits for other processes (the lock, a
    // busy database) end together QMOS_OTHER_PROCESS_WAIT_MS (scaled) after
    // the call's start; a start that gave up logs that another process
    // holds the database.
    int InitDB(const std::string& dbDir, const std::string& logDir);

    int SingleAddConfigCache(const QelConfigCache& record);
    // Adds the row only where its key has none (a stored row stays): 0 when
    // the insert ran, whether or not it added the row.
    int AddConfigCacheIfAbsent(const QelConfigCache& record);
    int BatchAddConfigCache(const QelConfigCache* records, int count);
    int DeleteConfigCache(const QelMatchInfo& match);
    // *count holds out's capacity in rows on entry and the rows copied on
    // return. A query that fails part way answers 1; the rows it read
    // before (all rows only) stay copied, with their count.
    int QueryConfigCache(const QelMatchInfo& match, QelConfigCache* out, int* count);

    // Loads the key material from the key record, or creates and stores new
    // material when the record is missing or its content unusable. 0 when
    // KDTUtil holds material that the record keeps; 1 when the record exists
    // but cannot be read, or new material could not be made or stored (the
    // old record is then left as it was). Needs the key-management service
    // started.
    int CheckDBSaltKey();

private:
    SqliteInterfaceManager() = default;
    ~SqliteInterfaceManager() = default;

    int inited = 0;  // 1 once InitDB succeeded; never back to 0
};

}  // namespace commonutil
