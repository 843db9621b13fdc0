/*
 * Passes each public call on to the component that does the work. The cache calls and the ping
 * start become executor jobs, and the caller blocks until the job has answered; the upload, SDK
 * and encryption calls are made directly on the calling thread. For the cache, the row or match
 * record stays with the caller and is lent to the job by reference, and RunCacheJob hands back the
 * database manager's code. Null pointers to the batch and query calls are refused before a job is
 * made.
 */
#include "CommonUtilPrivateManager.h"

#include "QelUtilRecords.h"
#include "base/ResultCodes.h"
#include "cacheDB/SqliteInterfaceManager.h"
#include "core/EncryptUtils.h"
#include "core/PingUtils.h"
#include "core/ThreadExecQueue.h"
#include "core/TrackRecords.h"
#include "log/UtilLogger.h"

namespace commonutil {

namespace {

// Runs one cache operation as an executor job and waits for it. Everything
// the operation is bound to by reference outlives the wait. Without an
// executor the operation does not run and the answer is the one for a
// database that is not initialised (none can be, as its bootstrap is an
// executor job too), with a query's count set to 0.
template <typename Operation>
int RunCacheJob(Operation operation, int* count = nullptr) {
    // Tells a job that never ran from an operation that itself answered kCacheNotInitialised; in
    // the second case the count stays as the operation left it. The job writes the flag and this
    // thread reads it only after RunOr has returned, so it needs no lock.
    bool ran = false;
    const int result = ThreadExecQueue::RunOr(kCacheNotInitialised, [operation, &ran] {
        ran = true;
        return operation(SqliteInterfaceManager::getInst());
    });
    if (!ran && count != nullptr) {
        *count = 0;
    }
    return result;
}

QelMatchInfo ByKey(const std::string& key) {
    QelMatchInfo match;
    match.value = key;
    match.keyType = kKeyTypeByKey;
    return match;
}

QelMatchInfo AllRows() {
    QelMatchInfo match;
    match.keyType = kKeyTypeAll;
    return match;
}

}  // namespace

// The static local is initialised once even when several threads make the first call together.
CommonUtilPrivateManager& CommonUtilPrivateManager::getInst() {
    // Never destroyed, like every object the library's threads may reach.
    static CommonUtilPrivateManager* const instance = new CommonUtilPrivateManager;
    return *instance;
}

// Copies nothing: the target keeps its state whatever is assigned to it.
CommonUtilPrivateManager& CommonUtilPrivateManager::operator=(const CommonUtilPrivateManager& /*other*/) {
    return *this;
}

int CommonUtilPrivateManager::SingleAddConfigCache(const QelConfigCache& row) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::SingleAddConfigCache") << "start, key = " << row.key;
    return RunCacheJob([&row](SqliteInterfaceManager& db) { return db.SingleAddConfigCache(row); });
}

int CommonUtilPrivateManager::BatchAddConfigCache(const QelConfigCache* list, int count) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::BatchAddConfigCache") << "start, listLength = " << count;
    // A null list is refused even with a count of 0. The count is not checked here and reaches the
    // database manager as given.
    if (list == nullptr) {
        QEL_LOG_ERROR("commonutil::CommonUtilPrivateManager::BatchAddConfigCache") << "ptr is empty.";
        return kCacheInvalidArgument;
    }
    return RunCacheJob([list, count](SqliteInterfaceManager& db) { return db.BatchAddConfigCache(list, count); });
}

int CommonUtilPrivateManager::DeleteConfigCacheByKey(const std::string& key) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::DeleteConfigCacheByKey") << "start, key = " << key;
    // A named local because the lambda holds only a reference to it; it must live until
    // RunCacheJob returns.
    const QelMatchInfo match = ByKey(key);
    return RunCacheJob([&match](SqliteInterfaceManager& db) { return db.DeleteConfigCache(match); });
}

int CommonUtilPrivateManager::DeleteConfigCacheByAll() {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::DeleteConfigCacheByAll") << "start.";
    const QelMatchInfo match = AllRows();
    return RunCacheJob([&match](SqliteInterfaceManager& db) { return db.DeleteConfigCache(match); });
}

int CommonUtilPrivateManager::QueryConfigCacheByKey(const std::string& key, QelConfigCache* out, int* count) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::QueryConfigCacheByKey") << "start, key = " << key;
    // On this path *count is left untouched, so a caller must look at the result before the count.
    if (out == nullptr || count == nullptr) {
        QEL_LOG_ERROR("commonutil::CommonUtilPrivateManager::QueryConfigCacheByKey") << "ptr is empty.";
        return kCacheInvalidArgument;
    }
    const QelMatchInfo match = ByKey(key);
    return RunCacheJob(
        [&match, out, count](SqliteInterfaceManager& db) { return db.QueryConfigCache(match, out, count); }, count);
}

int CommonUtilPrivateManager::QueryConfigCacheByAll(QelConfigCache* out, int* count) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::QueryConfigCacheByAll") << "start.";
    if (out == nullptr || count == nullptr) {
        QEL_LOG_ERROR("commonutil::CommonUtilPrivateManager::QueryConfigCacheByAll") << "ptr is empty.";
        return kCacheInvalidArgument;
    }
    const QelMatchInfo match = AllRows();
    // count is handed over twice: to the operation, and to RunCacheJob for the case that no job
    // runs. With *count = 10 and no executor, the caller gets kCacheNotInitialised and *count = 0.
    return RunCacheJob(
        [&match, out, count](SqliteInterfaceManager& db) { return db.QueryConfigCache(match, out, count); }, count);
}

int CommonUtilPrivateManager::ConfigUploadParam(tagQelUtilUploadParam& param) {
    // Nothing is logged here: the record holds the token and the proxy
    // password.
    TrackUploadInfo info;
    FillTrackUploadInfo(param, info);
    return Track_ConfigUploadParam(&info);
}

// Fills two separate records from the same param, one for tracking and one for the terminal. Both
// calls' codes are dropped, so the result is kResultOk whatever they return.
int CommonUtilPrivateManager::ConfigPublicSdkParam(const tagQelUtilPublicSdkParam& param) {
    TrackPublicSdkInfo info;
    FillTrackPublicSdkInfo(param, info);
    (void)Track_ConfigPublicSdkParam(&info);
    TerminalPublicSdkParam terminal;
    FillTerminalPublicSdkParam(param, terminal);
    (void)kiv_confctrl_set_terminal_public_sdk_param(&terminal);
    return kResultOk;
}

// Uses the string form, which leaves text unchanged and gives an empty string on failure.
std::string CommonUtilPrivateManager::EncryptThenBase64Encode(std::string& text) {
    return EncryptUtils::getInst().EncryptThenBase64Encode(text);
}

// On kResultOk out begins with the clear bytes but gets no NUL, so a caller reading it as a C
// string must zero the buffer first.
int CommonUtilPrivateManager::Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize) {
    return EncryptUtils::getInst().Base64DecodeThenDecrypt(text, out, outSize);
}

// An empty result may mean a failure or an empty clear text; the buffer form tells them apart by
// its code.
std::string CommonUtilPrivateManager::Base64DecodeThenDecrypt(const std::string& text) {
    return EncryptUtils::getInst().Base64DecodeThenDecrypt(text);
}

// The job copies the pointers, not the records behind them, so list must stay valid at least until
// this call returns.
int CommonUtilPrivateManager::StartPingAddr(tagQelPingParam* list, unsigned int listLen, unsigned int callId,
                                            QelPingCallBack* callback) {
    QEL_LOG_INFO("commonutil::CommonUtilPrivateManager::StartPingAddr")
        << "satrt, callId = " << callId << " , listLen = " << listLen;
    // Without an executor no run starts: 1, as for any failed start.
    return ThreadExecQueue::RunOr(kPingFailed,
                                  [=] { return PingUtils::getInst().StartPingAddr(list, listLen, callId, callback); });
}

}  // namespace commonutil
