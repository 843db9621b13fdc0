// The message service object: the dispatcher that routes a JSON request by
// its masked "cmd" through the command table to a handler, the handlers
// themselves and the worker routine. Adds no data to CommonUtilNotify.
//
// Thread rules: ProcessMsg runs on the service worker and, through
// ProcessRecvMsg, on host threads at the same time; every dispatch parses
// with a reader of its own and shares no state with the others, and the
// handlers keep none. An object is used only through a shared_ptr taken
// from ServiceGlobals, so it outlives every dispatch that runs on it. The
// answers of commands 7 and 8 that come later on proxy-detection threads
// hold it only weakly: once the object is gone they are dropped. An object
// that no shared_ptr owns gets no answer to commands 7 and 8 at all.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"
#include "service/CommonUtilNotify.h"

class CommonUtilService : public CommonUtilNotify, public std::enable_shared_from_this<CommonUtilService> {
public:
    using Handler = void (CommonUtilService::*)(Json::Value& request);
    struct CommandEntry {
        std::uint32_t command;
        Handler handler;  // null: the command gets no reply
    };
    static constexpr std::uint32_t kCommandCount = 15;
    static constexpr std::uint32_t kCommandMask = 0x2FFFF;  // bit 16 cleared, bit 17 kept
    static const CommandEntry CommandTable[kCommandCount];

    CommonUtilService() = default;
    ~CommonUtilService() override = default;

    // Never lets an exception out: unparseable text, a root that is not an
    // object, a "cmd" that is no unsigned 32-bit number and a command without
    // a handler are dropped without a reply; a handler's std::exception
    // becomes the exception reply.
    void ProcessMsg(const char* text) override;
    // Dispatches with this thread's replies going to channel B and returns
    // the dispatch's own reply (delete[] it), or null. One at a time per
    // object.
    char* ProcessMsgSync(Json::Value& request) override;

    // The worker: takes requests from channel A's inbound ring until
    // g_bServiceStop is set, sleeping 5 ms whenever the ring is empty; then
    // retires the service object it served. Its argument is unused.
    static unsigned int ServiceThread(void* unused);

    // Command handlers.
    void InitCommonUtil(Json::Value& request);
    void UTConfigPublicParam(Json::Value& request);
    void UTAddUserTrack(Json::Value& request);
    void UTStartEvent(Json::Value& request);
    void UTFinishEvent(Json::Value& request);
    void ConfigCustomParam(Json::Value& request);
    void GetRegInfo(Json::Value& request);
    void SetAutoStart(Json::Value& request);
    void GetAutoStart(Json::Value& request);
    // Proxy commands. 6 answers at once; 7 and 8 answer through a callback
    // object, before they return when detection knows the answer, else
    // later on a detection thread.
    void SetUserInfo(Json::Value& request);
    void GetProxy(Json::Value& request);
    void NetworkChange(Json::Value& request);

    // Converters: zero-filled records filled from a JSON object; a text that
    // does not fit its field is left empty and logged. The two that return
    // an int give the sum of their bounded copies' results: not 0 when a
    // text did not fit, and their commands then refuse the request.
    int ConvertJsonToInitParam(Json::Value& object, commonutil::tagQelUtilInitParam* record);
    void ConvertJsonToUTContextInfo(Json::Value& object, commonutil::tagQelUtilSpecialParam* record);
    void ConvertJsonToUTPublicParam(Json::Value& object, commonutil::tagQelUtilPublicParam* record);
    // Fills the user proxy record and the detection URL from "param"; the
    // record is expected zeroed.
    int ConvertJsonToUserInfo(Json::Value& param, commonutil::tagQelUtilProxyInfo* record, std::string* url);

    // The answers of commands 7 and 8: the proxy to use (password in clear)
    // as the reply to `request`, pushed with SendReplyText. Any thread.
    void GetProxyRetProc(const Json::Value& request, const commonutil::ProxyInfo& proxy);
    void NetworkChangeRetProc(const Json::Value& request, const commonutil::ProxyInfo& proxy);

private:
    // The handler of the request's masked "cmd", or null.
    static Handler FindHandler(Json::Value& request);
    // Runs the handler, turning its std::exception into the exception reply.
    void RunHandler(Handler handler, Json::Value& request);
    // Pushes the reply of commands 7 and 8 and returns it.
    Json::Value SendProxyReply(const Json::Value& request, const commonutil::ProxyInfo& proxy);
};
