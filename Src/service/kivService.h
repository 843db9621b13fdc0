// The abstract base of the message service object: channel A carries all
// traffic with the host, channel B receives the reply of a synchronous
// dispatch (ProcessMsgSync). It also builds replies: JSON objects in the
// envelope of the message protocol, written as styled text (three-space
// indentation, members in ascending key order, a line feed at the end) and
// pushed as one message.
//
// Thread rules: any thread may use an object at once with others (the
// channels lock themselves). The reply selector is per thread: replies go to
// channel B only from a thread inside a ChannelBScope of this object, so
// replies produced meanwhile by other threads (the worker, host threads,
// proxy-detection threads) stay in channel A. One thread at a time holds
// the scopes of an object (they nest on it), so channel B only ever holds
// the replies of one dispatch.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "service/MessageChannel.h"

class kivService {
public:
    kivService() = default;
    virtual ~kivService() = default;
    kivService(const kivService&) = delete;
    kivService& operator=(const kivService&) = delete;

    // Handles one NUL-terminated request text.
    virtual void ProcessMsg(const char* text) = 0;
    // Handles a parsed request and returns its reply text (owned by the
    // caller, released with delete[]) or null.
    virtual char* ProcessMsgSync(Json::Value& request) = 0;
    virtual int MapValue(int value) = 0;

    // Pushes into channel B's outbound ring when the calling thread has
    // selected it for this object, else into channel A's.
    bool SendReplyText(const char* text, std::uint32_t length);
    // Queues a request in channel A, then zeroes `length` bytes of data
    // whether or not it was queued; memset_s's result.
    int RecvMsg(char* data, std::uint32_t length);
    // Takes the oldest reply of channel A.
    bool SendMsg(char** out);

    // The calling thread's selector for this object: 0 channel A, else B.
    std::uint8_t ReplyChannel() const;
    void SetReplyChannel(std::uint8_t channel);

    MessageChannel& ChannelA() { return channelA_; }
    MessageChannel& ChannelB() { return channelB_; }

    // Reply builders. Lookups on `request` are creating lookups: members it
    // lacks are added as null (the exception reply shows them).
    //
    // "description" (the request's string, else defaultDescription), "rsp"
    // (the request's "cmd" as asUInt), "result", "sno" (when unsigned).
    void Reply(int result, Json::Value& request, const char* defaultDescription);
    // As Reply, with a copy of param as "param" and "rsp" only when "cmd" is
    // an unsigned number.
    void ReplyWithParam(int result, const Json::Value& param, Json::Value& request, const char* defaultDescription);
    // Parses requestText strictly; nothing when it is not a JSON object.
    void ReplyFromText(int result, const char* requestText, const char* reason);
    // The exception reply: "result" 1, "reason", and the request as
    // "src_req". Nothing when the error has no text.
    void ReplyParamError(const std::exception& error, Json::Value& request);

    // The members every reply starts with: "description" (the request's
    // string, else defaultDescription when given) and "sno" (when unsigned).
    static Json::Value ReplyHead(Json::Value& request, const char* defaultDescription);
    // Styled text of `reply` pushed with SendReplyText.
    bool SendReplyJson(const Json::Value& reply);
    // Styled text of `message` pushed into `channel`'s outbound ring. The
    // text may carry a proxy password: only the queued copy is kept.
    static bool PushJson(MessageChannel& channel, const Json::Value& message);
    static std::string StyledText(const Json::Value& value);
    // Strict parse (no comments before a value, an object or array root) of
    // `text` up to its first NUL.
    static bool ParseStrict(const char* text, Json::Value* root);

protected:
    // Routes the calling thread's replies of `service` into channel B for
    // its lifetime and keeps every other ChannelBScope of that object
    // waiting meanwhile.
    class ChannelBScope {
    public:
        explicit ChannelBScope(kivService& service);
        ~ChannelBScope();
        ChannelBScope(const ChannelBScope&) = delete;
        ChannelBScope& operator=(const ChannelBScope&) = delete;

        // The oldest reply in channel B, or null. Replies left there are
        // released when the scope ends.
        char* TakeReply();

    private:
        kivService& service_;
        std::lock_guard<std::recursive_mutex> ownership_;
        const kivService* previous_;
    };

private:
    // The channel that SendReplyText pushes into for the calling thread.
    MessageChannel& ReplyTarget();

    MessageChannel channelA_;
    MessageChannel channelB_;
    std::recursive_mutex channelBOwner_;  // held by the ChannelBScope of this object (nested on one thread)
};
