#include "pingnet/pingnet.h"

#include <utility>

#include "callrecord/callrecord.h"

int kiv_ping_init(const KivPingInitParam* param) {
    kiv::PlatformCall call;
    call.function = "kiv_ping_init";
    if (param != nullptr) {
        call.numbers = {param->logLevel, param->logFileSize, param->logFileCount};
        kiv::AddText(call, param->logPath);
    }
    return kiv::RecordCall(std::move(call));
}
