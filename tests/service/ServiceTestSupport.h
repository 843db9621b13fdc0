// Helpers shared by the message-service suites: reading reply texts out of
// a channel or through the C exports, and parsing them.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "CommonUtilExports.h"
#include "service/CommonUtilService.h"
#include "service/MessageChannel.h"

namespace svctest {

inline Json::Value Parse(const std::string& text) {
    Json::Reader reader(Json::Features::strictMode());
    Json::Value value;
    EXPECT_TRUE(reader.parse(text, value, false)) << text;
    return value;
}

// Every reply queued in the channel's outbound ring, oldest first.
inline std::vector<std::string> DrainReplies(MessageChannel& channel) {
    std::vector<std::string> texts;
    char* text = nullptr;
    while (channel.PopReply(&text)) {
        texts.emplace_back(text);
        delete[] text;
    }
    return texts;
}

// Every reply the host can collect now, oldest first.
inline std::vector<std::string> DrainExports() {
    std::vector<std::string> texts;
    char* text = nullptr;
    while (SendMsgExport(&text)) {
        texts.emplace_back(text);
        FreeExportMsg(text);
    }
    return texts;
}

inline std::vector<Json::Value> ParseAll(const std::vector<std::string>& texts) {
    std::vector<Json::Value> values;
    for (const std::string& text : texts) {
        values.push_back(Parse(text));
    }
    return values;
}

// Dispatches `request` on `service` and returns the replies it produced.
inline std::vector<Json::Value> Dispatch(CommonUtilService& service, const std::string& request) {
    service.ProcessMsg(request.c_str());
    return ParseAll(DrainReplies(service.ChannelA()));
}

// The one reply of `request`; null (and a failure) when there is not
// exactly one.
inline Json::Value DispatchOne(CommonUtilService& service, const std::string& request) {
    const std::vector<Json::Value> replies = Dispatch(service, request);
    EXPECT_EQ(replies.size(), 1u) << request;
    return replies.size() == 1 ? replies[0] : Json::Value();
}

inline std::string Request(unsigned cmd, unsigned sno) {
    return "{\"cmd\":" + std::to_string(cmd) + ",\"sno\":" + std::to_string(sno) + "}";
}

}  // namespace svctest
