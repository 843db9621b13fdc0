#include "core/CommonUtilManager.h"

#include <cstdint>

#include "CommonUtilPrivateManager.h"
#include "QelUtilCallbacks.h"
#include "QelUtilRecords.h"
#include "base/ResultCodes.h"
#include "base/Wiped.h"
#include "cacheDB/SqliteInterfaceManager.h"
#include "core/ThreadExecQueue.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "pingnet/pingnet.h"
#include "track/track.h"

namespace commonutil {

namespace {

// 1 from the first InitCommonUtil on, whatever its outcome. Read and written
// only by the initialisation job on the executor's worker.
int initCount = 0;

// The ping library's own log settings: level 2, 5120 KB, one file.
constexpr std::uint32_t kPingLogLevel = 2;
constexpr std::uint32_t kPingLogFileSizeKB = 5120;
constexpr std::uint32_t kPingLogFileCount = 1;

std::string DrawDeviceGuid() {
    char text[kDeviceGuidLength + 1] = {0};
    constexpr auto alphabetSize = static_cast<std::uint32_t>(kDeviceGuidAlphabetSize);
    for (int i = 0; i < kDeviceGuidLength; ++i) {
        text[i] = kDeviceGuidAlphabet[QMOS_Random() % alphabetSize];
    }
    return text;
}

}  // namespace

const char* LibraryVersionText() { return QEL_UTILS_VERSION_TEXT; }
const char* LibraryBuildDate() { return __DATE__; }
const char* LibraryBuildTime() { return __TIME__; }

CommonUtilManager* CommonUtilManager::getInst() {
    static CommonUtilManager* const instance = new CommonUtilManager;
    return instance;
}

int CommonUtilManager::InitCommonUtil(const tagQelUtilInitParam& param, GlobalCallback* callback) {
    return InitCommonUtil(&param, callback);
}

int CommonUtilManager::InitCommonUtil(const tagQelUtilInitParam* param, GlobalCallback* callback) {
    if (initCount > 0) {
        return kInitAlreadyDone;
    }
    // Used up before the record test: a call without a record is the one
    // initialisation too, and nothing is ever retried.
    initCount = 1;
    if (param == nullptr) {
        return kInitNoRecord;
    }

    UtilLogger::SetLogParam(param->logPath, param->logLevel, param->logSize, param->fileCount);
    QEL_LOG_INFO("commonutil::CommonUtilManager::InitCommonUtil")
        << "Init, logPath = " << MaskByLength(param->logPath) << ", logLevel = " << param->logLevel
        << ", logSize = " << param->logSize << ", fileCount = " << param->fileCount
        << " , dbPath = " << MaskByLength(param->dbPath) << " build time is " << LibraryBuildDate() << " , "
        << LibraryBuildTime();
    QEL_LOG_INFO("commonutil::CommonUtilManager::InitCommonUtil") << "build at version: " << LibraryVersionText();

    const int trackResult =
        InitUnifiedTrack(param->logLevel, param->logSize, param->fileCount, param->logPath, param->logPath);
    if (trackResult != 0) {
        QEL_LOG_ERROR("commonutil::CommonUtilManager::InitCommonUtil")
            << "UTManager init unified track err:" << trackResult;
    }

    SetGlobalCallback(callback);

    const int result =
        SqliteInterfaceManager::getInst().InitDB(std::string(param->dbPath), std::string(param->logPath));
    if (result != kCacheOk) {
        QEL_LOG_ERROR("commonutil::CommonUtilManager::InitCommonUtil") << "InitDB err, ret = " << result;
    }

    // The ping library copies what it needs; the record ends with this call.
    KivPingInitParam pingParam;
    (void)ZeroFill(pingParam);
    pingParam.logLevel = kPingLogLevel;
    pingParam.logFileSize = kPingLogFileSizeKB;
    pingParam.logFileCount = kPingLogFileCount;
    pingParam.logPath = param->logPath;
    (void)kiv_ping_init(&pingParam);

    return result;
}

void CommonUtilManager::SetGlobalCallback(GlobalCallback* callback) { this->callback = callback; }

void CommonUtilManager::NotifyUsingProxyChange(const ProxyInfo& proxy) {
    if (callback != nullptr) {
        callback->OnUsingProxyChange(proxy);
    }
}

std::string CommonUtilManager::GetDeviceGuid() {
    {
        std::lock_guard<std::mutex> guard(guidLock);
        if (!deviceGuid.empty()) {
            return deviceGuid;
        }
    }
    // The lookup, the draw and the store are one job, so callers that miss
    // the cached text at the same moment are served one after another and
    // all but the first find the stored identifier. Without an executor
    // nothing runs and the text stays empty.
    std::string guid;
    (void)ThreadExecQueue::RunOr(1, [this, &guid] {
        guid = LoadOrCreateDeviceGuid();
        return 0;
    });
    return guid;
}

std::string CommonUtilManager::LoadOrCreateDeviceGuid() {
    {
        std::lock_guard<std::mutex> guard(guidLock);
        if (!deviceGuid.empty()) {
            return deviceGuid;
        }
    }

    // Another process on the same database may draw at the same moment: the
    // new text is added only where no identifier is stored, and whatever is
    // stored then is the identifier, ours or the other one.
    std::string stored;
    if (!QueryStoredDeviceGuid(stored)) {
        QelConfigCache row;
        row.key = kDeviceGuidKey;
        row.value = DrawDeviceGuid();
        (void)SqliteInterfaceManager::getInst().AddConfigCacheIfAbsent(row);
        if (!QueryStoredDeviceGuid(stored)) {
            // Never hand out an identifier that is not stored: the next call
            // draws again.
            QEL_LOG_INFO("commonutil::CommonUtilManager::GetDeviceGuid") << "gen device guid error";
            return std::string();
        }
    }
    std::lock_guard<std::mutex> guard(guidLock);
    deviceGuid = stored;
    return deviceGuid;
}

bool CommonUtilManager::QueryStoredDeviceGuid(std::string& guid) {
    // The cache call queues a job of its own; from inside this job it runs
    // at once on the worker.
    QelConfigCache stored;
    int count = 1;
    (void)CommonUtilPrivateManager::getInst().QueryConfigCacheByKey(kDeviceGuidKey, &stored, &count);
    if (count != 1) {
        return false;
    }
    guid = stored.value;
    return true;
}

}  // namespace commonutil
