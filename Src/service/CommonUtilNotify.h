// The message service's side of the library's GlobalCallback: proxy-change
// notifications for the host travel through channel A's outbound ring. Adds
// no data to kivService.
//
// OnUsingProxyChange may run on any thread; it only pushes into channel A,
// which locks itself.
#pragma once

#include <json/json.h>

#include "QelUtilCallbacks.h"
#include "service/kivService.h"

class CommonUtilNotify : public kivService, public commonutil::GlobalCallback {
public:
    CommonUtilNotify() = default;
    ~CommonUtilNotify() override = default;

    int MapValue(int value) override { return value; }

    // Always channel A, whatever the calling thread's reply selector says.
    void OnUsingProxyChange(const commonutil::ProxyInfo& proxy) override;

protected:
    // "param" of the notification and of the proxy replies: server, port,
    // account and the password in clear.
    static Json::Value ProxyParam(const commonutil::ProxyInfo& proxy);
};
