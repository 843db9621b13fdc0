// Small helpers shared by the command handlers of CommonUtilService:
// bounded copies of JSON texts into fixed-size record fields, text lengths
// for the core's calls, and the head of the hand-built replies. Stateless; safe on any thread.
#pragma once

#include <json/json.h>

#include <climits>
#include <cstddef>
#include <string>

#include "safebnd/safebnd.h"
#include "service/kivService.h"

namespace servicecmd {

// A string member copied with the bounded copy; its result (0 = fitted, and
// also when the member is no string and the field is left as it was).
template <std::size_t N>
int CopyText(Json::Value& object, const char* key, char (&field)[N]) {
    const Json::Value& member = object[key];
    if (!member.isString()) {
        return 0;
    }
    return strcpy_s(field, N, member.asCString());
}

// The length of a text as the int that the core's calls take.
inline int TextLength(const std::string& text) {
    return text.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

// "description" (the request's string only), "sno" (when unsigned) and
// "rsp" (the request's "cmd" as asUInt) of the hand-built replies.
inline Json::Value StartOwnReply(Json::Value& request) {
    Json::Value reply = kivService::ReplyHead(request, nullptr);
    reply["rsp"] = request["cmd"].asUInt();
    return reply;
}

}  // namespace servicecmd
