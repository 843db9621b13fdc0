/*
 * Maps database names to storage objects and hands out raw pointers to them. Commands fetch their
 * pointer once, when constructed, so a name must be registered before a command for it is created.
 */
#include "cacheDB/DataStorageMgr.h"

#include <sqlcipher/sqlite3.h>

#include <memory>

#include "cacheDB/SQLiteDB.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"

namespace commonutil {

DataStorageMgr* DataStorageMgr::getInst() {
    // Never destroyed: the executor's detached worker may still be running a
    // cache job while the process exits, and the registered databases stay
    // reachable (and open) until then.
    static DataStorageMgr* instance = new DataStorageMgr;
    return instance;
}

void DataStorageMgr::Init() {
    // SQLite reports 0 here when it was built without its mutex code.
    QEL_LOG_INFO("commonutil::DataStorageMgr::Init") << "[cacheDB] sqlite3_threadsafe : " << sqlite3_threadsafe();
}

IDataStorage* DataStorageMgr::AddDataStorage(const std::string& name, const std::string& path,
                                              const std::string& key) {
    QEL_LOG_INFO("commonutil::DataStorageMgr::AddDataStorage") << "dbName : " << name;
    auto it = storages.find(name);
    if (it != storages.end()) {
        QEL_LOG_INFO("commonutil::DataStorageMgr::AddDataStorage")
            << "return existed storage : " << MaskByLength(it->second->GetPath());
        // The path and key of this call are ignored.
        return it->second;
    }
    QEL_LOG_INFO("commonutil::DataStorageMgr::AddDataStorage") << "new SQLiteDB : " << name;
    // The unique_ptr owns the object until the map holds its pointer, so an exception from emplace
    // does not leak it. Ownership passes to the registry with release.
    std::unique_ptr<IDataStorage> storage(new SQLiteDB(name, path, key));
    storages.emplace(storage->GetName(), storage.get());
    return storage.release();
}

IDataStorage* DataStorageMgr::GetDataStorage(const std::string& name) {
    auto it = storages.find(name);
    return it != storages.end() ? it->second : nullptr;
}

// Only the map entry goes; a caller that needs to delete the object must fetch its pointer
// beforehand.
bool DataStorageMgr::RemoveDataStorage(const std::string& name) { return storages.erase(name) == 1; }

// Pointers handed out earlier dangle after this, so no command may still be using one.
void DataStorageMgr::Clear() {
    for (auto& entry : storages) {
        delete entry.second;
    }
    storages.clear();
}

}  // namespace commonutil
