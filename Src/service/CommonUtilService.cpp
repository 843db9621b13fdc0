#include "service/CommonUtilService.h"

#include <exception>
#include <memory>

#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "service/ServiceGlobals.h"

namespace {

constexpr unsigned int kIdleSleepMs = 5;

}  // namespace

const CommonUtilService::CommandEntry CommonUtilService::CommandTable[kCommandCount] = {
    {0, nullptr},
    {1, &CommonUtilService::InitCommonUtil},
    {2, &CommonUtilService::UTConfigPublicParam},
    {3, &CommonUtilService::UTAddUserTrack},
    {4, &CommonUtilService::UTStartEvent},
    {5, &CommonUtilService::UTFinishEvent},
    {6, &CommonUtilService::SetUserInfo},
    {7, &CommonUtilService::GetProxy},
    {8, &CommonUtilService::NetworkChange},
    {9, &CommonUtilService::ConfigCustomParam},
    {10, nullptr},
    {11, &CommonUtilService::GetRegInfo},
    {12, &CommonUtilService::SetAutoStart},
    {13, &CommonUtilService::GetAutoStart},
    {14, nullptr},
};

CommonUtilService::Handler CommonUtilService::FindHandler(Json::Value& request) {
    std::uint32_t command = 0;
    try {
        command = request["cmd"].asUInt() & kCommandMask;
    } catch (const std::exception&) {
        // A string, a negative number, an array or object, or a number
        // beyond 32 bits: dropped like a command without a handler.
        return nullptr;
    }
    if (command >= kCommandCount) {
        return nullptr;
    }
    return CommandTable[command].handler;
}

void CommonUtilService::RunHandler(Handler handler, Json::Value& request) {
    try {
        (this->*handler)(request);
    } catch (const std::exception& error) {
        ReplyParamError(error, request);
    }
}

void CommonUtilService::ProcessMsg(const char* text) {
    if (text == nullptr) {
        return;
    }
    try {
        Json::Value root;
        if (!ParseStrict(text, &root) || !root.isObject()) {
            return;
        }
        const Handler handler = FindHandler(root);
        if (handler != nullptr) {
            RunHandler(handler, root);
        }
    } catch (const std::exception& error) {
        // Only a failure of the exception reply itself (no memory) ends here.
        QEL_LOG_ERROR("CommonUtilService::ProcessMsg") << "request dropped: " << error.what();
    } catch (...) {
        QEL_LOG_ERROR("CommonUtilService::ProcessMsg") << "request dropped: unknown exception";
    }
}

char* CommonUtilService::ProcessMsgSync(Json::Value& request) {
    try {
        ChannelBScope scope(*this);
        Handler handler = nullptr;
        if (request.isObject()) {
            handler = FindHandler(request);
        }
        if (handler == nullptr) {
            return nullptr;
        }
        RunHandler(handler, request);
        return scope.TakeReply();
    } catch (const std::exception& error) {
        QEL_LOG_ERROR("CommonUtilService::ProcessMsgSync") << "request dropped: " << error.what();
    } catch (...) {
        QEL_LOG_ERROR("CommonUtilService::ProcessMsgSync") << "request dropped: unknown exception";
    }
    return nullptr;
}

unsigned int CommonUtilService::ServiceThread(void* /*unused*/) {
    t_onServiceWorker = true;
    std::shared_ptr<CommonUtilService> service = AcquireService();
    if (service != nullptr) {
        // Tested before every turn: a request in hand is finished first.
        while (g_bServiceStop.load() == 0) {
            char* text = nullptr;
            if (service->ChannelA().PopRequest(&text)) {
                std::unique_ptr<char[]> owned(text);
                service->ProcessMsg(owned.get());
            } else {
                QMOS_SleepMs(kIdleSleepMs);
            }
        }
        RetireService(service);
    }
    // Dropping the worker's reference destroys the object unless a dispatch
    // on another thread still holds it; that one destroys it when it ends.
    service.reset();
    return 0;
}
