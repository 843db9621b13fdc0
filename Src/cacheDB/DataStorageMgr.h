// The process-wide registry of databases by name. Creates one SQLiteDB per
// registered name and hands out that object from then on; it never opens or
// closes a database. Ownership: Clear deletes the registered objects;
// RemoveDataStorage hands its object to the caller. The registry itself is
// created on the heap by the first getInst and never destroyed, so objects
// still registered at exit stay valid for a job that is still running. No
// lock: used only from the executor's worker thread.
#pragma once

#include <map>
#include <string>

namespace commonutil {

class IDataStorage;

class DataStorageMgr {
public:
    static DataStorageMgr* getInst();

    DataStorageMgr(const DataStorageMgr&) = delete;
    DataStorageMgr& operator=(const DataStorageMgr&) = delete;

    // Logs whether SQLite was built thread-safe.
    void Init();
    // The object registered under name, created with (name, path, key) when
    // there is none; a later registration of the name keeps the first path
    // and key.
    IDataStorage* AddDataStorage(const std::string& name, const std::string& path, const std::string& key);
    // null when name is not registered.
    IDataStorage* GetDataStorage(const std::string& name);
    // true when an entry was removed; its object is neither closed nor
    // deleted and now belongs to the caller.
    bool RemoveDataStorage(const std::string& name);
    // Deletes every registered object and empties the registry.
    void Clear();

private:
    DataStorageMgr() = default;
    ~DataStorageMgr() = default;

    std::map<std::string, IDataStorage*> storages;
};

}  // namespace commonutil
