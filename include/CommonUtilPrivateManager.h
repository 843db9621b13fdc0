// The exported interface for the SDK's other components: the configuration
// cache, the tracking upload settings and the SDK's public parameters, and
// text encryption for keeping short secrets in memory. It has no data
// members; the one instance is reached through getInst. Every call may be
// made from any thread: the cache calls run their database work on the
// library's executor and wait for it, the others run on the caller's
// thread.
#pragma once

#include <string>

#include "QelUtilCTypes.h"
#include "qel_utils_export.h"

namespace commonutil {

class QelConfigCache;
class QelPingCallBack;

class QEL_UTILS_API CommonUtilPrivateManager {
public:
    static CommonUtilPrivateManager& getInst();

    // There is nothing to copy: returns this object.
    CommonUtilPrivateManager& operator=(const CommonUtilPrivateManager& other);

    // Cache calls. Results: 0 success; 1 an add changed no row, a query
    // matched no row or met an error part way (the rows read before it stay
    // copied, with their count), or a delete failed; 10000 a null pointer,
    // or the empty key of DeleteConfigCacheByKey and QueryConfigCacheByKey
    // (the adds store a row with the key ""); 10001 the library is not
    // initialised. The queries take out's capacity in rows through count
    // and write back the rows copied (0 when none).
    int SingleAddConfigCache(const QelConfigCache& row);
    int BatchAddConfigCache(const QelConfigCache* list, int count);
    int DeleteConfigCacheByKey(const std::string& key);
    int DeleteConfigCacheByAll();
    int QueryConfigCacheByKey(const std::string& key, QelConfigCache* out, int* count);
    int QueryConfigCacheByAll(QelConfigCache* out, int* count);

    // Tracking upload settings (left unchanged); the tracking result.
    int ConfigUploadParam(tagQelUtilUploadParam& param);
    // Hands the SDK's public parameters to tracking, then to conference
    // control; 0 always.
    int ConfigPublicSdkParam(const tagQelUtilPublicSdkParam& param);

    // The text form of `text` (left unchanged), valid only inside this
    // process; empty on failure.
    std::string EncryptThenBase64Encode(std::string& text);
    // 0, 1 or the cipher's own error code; on 0 `out` begins with the clear
    // bytes, without an added NUL.
    int Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize);
    // The clear text up to its first NUL, empty on failure.
    std::string Base64DecodeThenDecrypt(const std::string& text);

    // Starts one ping run over listLen targets (copied before the call
    // returns) and waits only for its start on the executor; the results
    // follow once through callback->OnPingResult on the executor's worker.
    // 0 started, 1000 an earlier run has not reported yet, 1 not started.
    int StartPingAddr(tagQelPingParam* list, unsigned int listLen, unsigned int callId, QelPingCallBack* callback);

private:
    CommonUtilPrivateManager() = default;
};

}  // namespace commonutil
