// The inner face of the config cache: brings up the encrypted cache
// database and runs the cache operations on it. So far it holds the
// load-or-create step of the database's key material.
//
// Runs on the executor's worker (the bootstrap and the cache operations are
// its jobs); no lock.
#pragma once

namespace commonutil {

class SqliteInterfaceManager {
public:
    static SqliteInterfaceManager& getInst();

    SqliteInterfaceManager(const SqliteInterfaceManager&) = delete;
    SqliteInterfaceManager& operator=(const SqliteInterfaceManager&) = delete;

    // Loads the key material from the key record, or creates and stores new
    // material when the record is missing or unusable. 0 when KDTUtil holds
    // material that the record keeps; 1 when new material could not be made
    // or stored (the old record is then left as it was). Needs the
    // key-management service started.
    int CheckDBSaltKey();

private:
    SqliteInterfaceManager() = default;
    ~SqliteInterfaceManager() = default;
};

}  // namespace commonutil
