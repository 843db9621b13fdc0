#include "cacheDB/KDTData.h"

#include "cacheDB/DataModel.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/KDTUtil.h"
#include "log/UtilLogger.h"

namespace commonutil {

KDTData& KDTData::getInst() {
    static KDTData* const instance = new KDTData;
    return *instance;
}

KDTData::KDTData() {
    QEL_LOG_INFO("commonutil::KDTData::KDTData");
    QEL_LOG_INFO("commonutil::KDTData::KDTData") << " ************************************";
    QEL_LOG_INFO("commonutil::KDTData::KDTData") << " ******* KDTData Log Start !! *******";
    QEL_LOG_INFO("commonutil::KDTData::KDTData") << " ************************************";
    QEL_LOG_INFO("commonutil::KDTData::KDTData");
}

CacheDbState KDTData::CheckSDKCacheDB(std::string path) {
    KDTUtil& kdt = KDTUtil::getInst();
    IDataStorage* storage = DataStorageMgr::getInst()->AddDataStorage(kCacheDbName, path, kdt.GetPwdKeyFromKIV());
    if (storage == nullptr) {
        QEL_LOG_ERROR("commonutil::KDTData::CheckSDKCacheDB") << "can not open (or create) sdkcache.db.";
        return CacheDbState::kUnavailable;
    }
    if (!kdt.IsFileExist(path)) {
        QEL_LOG_INFO("commonutil::KDTData::CheckSDKCacheDB") << "cachedb is not exist";
        return CacheDbState::kMissing;
    }
    QEL_LOG_INFO("commonutil::KDTData::CheckSDKCacheDB") << "cachedb is exist";
    switch (storage->IsCanOpen()) {
    case OpenCheck::kUsable:
        return CacheDbState::kUsable;
    case OpenCheck::kUnusable:
        QEL_LOG_ERROR("commonutil::KDTData::CheckSDKCacheDB") << "cachedb can not open";
        return CacheDbState::kUnusable;
    case OpenCheck::kBusy:
        return CacheDbState::kBusy;
    default:
        // On Linux a file in use by another process can be deleted; a file
        // that could not be read now may well be healthy.
        QEL_LOG_ERROR("commonutil::KDTData::CheckSDKCacheDB") << "cachedb can not be checked now, it is kept";
        return CacheDbState::kUnavailable;
    }
}

bool KDTData::FinalizeSDKCacheDB(std::string path) {
    DataStorageMgr* mgr = DataStorageMgr::getInst();
    IDataStorage* registered = mgr->GetDataStorage(kCacheDbName);
    if (registered != nullptr) {
        registered->Close();
    }
    // Unregistered, the storage belongs to us and nothing else can reach it.
    mgr->RemoveDataStorage(kCacheDbName);
    delete registered;
    if (KDTUtil::getInst().DeleteDBFile(path)) {
        QEL_LOG_WARN("commonutil::KDTData::FinalizeSDKCacheDB") << " delete sdkcache.db success";
    } else {
        QEL_LOG_WARN("commonutil::KDTData::FinalizeSDKCacheDB") << " delete sdkcache.db fail";
    }
    return true;
}

bool KDTData::InitializeSDKCaCheDB(std::string path) {
    KDTUtil& kdt = KDTUtil::getInst();
    IDataStorage* storage = DataStorageMgr::getInst()->AddDataStorage(kCacheDbName, path, kdt.GetPwdKeyFromKIV());
    if (storage == nullptr) {
        QEL_LOG_ERROR("commonutil::KDTData::InitializeSDKCaCheDB") << "can not open (or create) cachedb.";
        return false;
    }
    QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << " start init cachedb";
    if (kdt.IsFileExist(path)) {
        QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << "cachedb is exist";
        if (storage->IsCanOpen() != OpenCheck::kUsable) {
            QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << "cachedb can not open";
            return false;
        }
        QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << "cachedb can open";
    } else {
        QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << "cachedb is not exist";
    }
    QEL_LOG_INFO("commonutil::KDTData::InitializeSDKCaCheDB") << "start create tables";
    // Both run even when the first fails, so that each logs its outcome; a
    // database without its table or its unique index is not usable (the
    // adds rely on the index to replace a row of the same key).
    DataModel* model = DataModel::getInst();
    const bool tableCreated = model->CreateSDKCacheTables();
    const bool indexCreated = model->CreateSDKCacheTableIndexs();
    return tableCreated && indexCreated;
}

}  // namespace commonutil
