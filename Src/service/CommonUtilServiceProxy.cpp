// The proxy commands of CommonUtilService: 6 hands the user's proxy and the
// detection URL to proxy detection, 7 asks it for the proxy to use, 8
// restarts it after a change of network; the replies of 7 and 8 come
// through callback objects when detection has decided.
#include <cstring>
#include <memory>
#include <string>

#include "CommonUtil.h"
#include "base/ResultCodes.h"
#include "base/Wiped.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"
#include "proxy/ProxyDetect.h"
#include "proxy/UrlText.h"
#include "service/CommonUtilProxyCallbacks.h"
#include "service/CommonUtilService.h"
#include "service/ServiceCommandHelpers.h"

namespace {

using commonutil::CommonUtil;
using commonutil::MaskByLength;
using servicecmd::TextLength;

// The length of a string member without copying it (it may be a password).
std::size_t MemberLength(const Json::Value& member) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return member.getString(&begin, &end) ? static_cast<std::size_t>(end - begin) : 0;
}

// The callback to hand to detection, which from now on deletes it should a
// later request replace it before it was answered (an answered callback
// deletes itself).
commonutil::GetProxyCompletedCallback* Adopted(std::unique_ptr<CommonUtilProxyCallback> callback) {
    commonutil::ProxyDetect::getInst().AdoptCallback(callback.get());
    return callback.release();
}

}  // namespace

int CommonUtilService::ConvertJsonToUserInfo(Json::Value& param, commonutil::tagQelUtilProxyInfo* record,
                                             std::string* url) {
    int sum = servicecmd::CopyText(param, "proxyServer", record->proxyServer);
    const Json::Value& port = param["proxyPort"];
    if (port.isInt()) {
        record->proxyPort = port.asInt();
    }
    sum += servicecmd::CopyText(param, "proxyAccount", record->proxyAccount);
    sum += servicecmd::CopyText(param, "proxyAccPswd", record->proxyAccPswd);
    const Json::Value& serverURL = param["serverURL"];
    if (serverURL.isString()) {
        *url = serverURL.asCString();
    }
    if (sum != 0) {
        QEL_LOG_ERROR("CommonUtilService::ConvertJsonToUserInfo") << "ConvertJsonToUserInfo error, ret = " << sum;
    }
    return sum;
}

void CommonUtilService::SetUserInfo(Json::Value& request) {
    // The record carries the password in clear: it is wiped on every way
    // out, also when a lookup below throws.
    commonutil::Wiped<commonutil::tagQelUtilProxyInfo> wiped;
    commonutil::tagQelUtilProxyInfo& record = wiped.get();
    std::string url;
    // A text that did not fit would be left empty: an empty password or
    // server would be stored as if the user had given it.
    const int result = ConvertJsonToUserInfo(request["param"], &record, &url) != 0
                           ? commonutil::kInvalidParam
                           : CommonUtil::SetUserInfo(record, url.c_str(), TextLength(url));
    QEL_LOG_INFO("CommonUtilService::SetUserInfo")
        << "SetUserInfo in cmd:" << request["cmd"] << ", sno:" << request["sno"]
        << ", description:" << request["description"] << ", serverURL:" << commonutil::UrlWithoutUserInfo(url)
        << ", proxyServer:" << commonutil::UrlWithoutUserInfo(record.proxyServer) << ", proxyPort:" << record.proxyPort
        << ", proxyAccount:" << MaskByLength(record.proxyAccount)
        << ", proxyAccPswd:" << strnlen(record.proxyAccPswd, sizeof record.proxyAccPswd);
    Reply(result, request, nullptr);
}

void CommonUtilService::GetProxy(Json::Value& request) {
    QEL_LOG_INFO("CommonUtilService::GetProxy") << "GetProxy in sno:" << request["sno"]
                                                << ", description:" << request["description"]
                                                << ", cmd:" << request["cmd"];
    (void)CommonUtil::GetProxy(Adopted(std::make_unique<CommonUtilGetProxyCallback>(request, weak_from_this())));
}

void CommonUtilService::NetworkChange(Json::Value& request) {
    // A "param" that is neither an object nor null throws here: the
    // dispatcher answers with the exception reply.
    const Json::Value& member = request["param"]["localIP"];
    const std::string localIP = member.isString() ? member.asCString() : "";
    QEL_LOG_INFO("CommonUtilService::NetworkChange")
        << "NetworkChange in cmd:" << request["cmd"] << ", sno:" << request["sno"]
        << ", description:" << request["description"] << ", localIP:" << MaskByLength(localIP);
    CommonUtil::NetworkChange(localIP.c_str(), TextLength(localIP),
                              Adopted(std::make_unique<CommonUtilNetChangeCallback>(request, weak_from_this())));
}

Json::Value CommonUtilService::SendProxyReply(const Json::Value& request, const commonutil::ProxyInfo& proxy) {
    Json::Value lookups = request;  // the reply head's lookups may add members
    Json::Value reply = servicecmd::StartOwnReply(lookups);
    reply["result"] = commonutil::kResultOk;
    reply["param"] = ProxyParam(proxy);
    (void)SendReplyJson(reply);
    return reply;
}

void CommonUtilService::GetProxyRetProc(const Json::Value& request, const commonutil::ProxyInfo& proxy) {
    const Json::Value reply = SendProxyReply(request, proxy);
    QEL_LOG_INFO("CommonUtilService::GetProxyRetProc")
        << "GetProxy out cmd:" << request["cmd"] << ", sno:" << reply["sno"]
        << ", description:" << request["description"] << ", proxyServer:" << commonutil::UrlWithoutUserInfo(proxy.proxyServer)
        << ", proxyPort:" << proxy.proxyPort << ", proxyAccount:" << MaskByLength(proxy.proxyAccount)
        << ", proxyAccPswdNum:" << MemberLength(reply["param"]["proxyAccPswd"]);
}

void CommonUtilService::NetworkChangeRetProc(const Json::Value& request, const commonutil::ProxyInfo& proxy) {
    const Json::Value reply = SendProxyReply(request, proxy);
    QEL_LOG_INFO("CommonUtilService::NetworkChangeRetProc")
        << "NetworkChangeRetProc out cmd:" << request["cmd"] << ", sno:" << reply["sno"]
        << ", description:" << request["description"] << ", proxyServer" << commonutil::UrlWithoutUserInfo(proxy.proxyServer)
        << ", proxyPort" << proxy.proxyPort << ", proxyAccount" << MaskByLength(proxy.proxyAccount)
        << ", proxyAccPswd" << MemberLength(reply["param"]["proxyAccPswd"]);
}
