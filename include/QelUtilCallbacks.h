// The callback interfaces a host implements. The host owns its callback
// objects; the library never deletes one. Each operation is called on the
// thread named at it and must not keep the references or arrays it is given
// beyond the call.
#pragma once

#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"
#include "qel_utils_export.h"

namespace commonutil {

// Told when the proxy in use changes.
class QEL_UTILS_API GlobalCallback {
public:
    virtual ~GlobalCallback();
    // `proxy` is the proxy now in use, valid during the call only.
    virtual void OnUsingProxyChange(const ProxyInfo& proxy) = 0;

    GlobalCallback();
    GlobalCallback(const GlobalCallback& other);
    GlobalCallback& operator=(const GlobalCallback& other);
};

// Receives the one answer of a proxy request: on the requesting thread when
// the answer is known at once, otherwise on a proxy-detection thread.
class QEL_UTILS_API GetProxyCompletedCallback {
public:
    virtual ~GetProxyCompletedCallback();
    // `proxy` is the proxy to use, valid during the call only.
    virtual void OnGetProxyCompleted(const ProxyInfo& proxy) = 0;

    GetProxyCompletedCallback();
    GetProxyCompletedCallback(const GetProxyCompletedCallback& other);
    GetProxyCompletedCallback& operator=(const GetProxyCompletedCallback& other);
};

// Receives the results of a ping run, once per run, on the executor's
// worker: it must not call any library operation that waits for the
// executor.
class QEL_UTILS_API QelPingCallBack {
public:
    virtual ~QelPingCallBack();
    // `results` holds `count` records and is freed when the call returns;
    // null and 0 when the run failed.
    virtual void OnPingResult(unsigned int callId, tagQelPingResult* results, unsigned int count) = 0;

    QelPingCallBack();
    QelPingCallBack(const QelPingCallBack& other);
    QelPingCallBack& operator=(const QelPingCallBack& other);
};

}  // namespace commonutil
