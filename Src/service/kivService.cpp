/*
 * Builds JSON replies to requests and routes each into one of the object's two channels. The
 * builders take the head from the request, add their own members and end in PushJson, which writes
 * the text, queues it and wipes the local copy. A thread-local pointer, set and restored by
 * ChannelBScope, decides the channel at the moment of sending. RecvMsg and SendMsg ignore that
 * pointer and use channel A, so a reply sent inside a scope must be fetched with TakeReply before
 * the scope ends.
 */
#include "service/kivService.h"

#include <cstdint>
#include <cstring>

#include "base/ResultCodes.h"
#include "base/Wiped.h"

namespace {

// The object whose replies the calling thread sends to channel B; null
// selects channel A for every object.
thread_local const kivService* t_channelBService = nullptr;

constexpr char kParamErrorReason[] = "some param is not correct! ";

void AddRspWhenUnsigned(Json::Value& reply, Json::Value& request) {
    // A cmd of 7 gives "rsp" 7, while -1, "7" or a missing cmd leaves "rsp" out instead of making
    // asUInt throw.
    const Json::Value& cmd = request["cmd"];
    if (cmd.isUInt()) {
        reply["rsp"] = cmd.asUInt();
    }
}

}  // namespace

// The pointer is compared with this object, so a thread inside a scope of one object still replies
// into channel A of another.
MessageChannel& kivService::ReplyTarget() { return t_channelBService == this ? channelB_ : channelA_; }

bool kivService::SendReplyText(const char* text, std::uint32_t length) {
    return ReplyTarget().PushReply(text, length);
}

int kivService::RecvMsg(char* data, std::uint32_t length) {
    (void)channelA_.PushRequest(data, length);
    // Zeroing has to follow the push, which would otherwise queue zeros; a refused request does
    // not show in the result.
    return commonutil::ZeroFill(data, length);
}

bool kivService::SendMsg(char** out) { return channelA_.PopReply(out); }

std::uint8_t kivService::ReplyChannel() const { return t_channelBService == this ? 1 : 0; }

void kivService::SetReplyChannel(std::uint8_t channel) {
    if (channel != 0) {
        t_channelBService = this;
    } else if (t_channelBService == this) {
        // Another object's selection on this thread stays untouched.
        t_channelBService = nullptr;
    }
}

Json::Value kivService::ReplyHead(Json::Value& request, const char* defaultDescription) {
    Json::Value reply(Json::objectValue);
    const Json::Value& description = request["description"];
    if (description.isString()) {
        reply["description"] = description;
    } else if (defaultDescription != nullptr) {
        reply["description"] = defaultDescription;
    }
    const Json::Value& sno = request["sno"];
    if (sno.isUInt()) {
        reply["sno"] = sno.asUInt();
    }
    return reply;
}

void kivService::Reply(int result, Json::Value& request, const char* defaultDescription) {
    Json::Value reply = ReplyHead(request, defaultDescription);
    // A missing or null cmd becomes 0, but a string or negative one makes asUInt throw before
    // anything is pushed.
    reply["rsp"] = request["cmd"].asUInt();
    reply["result"] = result;
    (void)SendReplyJson(reply);
}

void kivService::ReplyWithParam(int result, const Json::Value& param, Json::Value& request,
                                const char* defaultDescription) {
    Json::Value reply = ReplyHead(request, defaultDescription);
    AddRspWhenUnsigned(reply, request);
    reply["result"] = result;
    reply["param"] = param;
    (void)SendReplyJson(reply);
}

void kivService::ReplyFromText(int result, const char* requestText, const char* reason) {
    if (requestText == nullptr) {
        return;
    }
    Json::Value request;
    // Strict mode also accepts an array root, on which ReplyHead's lookups by name would throw.
    if (!ParseStrict(requestText, &request) || !request.isObject()) {
        return;
    }
    Json::Value reply = ReplyHead(request, nullptr);
    AddRspWhenUnsigned(reply, request);
    reply["result"] = result;
    reply["reason"] = reason != nullptr ? reason : "";
    (void)SendReplyJson(reply);
}

void kivService::ReplyParamError(const std::exception& error, Json::Value& request) {
    const char* what = error.what();
    if (what == nullptr) {
        return;
    }
    Json::Value reply = ReplyHead(request, nullptr);
    AddRspWhenUnsigned(reply, request);
    reply["result"] = commonutil::kReplyFailed;
    reply["reason"] = std::string(kParamErrorReason) + what;
    // Copied after the lookups above, so "description", "cmd" and "sno" are
    // always there, null where the request lacked them.
    reply["src_req"] = request;
    (void)SendReplyJson(reply);
}

bool kivService::SendReplyJson(const Json::Value& reply) { return PushJson(ReplyTarget(), reply); }

bool kivService::PushJson(MessageChannel& channel, const Json::Value& message) {
    std::string text = StyledText(message);
    // The bound keeps the cast exact: 4294967296 bytes would otherwise be pushed as length 0.
    const bool sent =
        text.size() < UINT32_MAX && channel.PushReply(text.data(), static_cast<std::uint32_t>(text.size()));
    commonutil::WipeText(text);
    return sent;
}

bool kivService::ParseStrict(const char* text, Json::Value* root) {
    // A reader per call: overlapping dispatches share no parse state. The
    // reader throws on nesting beyond its stack limit; that is a failed
    // parse like any other.
    try {
        Json::Reader reader(Json::Features::strictMode());
        return reader.parse(text, text + std::strlen(text), *root, true);
    } catch (const std::exception&) {
        return false;
    }
}

std::string kivService::StyledText(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

// Members initialise in declaration order, so the lock is held before the selector changes, and
// previous_ keeps an outer scope's selection for the destructor.
kivService::ChannelBScope::ChannelBScope(kivService& service)
    : service_(service), ownership_(service.channelBOwner_), previous_(t_channelBService) {
    t_channelBService = &service_;
}

kivService::ChannelBScope::~ChannelBScope() {
    // Whatever the dispatch left in channel B is released, so the next
    // scope finds only its own replies there.
    char* extra = nullptr;
    // The lock member is released only after this body, so no other thread's scope can begin while
    // the channel is drained.
    while (service_.channelB_.PopReply(&extra)) {
        delete[] extra;
    }
    t_channelBService = previous_;
}

// A taken reply has left the ring, so the destructor no longer frees it and the caller must.
char* kivService::ChannelBScope::TakeReply() {
    char* reply = nullptr;
    return service_.channelB_.PopReply(&reply) ? reply : nullptr;
}
