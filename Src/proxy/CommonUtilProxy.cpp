// The proxy calls of the exported class face: they run on the caller's own
// thread and hand over to the process-wide proxy detection.
#include <cstring>
#include <string>

#include "CommonUtil.h"
#include "base/ResultCodes.h"
#include "log/UtilLogger.h"
#include "proxy/ProxyDetect.h"

namespace commonutil {

namespace {

// A fixed-size field read up to its NUL, never beyond the field.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

int CommonUtil::SetUserInfo(const tagQelUtilProxyInfo& proxy, const char* serverURL, int length) {
    if (serverURL == nullptr || length <= 0) {
        return kInvalidParam;
    }
    // The probes carry the URL in a fixed buffer: a longer one would be
    // sent empty, and every run would end by its time-out.
    const std::size_t urlLength = std::strlen(serverURL);
    if (urlLength > kMaxDetectUrlLength) {
        QEL_LOG_ERROR("commonutil::CommonUtil::SetUserInfo")
            << "serverURL too long: " << urlLength << " characters, at most " << kMaxDetectUrlLength;
        return kInvalidParam;
    }
    ProxyInfo info;
    info.proxyServer = FieldText(proxy.proxyServer);
    info.proxyPort = proxy.proxyPort;
    info.proxyAccount = FieldText(proxy.proxyAccount);
    info.setProxyPassword(FieldText(proxy.proxyAccPswd));
    // The length is only tested: the URL is read up to its NUL.
    return ProxyDetect::getInst().SetUserInfo(info, std::string(serverURL));
}

int CommonUtil::GetProxy(GetProxyCompletedCallback* callback) { return ProxyDetect::getInst().GetProxy(callback); }

void CommonUtil::NetworkChange(const char* localIP, int /*length*/, GetProxyCompletedCallback* callback) {
    ProxyDetect::getInst().NetworkChange(localIP == nullptr ? std::string() : std::string(localIP), callback);
}

}  // namespace commonutil
