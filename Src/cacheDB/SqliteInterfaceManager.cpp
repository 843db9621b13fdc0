#include "cacheDB/SqliteInterfaceManager.h"

#include <cerrno>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "QelUtilRecords.h"
#include "base/PathSeparator.h"
#include "cacheDB/ConfigCache.h"
#include "cacheDB/DataModel.h"
#include "cacheDB/KDTData.h"
#include "cacheDB/KDTUtil.h"
#include "cacheDB/SQLiteDB.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "rks/rks.h"
#include "win32/win32.h"

namespace commonutil {

namespace {

constexpr int kRandomBytes = 16;

// New dbRandom and salt, stored in a new key record. A database encrypted
// with the old material can no longer be opened; the bootstrap recreates it.
int CreateKeyMaterial(KDTUtil& kdt) {
    const std::string random = kdt.GetRealRandom(kRandomBytes);
    const std::string protectedRandom = kdt.EncryptRks(random);
    const std::string salt = kdt.GetRealRandom(kRandomBytes);
    if (random.empty() || protectedRandom.empty() || salt.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "generate random or encrypt failed!";
        return kCacheFailed;
    }
    // Material that the record does not keep would give a key that the next
    // start cannot derive again.
    if (!kdt.SetKeyMaterial(random, salt, protectedRandom + "|" + salt)) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "store key record failed!";
        return kCacheFailed;
    }
    return kCacheOk;
}

// The one error line of a start that gave up waiting for another process.
void LogHeldByAnotherProcess(const char* what) {
    QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB")
        << "another process holds the database (" << what << ") for longer than the start may wait, "
        << QMOS_ScaledMs(QMOS_OTHER_PROCESS_WAIT_MS) << " ms: nothing is changed, a later start tries again";
}

// Bounds the calling thread's waits for other processes' database locks
// while it lives.
class WaitBound {
public:
    explicit WaitBound(std::uint64_t deadline) { SQLiteDB::SetWaitDeadline(deadline); }
    ~WaitBound() { SQLiteDB::SetWaitDeadline(0); }
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;
};

// The advisory lock on "sdkcache.lock" in the database directory, held for
// the whole bootstrap: two processes that start together would otherwise
// each create a master key and key material, and one would delete the
// database the other has just created. Waited for at most the bootstrap's
// bound; released when it goes out of scope.
class BootstrapLock {
public:
    explicit BootstrapLock(const KDTUtil& kdt) {
        const std::string path = kdt.GetLockPath();
        fd_ = QMOS_LockFile(path.c_str(), QMOS_OTHER_PROCESS_WAIT_MS);
        if (fd_ >= 0) {
            return;
        }
        const std::uint32_t error = win32::GetLastError();
        if (error == ETIMEDOUT) {
            LogHeldByAnotherProcess("sdkcache.lock");
            return;
        }
        const std::string dir = kdt.GetDbDir().empty() ? "." : kdt.GetDbDir();
        // A process that cannot create or change a file in the directory
        // (read-only file system or directory, or no directory at all) has
        // nothing to serialise: it can neither create nor delete nor replace
        // anything there, so it goes on without the lock.
        const bool cannotWrite = error == EROFS || error == ENOTDIR || error == ENOENT ||
                                 ((error == EACCES || error == EPERM) && QMOS_Access(dir.c_str(), 2) != 0);
        if (cannotWrite) {
            QEL_LOG_WARN("commonutil::SqliteInterfaceManager::InitDB")
                << "bootstrap lock not taken, the database directory can not be written, err = " << error;
            usable_ = true;
            return;
        }
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB")
            << "lock " << MaskByLength(path) << " failed, err = " << error;
    }
    ~BootstrapLock() { QMOS_UnlockFile(fd_); }
    BootstrapLock(const BootstrapLock&) = delete;
    BootstrapLock& operator=(const BootstrapLock&) = delete;

    // Whether the bootstrap may go on.
    bool Usable() const { return fd_ >= 0 || usable_; }

private:
    int fd_ = -1;
    bool usable_ = false;
};

}  // namespace

SqliteInterfaceManager& SqliteInterfaceManager::getInst() {
    static SqliteInterfaceManager* const instance = new SqliteInterfaceManager;
    return *instance;
}

int SqliteInterfaceManager::InitDB(const std::string& dbDir, const std::string& logDir) {
    // Every wait for another process (the lock, a busy database) ends by one
    // bound counted from here: a process stopped or hung while it holds
    // either must not hang this start, nor stack the waits of the next.
    const WaitBound bound(QMOS_GetTickMs() + QMOS_ScaledMs(QMOS_OTHER_PROCESS_WAIT_MS));
    KDTUtil& kdt = KDTUtil::getInst();
    std::string dbPath = WithTrailingSeparator(dbDir);
    kdt.SetDbDir(dbPath);
    dbPath += kCacheDbName;
    kdt.SetLogDir(WithTrailingSeparator(logDir));

    // The host makes the directory; without it nothing below can work, and
    // the key service would report only a bare code.
    if (!dbDir.empty() && QMOS_Access(dbDir.c_str(), 0) != 0 && win32::GetLastError() == ENOENT) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB")
            << "database directory does not exist: " << MaskByLength(dbDir);
        return kCacheFailed;
    }
    if (!kdt.CheckDbDirTrust()) {
        return kCacheFailed;
    }
    // Held until InitDB returns: the key service start, the key material,
    // the check, the delete and the tables are one step across processes.
    const BootstrapLock lock(kdt);
    if (!lock.Usable()) {
        return kCacheFailed;
    }
    kdt.RemoveLeftoverTemporaries();

    int ret = kdt.StartRKS();
    // Already started (by an earlier user in this process) is as good as
    // started: the running service keeps its master key.
    if (ret != 0 && ret != kiv::kRksAlreadyStarted) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB") << "start rks failed, ret = " << ret;
        kdt.StopRKS();
        return kCacheFailed;
    }
    ret = CheckDBSaltKey();
    if (ret != kCacheOk) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB") << "CheckDBSaltKey failed, ret = " << ret;
        kdt.StopRKS();
        return kCacheFailed;
    }
    // The material is loaded; the database work below needs only the key
    // derived from it, not the service.
    kdt.StopRKS();
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::InitDB") << "start init cachedb!";
    // Without a key an existing database would look unreadable and be
    // deleted, and a new one would be created unencrypted.
    if (kdt.GetPwdKeyFromKIV().empty()) {
        return kCacheFailed;
    }
    KDTData& data = KDTData::getInst();
    switch (data.CheckSDKCacheDB(dbPath)) {
    case CacheDbState::kUsable:
        break;
    case CacheDbState::kMissing:
    case CacheDbState::kUnusable:
        data.FinalizeSDKCacheDB(dbPath);
        break;
    case CacheDbState::kBusy:
        LogHeldByAnotherProcess(kCacheDbName);
        return kCacheFailed;
    default:
        // Unreadable, an I/O error, or not a regular file: nothing is
        // deleted, and a later start checks it again.
        return kCacheFailed;
    }
    if (!data.InitializeSDKCaCheDB(dbPath)) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::InitDB") << "InitializeSDKCaCheDB failed.";
        return kCacheFailed;
    }
    inited = 1;
    return kCacheOk;
}

int SqliteInterfaceManager::SingleAddConfigCache(const QelConfigCache& record) {
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::SingleAddConfigCache") << "start, key = " << record.key;
    if (inited == 0) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::SingleAddConfigCache") << "DB not init";
        return kCacheNotInitialised;
    }
    const int added = DataModel::AddConfigCache(ConfigCache(record));
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::SingleAddConfigCache")
        << "SqliteSingleAddConfigCache, addCount = " << added;
    return added > 0 ? kCacheOk : kCacheFailed;
}

int SqliteInterfaceManager::AddConfigCacheIfAbsent(const QelConfigCache& record) {
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::AddConfigCacheIfAbsent") << "start, key = " << record.key;
    if (inited == 0) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::AddConfigCacheIfAbsent") << "DB not init";
        return kCacheNotInitialised;
    }
    const int added = DataModel::AddConfigCacheIfAbsent(ConfigCache(record));
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::AddConfigCacheIfAbsent")
        << "AddConfigCacheIfAbsent, addCount = " << added;
    return added < 0 ? kCacheFailed : kCacheOk;
}

int SqliteInterfaceManager::BatchAddConfigCache(const QelConfigCache* records, int count) {
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::BatchAddConfigCache") << "start, listLength = " << count;
    if (records == nullptr) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::BatchAddConfigCache") << "ptr is empty.";
        return kCacheInvalidArgument;
    }
    if (inited == 0) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::BatchAddConfigCache") << "DB not init";
        return kCacheNotInitialised;
    }
    std::list<ConfigCache> list;
    for (int i = 0; i < count; ++i) {
        list.emplace_back(records[i]);
    }
    // A list that failed part-way was rolled back as a whole and counts 0.
    const int added = DataModel::AddConfigCacheList(list);
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::BatchAddConfigCache")
        << "BatchAddConfigCache end, addCount = " << added;
    return added > 0 ? kCacheOk : kCacheFailed;
}

int SqliteInterfaceManager::DeleteConfigCache(const QelMatchInfo& match) {
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::DeleteConfigCache") << "start, keyType = " << match.keyType;
    if (inited == 0) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::DeleteConfigCache") << "DB not init";
        return kCacheNotInitialised;
    }
    int deleted = 0;
    if (match.keyType == kKeyTypeByKey) {
        if (match.value.empty()) {
            QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::DeleteConfigCache")
                << "CONFFIGCACHE_KEY match value is empty";
            return kCacheInvalidArgument;
        }
        deleted = DataModel::RemoveConfigCacheByKey(match.value);
    } else if (match.keyType == kKeyTypeAll) {
        deleted = DataModel::RemoveAllConfigCache();
    } else {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::DeleteConfigCache") << "DeleteConfigCache keytype is error";
        return kCacheInvalidArgument;
    }
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::DeleteConfigCache")
        << "DeleteConfigCache end, deleteCount = " << deleted;
    // No matching row is a successful delete; a negative count is a delete
    // that did not run, and the rows are still there.
    return deleted < 0 ? kCacheFailed : kCacheOk;
}

int SqliteInterfaceManager::QueryConfigCache(const QelMatchInfo& match, QelConfigCache* out, int* count) {
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::QueryConfigCache") << "start, keyType = " << match.keyType;
    if (out == nullptr || count == nullptr) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::QueryConfigCache") << "ptr is empty.";
        return kCacheInvalidArgument;
    }
    if (inited == 0) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::QueryConfigCache") << "DB not init";
        *count = 0;
        return kCacheNotInitialised;
    }
    const int capacity = *count;
    std::list<ConfigCache> rows;
    int found = 0;
    if (match.keyType == kKeyTypeAll) {
        found = DataModel::QueryAllConfigCache(rows);
    } else if (match.keyType == kKeyTypeByKey) {
        if (match.value.empty()) {
            QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::QueryConfigCache")
                << "CONFFIGCACHE_KEY match value is empty.";
            *count = 0;
            return kCacheInvalidArgument;
        }
        ConfigCache row;
        found = DataModel::QueryConfigCacheByKey(match.value, &row);
        if (found > 0) {
            rows.push_back(std::move(row));
        }
    } else {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::QueryConfigCache") << "QueryConfigCache, keytype is error";
        *count = 0;
        return kCacheInvalidArgument;
    }
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::QueryConfigCache") << "QueryConfigCache, queryCount = " << found;
    if (found == 0 || (found < 0 && rows.empty())) {
        *count = 0;
        return kCacheFailed;
    }
    int copied = 0;
    for (const ConfigCache& row : rows) {
        if (copied >= capacity) {
            break;
        }
        out[copied].autoId = row.autoId;
        out[copied].key = row.key;
        out[copied].value = row.value;
        ++copied;
    }
    *count = copied;
    QEL_LOG_INFO("commonutil::SqliteInterfaceManager::QueryConfigCache") << "QueryConfigCache end, retLen = " << *count;
    if (found < 0) {
        // The rows read before the failure stay with their count, but they
        // are not all the rows that match.
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::QueryConfigCache")
            << "QueryConfigCache failed after " << rows.size() << " rows";
        return kCacheFailed;
    }
    return kCacheOk;
}

int SqliteInterfaceManager::CheckDBSaltKey() {
    KDTUtil& kdt = KDTUtil::getInst();
    std::string line;
    // A record that exists but cannot be read may hold the material of a
    // healthy database: new material would make it unreadable.
    if (!kdt.ReadKeyRecord(&line)) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey")
            << "key record can not be read, it is kept";
        return kCacheFailed;
    }
    if (line.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "localDBKey is empty!";
        return CreateKeyMaterial(kdt);
    }
    const std::string::size_type bar = line.find('|');
    if (bar == std::string::npos) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "localDBKey error!";
        return CreateKeyMaterial(kdt);
    }
    // The salt runs to the end of the line as read: a line end added to the
    // record later becomes part of it and so changes the derived key.
    const std::string salt = line.substr(bar + 1);
    const std::string plain = kdt.DecryptRks(line.substr(0, bar));
    if (plain.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "DecryptRks dbRandom failed!";
        return CreateKeyMaterial(kdt);
    }
    // The rewrite only refreshes the record with what it already holds (and
    // drops anything after its first line); the loaded material stays good
    // when it fails.
    if (!kdt.SetKeyMaterial(plain, salt, line)) {
        QEL_LOG_WARN("commonutil::SqliteInterfaceManager::CheckDBSaltKey")
            << "rewrite key record failed, the record is kept as it was";
    }
    return kCacheOk;
}

}  // namespace commonutil
