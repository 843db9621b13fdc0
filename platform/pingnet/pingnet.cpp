#include "pingnet/pingnet.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "callrecord/callrecord.h"
#include "pingnet/IcmpEcho.h"

namespace {

// A plain pointer, so nothing is destroyed at exit under a running run.
std::atomic<KivPingEngine> testEngine{nullptr};

kiv::EchoSettings Bounded(const KivPingTarget& target) {
    kiv::EchoSettings settings;
    settings.count = std::min(target.repeatTimes, KIV_PING_MAX_REPEAT_TIMES);
    settings.timeOutMs =
        target.timeOut == 0 ? KIV_PING_DEFAULT_TIMEOUT_MS : std::min(target.timeOut, KIV_PING_MAX_TIMEOUT_MS);
    settings.payloadSize = std::min(target.dataSize, KIV_PING_MAX_DATA_SIZE);
    settings.dscp = target.dscp <= KIV_PING_MAX_DSCP ? target.dscp : 0;
    return settings;
}

// The body of a run's thread. The thread owns the request; the items point
// into it, so they stay valid until the callback has returned.
void RunRequest(const KivPingRequest& request) {
    std::vector<tagPING_S_CALLBACK_INFO> infos(request.targets.size());
    for (std::size_t i = 0; i < request.targets.size(); ++i) {
        const KivPingTarget& target = request.targets[i];
        const kiv::EchoSettings settings = Bounded(target);
        kiv::EchoSummary summary;
        summary.sent = settings.count;
        summary.lost = settings.count;
        try {
            summary = kiv::PingTarget(target.kind, target.address, settings);
        } catch (const std::exception&) {
            // Out of memory or threads for this target: it counts as lost.
        }
        tagPING_S_CALLBACK_INFO& info = infos[i];
        std::memset(&info, 0, sizeof info);
        info.ulAddrType = target.kind;
        info.pszHostname = target.address.c_str();
        info.ulSendPacketNum = summary.sent;
        info.ulLossPacketNum = summary.lost;
        info.ulMaxDelayTime = summary.maxMs;
        info.ulMinDelayTime = summary.minMs;
        info.ulAvgDelayTime = summary.avgMs;
    }
    request.callback(request.callId, infos.empty() ? nullptr : infos.data(), static_cast<unsigned int>(infos.size()));
}

int IcmpEngine(KivPingRequest request) {
    // Sized before the thread starts, so that the thread itself allocates
    // only inside a target's echoes.
    auto owned = std::make_unique<KivPingRequest>(std::move(request));
    try {
        // Detached: a run may outlive its caller and even main(). It touches
        // nothing but its own request, sockets and the callback.
        std::thread([run = std::move(owned)] { RunRequest(*run); }).detach();
    } catch (const std::system_error&) {
        return KIV_PING_ENOSTART;
    }
    return KIV_PING_OK;
}

std::string CopyAddress(const char* text) {
    return text != nullptr ? std::string(text, strnlen(text, KIV_PING_MAX_ADDRESS)) : std::string();
}

}  // namespace

int kiv_ping_init(const KivPingInitParam* param) {
    kiv::PlatformCall call;
    call.function = "kiv_ping_init";
    if (param != nullptr) {
        call.numbers = {param->logLevel, param->logFileSize, param->logFileCount};
        kiv::AddText(call, param->logPath);
    }
    return kiv::RecordCall(std::move(call));
}

int kiv_ping_addr(const PingTargetEntry* entries, unsigned int count, unsigned int callId,
                  KivPingResultCallback callback) {
    if (callback == nullptr || (entries == nullptr && count != 0)) {
        return KIV_PING_EINVAL;
    }
    KivPingRequest request;
    request.callId = callId;
    request.callback = callback;
    try {
        request.targets.resize(count);
        for (unsigned int i = 0; i < count; ++i) {
            KivPingTarget& target = request.targets[i];
            target.kind = entries[i].ulAddrType;
            target.address = CopyAddress(entries[i].pszAddress);
            target.repeatTimes = entries[i].ulRepeatTimes;
            target.timeOut = entries[i].ulTimeOut;
            target.dataSize = entries[i].ulDataSize;
            target.dscp = entries[i].ulDSCP;
        }
    } catch (const std::bad_alloc&) {
        return KIV_PING_ENOSTART;
    }
    const KivPingEngine engine = testEngine.load();
    if (engine != nullptr) {
        return engine(std::move(request));
    }
    try {
        return IcmpEngine(std::move(request));
    } catch (const std::bad_alloc&) {
        return KIV_PING_ENOSTART;
    }
}

void kiv_ping_TestSetEngine(KivPingEngine engine) { testEngine.store(engine); }

KivPingSocketKind kiv_ping_TestSocketKind(bool ipv6) { return kiv::AvailableSocket(ipv6); }
