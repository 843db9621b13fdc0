/*
 * Turns each tracking call into an entry for the shared call record. An entry point passes
 * kiv::AnswerCall its own name and a lambda that fills a PlatformCall, then returns whatever
 * AnswerCall gives back. The lambdas capture the caller's raw pointers, so they must run before
 * the entry point returns. Texts go in through AddTexts and AddEvent, numbers by direct
 * assignment.
 */
#include "track/track.h"

#include <initializer_list>

#include "callrecord/callrecord.h"

namespace {

// Appends in list order, so a text's place in the braces is its place in the record; null entries
// reach AddText unfiltered.
void AddTexts(kiv::PlatformCall& call, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        kiv::AddText(call, text);
    }
}

// The context's five texts; a null context adds none.
void AddEvent(kiv::PlatformCall& call, const TrackEventContext* c) {
    if (c != nullptr) {
        AddTexts(call, {c->eventId, c->arg1, c->arg2, c->arg3, c->args});
    }
}

}  // namespace

int InitUnifiedTrack(int logLevel, int logSize, int fileCount, const char* logDir, const char* workDir) {
    return kiv::AnswerCall("InitUnifiedTrack", [&](kiv::PlatformCall& call) {
        AddTexts(call, {logDir, workDir});
        call.numbers = {logLevel, logSize, fileCount};
    });
}

int Track_ConfigBrisaContextPublicParam(const TrackPublicContext* c) {
    return kiv::AnswerCall("Track_ConfigBrisaContextPublicParam", [c](kiv::PlatformCall& call) {
        // A null record skips only the texts; the call itself still goes through AnswerCall.
        if (c != nullptr) {
            AddTexts(call, {c->version, c->deviceId, c->brand, c->deviceModel, c->cpu, c->resolution, c->appId,
                            c->language, c->osName, c->osVersion, c->carrier, c->access, c->accessSubtype,
                            c->tenantId});
        }
    });
}

int Track_AddUserTrack(const TrackEventContext* context) {
    return kiv::AnswerCall("Track_AddUserTrack", [context](kiv::PlatformCall& call) { AddEvent(call, context); });
}

int Track_AddMediaTrack(const TrackEventContext* context) {
    return kiv::AnswerCall("Track_AddMediaTrack", [context](kiv::PlatformCall& call) { AddEvent(call, context); });
}

int Track_StartEvent(const char* index) {
    return kiv::AnswerCall("Track_StartEvent", [index](kiv::PlatformCall& call) { kiv::AddText(call, index); });
}

int Track_FinishEvent(const char* index, const TrackEventContext* context) {
    return kiv::AnswerCall("Track_FinishEvent", [index, context](kiv::PlatformCall& call) {
        // The index goes first, so eventId is the second of six texts; with a null context the
        // index stands alone.
        kiv::AddText(call, index);
        AddEvent(call, context);
    });
}

int Track_UploadUserTrack() {
    return kiv::AnswerCall("Track_UploadUserTrack", [](kiv::PlatformCall& /*call*/) {});
}

int Track_ConfigUploadParam(const TrackUploadInfo* i) {
    // The record holds the upload token and the proxy password: they are
    // copied only into a record that a test turned on.
    return kiv::AnswerCall("Track_ConfigUploadParam", [i](kiv::PlatformCall& call) {
        if (i != nullptr) {
            AddTexts(call, {i->account, i->token, i->serverAddress, i->caCertPath, i->proxyAddress, i->proxyAccount,
                            i->proxyPassword});
            // The numbers sit between texts in the struct but are kept apart here, so proxyAddress
            // directly follows caCertPath among the texts.
            call.numbers = {i->serverPort, i->tlsMode, i->proxyPort};
        }
    });
}

int Track_ConfigPublicSdkParam(const TrackPublicSdkInfo* i) {
    return kiv::AnswerCall("Track_ConfigPublicSdkParam", [i](kiv::PlatformCall& call) {
        if (i != nullptr) {
            AddTexts(call, {i->uuid, i->account, i->cloudgwxIp, i->sbcIp, i->text5, i->text6, i->text7, i->text8,
                            i->text9, i->text10});
        }
    });
}
