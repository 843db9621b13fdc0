#include "track/track.h"

#include <initializer_list>
#include <utility>

#include "callrecord/callrecord.h"

namespace {

kiv::PlatformCall Call(const char* function, std::initializer_list<const char*> texts) {
    kiv::PlatformCall call;
    call.function = function;
    for (const char* text : texts) {
        kiv::AddText(call, text);
    }
    return call;
}

// Appends the context's five texts; a null context adds none.
kiv::PlatformCall WithEvent(kiv::PlatformCall call, const TrackEventContext* c) {
    if (c != nullptr) {
        for (const char* text : {c->eventId, c->arg1, c->arg2, c->arg3, c->args}) {
            kiv::AddText(call, text);
        }
    }
    return call;
}

}  // namespace

int InitUnifiedTrack(int logLevel, int logSize, int fileCount, const char* logDir, const char* workDir) {
    kiv::PlatformCall call = Call("InitUnifiedTrack", {logDir, workDir});
    call.numbers = {logLevel, logSize, fileCount};
    return kiv::RecordCall(std::move(call));
}

int Track_ConfigBrisaContextPublicParam(const TrackPublicContext* c) {
    if (c == nullptr) {
        return kiv::RecordCall(Call("Track_ConfigBrisaContextPublicParam", {}));
    }
    return kiv::RecordCall(Call("Track_ConfigBrisaContextPublicParam",
                                {c->version, c->deviceId, c->brand, c->deviceModel, c->cpu, c->resolution, c->appId,
                                 c->language, c->osName, c->osVersion, c->carrier, c->access, c->accessSubtype,
                                 c->tenantId}));
}

int Track_AddUserTrack(const TrackEventContext* context) {
    return kiv::RecordCall(WithEvent(Call("Track_AddUserTrack", {}), context));
}

int Track_AddMediaTrack(const TrackEventContext* context) {
    return kiv::RecordCall(WithEvent(Call("Track_AddMediaTrack", {}), context));
}

int Track_StartEvent(const char* index) { return kiv::RecordCall(Call("Track_StartEvent", {index})); }

int Track_FinishEvent(const char* index, const TrackEventContext* context) {
    return kiv::RecordCall(WithEvent(Call("Track_FinishEvent", {index}), context));
}

int Track_UploadUserTrack() { return kiv::RecordCall(Call("Track_UploadUserTrack", {})); }

int Track_ConfigUploadParam(const TrackUploadInfo* i) {
    if (i == nullptr) {
        return kiv::RecordCall(Call("Track_ConfigUploadParam", {}));
    }
    kiv::PlatformCall call = Call("Track_ConfigUploadParam", {i->account, i->token, i->serverAddress, i->caCertPath,
                                                              i->proxyAddress, i->proxyAccount, i->proxyPassword});
    call.numbers = {i->serverPort, i->tlsMode, i->proxyPort};
    return kiv::RecordCall(std::move(call));
}

int Track_ConfigPublicSdkParam(const TrackPublicSdkInfo* i) {
    if (i == nullptr) {
        return kiv::RecordCall(Call("Track_ConfigPublicSdkParam", {}));
    }
    return kiv::RecordCall(Call("Track_ConfigPublicSdkParam", {i->uuid, i->account, i->cloudgwxIp, i->sbcIp, i->text5,
                                                               i->text6, i->text7, i->text8, i->text9, i->text10}));
}
