// The cache database file's life at bootstrap: checks that "sdkcache.db"
// opens with the derived key, deletes it when it does not, and registers
// and initialises it (table and unique index). The storage is registered
// in DataStorageMgr under the name "sdkcache.db" whatever its directory.
//
// Used only by SqliteInterfaceManager::InitDB, on the executor's worker; no
// fields, no lock. The first getInst writes the banner to the log.
#pragma once

#include <string>

namespace commonutil {

class KDTData {
public:
    static KDTData& getInst();

    KDTData(const KDTData&) = delete;
    KDTData& operator=(const KDTData&) = delete;

    // true only when the file exists and opens with the derived key.
    bool CheckSDKCacheDB(std::string path);
    // Closes, unregisters, releases and deletes the database; always true.
    bool FinalizeSDKCacheDB(std::string path);
    // false when no storage can be registered, an existing file does not
    // open, or the table or its index cannot be created; else true.
    bool InitializeSDKCaCheDB(std::string path);

private:
    KDTData();
    ~KDTData() = default;
};

}  // namespace commonutil
