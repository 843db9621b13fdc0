// The cache database file's life at bootstrap: checks that "sdkcache.db"
// opens with the derived key, deletes it only when it was read and proved
// not a database for this key or damaged, and registers and initialises it
// (table and unique index). The storage is registered in DataStorageMgr
// under the name "sdkcache.db" whatever its directory.
//
// Used only by SqliteInterfaceManager::InitDB, on the executor's worker; no
// fields, no lock. The first getInst writes the banner to the log.
#pragma once

#include <string>

namespace commonutil {

// What CheckSDKCacheDB found at the database path.
enum class CacheDbState {
    kUsable,       // a regular file that opens with the key and is sound
    kMissing,      // nothing there
    kUnusable,     // read and proved not a database for this key, or damaged
    kUnavailable,  // cannot be checked now (no permission, an I/O error,
                   // not a regular file, ...): it must be kept as it is
    kBusy,         // another process held it locked for as long as the
                   // check could wait: it is kept as it is
};

class KDTData {
public:
    static KDTData& getInst();

    KDTData(const KDTData&) = delete;
    KDTData& operator=(const KDTData&) = delete;

    CacheDbState CheckSDKCacheDB(std::string path);
    // Closes, unregisters, releases and deletes the database; always true.
    bool FinalizeSDKCacheDB(std::string path);
    // false when no storage can be registered, an existing file cannot be
    // checked or does not open, or the table or its index cannot be
    // created; else true.
    bool InitializeSDKCaCheDB(std::string path);

private:
    KDTData();
    ~KDTData() = default;
};

}  // namespace commonutil
