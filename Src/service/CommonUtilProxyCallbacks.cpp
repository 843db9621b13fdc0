/*
 * Carries one proxy answer back to the request that asked for it. The derived constructors only
 * pick a reply procedure of the service and a log name; the base class keeps both and makes the
 * call. The object is gone when that call returns, so it must come from new and not be touched
 * afterwards.
 */
#include "service/CommonUtilProxyCallbacks.h"

#include <exception>
#include <utility>

#include "log/UtilLogger.h"
#include "service/CommonUtilService.h"

// Copies the request, because the answer may come on another thread after ProcessMsg has destroyed
// its parsed root.
CommonUtilProxyCallback::CommonUtilProxyCallback(const Json::Value& request, std::weak_ptr<CommonUtilService> service,
                                                 RetProc retProc, const char* logSite)
    : request_(request), service_(std::move(service)), retProc_(retProc), logSite_(logSite) {}

void CommonUtilProxyCallback::OnGetProxyCompleted(const commonutil::ProxyInfo& proxy) {
    // Detection calls an object once: it is released however this call ends.
    const std::unique_ptr<CommonUtilProxyCallback> self(this);
    try {
        // Holding the shared pointer keeps the service alive until the reply procedure returns,
        // even if the worker drops its own reference meanwhile.
        const std::shared_ptr<CommonUtilService> service = service_.lock();
        if (service == nullptr) {
            QEL_LOG_INFO(logSite_) << "service object gone, answer dropped, cmd:" << request_["cmd"]
                                   << ", sno:" << request_["sno"];
            return;
        }
        ((*service).*retProc_)(request_, proxy);
    } catch (const std::exception& error) {
        // On a detection thread nobody could catch it.
        QEL_LOG_ERROR(logSite_) << "answer dropped: " << error.what();
    }
}

CommonUtilGetProxyCallback::CommonUtilGetProxyCallback(const Json::Value& request,
                                                       std::weak_ptr<CommonUtilService> service)
    : CommonUtilProxyCallback(request, std::move(service), &CommonUtilService::GetProxyRetProc,
                              "CommonUtilGetProxyCallback::OnGetProxyCompleted") {}

CommonUtilNetChangeCallback::CommonUtilNetChangeCallback(const Json::Value& request,
                                                         std::weak_ptr<CommonUtilService> service)
    : CommonUtilProxyCallback(request, std::move(service), &CommonUtilService::NetworkChangeRetProc,
                              "CommonUtilNetChangeCallback::OnGetProxyCompleted") {}
