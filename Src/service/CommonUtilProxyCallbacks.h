// The callback objects through which commands 7 and 8 answer: each holds a
// copy of its request and the service object that replies, and turns the
// one answer of proxy detection into that reply. Created with new by the
// handler; an answered object deletes itself, and one replaced before it
// was answered is deleted by proxy detection, which adopts it.
//
// The answer comes on the handler's thread or on a proxy-detection thread,
// once. The service is held weakly: an answer that comes after the service
// object was destroyed (a ServiceShutDown meanwhile) is dropped and logged.
#pragma once

#include <json/json.h>

#include <memory>

#include "QelUtilCallbacks.h"
#include "QelUtilRecords.h"

class CommonUtilService;

// What the two callback classes share; they differ only in the reply
// procedure they call and the name they log under.
class CommonUtilProxyCallback : public commonutil::GetProxyCompletedCallback {
public:
    ~CommonUtilProxyCallback() override = default;
    CommonUtilProxyCallback(const CommonUtilProxyCallback&) = delete;
    CommonUtilProxyCallback& operator=(const CommonUtilProxyCallback&) = delete;

    // Replies through the service when it still exists, then deletes this
    // object, also when the reply fails.
    void OnGetProxyCompleted(const commonutil::ProxyInfo& proxy) final;

protected:
    using RetProc = void (CommonUtilService::*)(const Json::Value& request, const commonutil::ProxyInfo& proxy);
    CommonUtilProxyCallback(const Json::Value& request, std::weak_ptr<CommonUtilService> service, RetProc retProc,
                            const char* logSite);

private:
    Json::Value request_;
    std::weak_ptr<CommonUtilService> service_;
    RetProc retProc_;
    const char* logSite_;  // a literal
};

// Command 7: replies with CommonUtilService::GetProxyRetProc.
class CommonUtilGetProxyCallback final : public CommonUtilProxyCallback {
public:
    CommonUtilGetProxyCallback(const Json::Value& request, std::weak_ptr<CommonUtilService> service);
};

// Command 8: replies with CommonUtilService::NetworkChangeRetProc.
class CommonUtilNetChangeCallback final : public CommonUtilProxyCallback {
public:
    CommonUtilNetChangeCallback(const Json::Value& request, std::weak_ptr<CommonUtilService> service);
};
