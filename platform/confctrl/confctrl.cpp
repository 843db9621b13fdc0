/*
 * Answers two parameter-setting calls through kiv::AnswerCall, handing it a lambda that copies the
 * struct's fields into the record. The lambda runs only while recording is on and before the call
 * returns, so the caller's pointer is not kept.
 */
#include "confctrl/confctrl.h"

#include <cstring>
#include <string>

#include "callrecord/callrecord.h"

namespace {

// A field is read up to its NUL but never past its end, so an unterminated
// field cannot run into the next one.
template <std::size_t N>
void AddField(kiv::PlatformCall& call, const char (&field)[N]) {
    // A 16-byte field holding 16 characters and no NUL yields all 16.
    call.texts.emplace_back(field, strnlen(field, N));
    call.textIsNull.push_back(false);
}

}  // namespace

int kiv_confctrl_set_terminal_public_param(const TerminalPublicParam* p) {
    return kiv::AnswerCall("kiv_confctrl_set_terminal_public_param", [p](kiv::PlatformCall& call) {
        // A null pointer is still recorded as a call, just without texts.
        if (p != nullptr) {
            // Texts are identified by position alone, so keep this order equal to the struct's.
            AddField(call, p->version);
            AddField(call, p->deviceId);
            AddField(call, p->brand);
            AddField(call, p->deviceModel);
            AddField(call, p->cpu);
            AddField(call, p->resolution);
            AddField(call, p->appId);
            AddField(call, p->language);
            AddField(call, p->osName);
            AddField(call, p->osVersion);
            AddField(call, p->carrier);
            AddField(call, p->access);
            AddField(call, p->accessSubtype);
        }
    });
}

int kiv_confctrl_set_terminal_public_sdk_param(const TerminalPublicSdkParam* p) {
    return kiv::AnswerCall("kiv_confctrl_set_terminal_public_sdk_param", [p](kiv::PlatformCall& call) {
        if (p != nullptr) {
            AddField(call, p->uuid);
            AddField(call, p->account);
            AddField(call, p->cloudgwxIp);
            AddField(call, p->sbcIp);
        }
    });
}
