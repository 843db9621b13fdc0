#include "service/CommonUtilNotify.h"

#include <exception>
#include <string>

#include "base/Wiped.h"

namespace {

constexpr char kUsingProxyChangeEvent[] = "COMMONUTIL_E_EVENT_ON_USINGPROXYCHANGE";

}  // namespace

Json::Value CommonUtilNotify::ProxyParam(const commonutil::ProxyInfo& proxy) {
    Json::Value param(Json::objectValue);
    param["proxyServer"] = proxy.proxyServer;
    param["proxyPort"] = proxy.proxyPort;
    param["proxyAccount"] = proxy.proxyAccount;
    std::string password = proxy.getProxyPassword();
    param["proxyAccPswd"] = password;
    commonutil::WipeText(password);
    return param;
}

void CommonUtilNotify::OnUsingProxyChange(const commonutil::ProxyInfo& proxy) {
    try {
        Json::Value notification(Json::objectValue);
        notification["description"] = kUsingProxyChangeEvent;
        notification["notify"] = 1;
        notification["param"] = ProxyParam(proxy);
        // Not SendReplyJson: a notification answers no request, so it never
        // belongs in channel B, even on a thread inside ProcessMsgSync.
        (void)PushJson(ChannelA(), notification);
    } catch (const std::exception&) {
        // No memory: lost like a notification that finds the ring full. The
        // caller is the core, on any thread, which expects no exception.
    }
}
