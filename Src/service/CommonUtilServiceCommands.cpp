// The command handlers of CommonUtilService and their converters.
#include <cstddef>
#include <string>
#include <vector>

#include "CommonUtil.h"
#include "base/BufferText.h"
#include "base/ResultCodes.h"
#include "base/Wiped.h"
#include "core/RegistryUtility.h"
#include "log/UtilLogger.h"
#include "registry/registry.h"
#include "service/CommonUtilService.h"
#include "service/ServiceCommandHelpers.h"
#include "service/ServiceGlobals.h"

namespace {

using commonutil::CommonUtil;
using commonutil::kReplyFailed;
using commonutil::kResultOk;
using servicecmd::CopyText;
using servicecmd::StartOwnReply;
using servicecmd::TextLength;
using commonutil::ZeroFill;

// Reply descriptions. A handler passes the same text whether the command succeeds or is refused,
// so a host has to read the result code to tell the two apart.
constexpr char kInitDescription[] = "kiv_commonutil_init";
constexpr char kPublicParamDescription[] = "kiv_ut_config_public_param";
constexpr char kUserTrackDescription[] = "kiv_ut_add_usertrack";
constexpr char kStartEventDescription[] = "kiv_ut_start_event";
constexpr char kEndEventDescription[] = "kiv_ut_end_event";
constexpr char kCustomParamDescription[] = "kiv_commonutil_config_custom_param";
// Goes to the log only; the host sees just the failed result.
constexpr char kInvalidInput[] = "input param is no valid";

constexpr char kThemesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes";
// KEY_WOW64_64KEY picks the 64-bit view of the registry. Without it a 32-bit process would be
// redirected to the separate 32-bit branch and could miss the value.
constexpr std::uint32_t kMachineKeyAccess = win32::KEY_READ | win32::KEY_WOW64_64KEY;

// The "index" string of the tracking calls, up to its first NUL.
std::string IndexText(Json::Value& param) { return param["index"].asCString(); }

// Reads one registry value as text: the bytes read, up to the first NUL.
bool ReadRegistryText(win32::HKEY key, const char* name, std::size_t bufferSize, std::string* text) {
    std::vector<unsigned char> buffer(bufferSize, 0);
    // In: the room in the buffer. Out: the number of bytes the value takes.
    std::uint32_t size = static_cast<std::uint32_t>(bufferSize);
    std::uint32_t type = 0;
    // A value larger than the buffer fails with ERROR_MORE_DATA, so it counts as missing instead
    // of being cut short: with room for 1024 bytes, a value of 1025 returns false and *text keeps
    // its old content.
    if (win32::RegQueryValueExA(key, name, nullptr, &type, buffer.data(), &size) != win32::ERROR_SUCCESS) {
        return false;
    }
    *text = commonutil::TextUpToNul(buffer.data(), size < bufferSize ? size : bufferSize);
    return true;
}

}  // namespace

// Fills what it can and leaves the verdict to InitCommonUtil through the returned sum. A missing
// or wrongly typed member adds 0 and leaves its field as the caller zeroed it, so an absent path
// is no error here.
int CommonUtilService::ConvertJsonToInitParam(Json::Value& object, commonutil::tagQelUtilInitParam* record) {
    int sum = CopyText(object, "log_path", record->logPath);
    const Json::Value& logLevel = object["logLevel"];
    // isInt goes by value, not by spelling: 3 and 3.0 pass, while 3.5, "3" and 3000000000 (above
    // the int maximum 2147483647) do not, and the field then stays 0.
    if (logLevel.isInt()) {
        record->logLevel = static_cast<commonutil::UtilLogLevel>(logLevel.asInt());
    }
    const Json::Value& logSize = object["logSize"];
    if (logSize.isInt()) {
        record->logSize = logSize.asInt();
    }
    const Json::Value& fileCount = object["fileCount"];
    if (fileCount.isInt()) {
        record->fileCount = fileCount.asInt();
    }
    sum += CopyText(object, "dbPath", record->dbPath);
    if (sum != 0) {
        QEL_LOG_ERROR("CommonUtilService::ConvertJsonToInitParam") << "ConvertJsonToInitParam error, ret = " << sum;
    }
    return sum;
}

// Serves both UTAddUserTrack and UTFinishEvent. The sum goes no further than the log: an event
// whose arg1 is too long still reaches the core, with arg1 empty and the other fields filled.
void CommonUtilService::ConvertJsonToUTContextInfo(Json::Value& object, commonutil::tagQelUtilSpecialParam* record) {
    int sum = CopyText(object, "eventId", record->eventId);
    sum += CopyText(object, "arg1", record->arg1);
    sum += CopyText(object, "arg2", record->arg2);
    sum += CopyText(object, "arg3", record->arg3);
    sum += CopyText(object, "args", record->args);
    if (sum != 0) {
        QEL_LOG_ERROR("CommonUtilService::ConvertJsonToUTContextInfo")
            << "ConvertJsonToUTContextInfo error, ret = " << sum;
    }
}

void CommonUtilService::ConvertJsonToUTPublicParam(Json::Value& object, commonutil::tagQelUtilPublicParam* record) {
    int sum = CopyText(object, "version", record->version);
    sum += CopyText(object, "deviceId", record->deviceId);
    sum += CopyText(object, "brand", record->brand);
    sum += CopyText(object, "deviceModel", record->deviceModel);
    sum += CopyText(object, "cpu", record->cpu);
    sum += CopyText(object, "resolution", record->resolution);
    sum += CopyText(object, "appId", record->appId);
    sum += CopyText(object, "language", record->language);
    sum += CopyText(object, "osName", record->osName);
    sum += CopyText(object, "osVersion", record->osVersion);
    sum += CopyText(object, "carrier", record->carrier);
    sum += CopyText(object, "access", record->access);
    sum += CopyText(object, "accessSubtype", record->accessSubtype);
    sum += CopyText(object, "tenantId", record->tenantId);
    if (sum != 0) {
        QEL_LOG_ERROR("CommonUtilService::ConvertJsonToUTPublicParam")
            << "ConvertJsonToUTPublicParam error, ret = " << sum;
    }
}

void CommonUtilService::InitCommonUtil(Json::Value& request) {
    Json::Value& param = request["param"];
    // The order matters: jsoncpp's operator[] with a key throws on a number or an array, and the
    // dispatcher would then send the exception reply in place of this one.
    if (!param.isObject() || !param["initParam"].isObject()) {
        Reply(kReplyFailed, request, kInitDescription);
        return;
    }
    commonutil::tagQelUtilInitParam record;
    // Has to precede the conversion, which skips absent members: without it the core would read
    // uninitialised stack bytes in their fields.
    ZeroFill(record);
    // A path that did not fit would be left empty, and the one
    // initialisation of the process would take the working directory.
    if (ConvertJsonToInitParam(param["initParam"], &record) != 0) {
        Reply(kReplyFailed, request, kInitDescription);
        return;
    }
    // The core keeps the callback for good, so it gets the process-lifetime
    // forwarder rather than this object, which a shutdown destroys.
    const int result = CommonUtil::getInst().InitCommonUtil(record, ServiceGlobalCallback());
    Reply(result, request, kInitDescription);
}

void CommonUtilService::UTConfigPublicParam(Json::Value& request) {
    Json::Value& param = request["param"];
    if (!param.isObject() || !param["publicParam"].isObject()) {
        Reply(kReplyFailed, request, kPublicParamDescription);
        return;
    }
    commonutil::tagQelUtilPublicParam record;
    ZeroFill(record);
    ConvertJsonToUTPublicParam(param["publicParam"], &record);
    // The result is the core's alone. A text that the conversion dropped shows in the log, not in
    // the reply.
    Reply(CommonUtil::getInst().UTConfigPublicParam(record), request, kPublicParamDescription);
}

void CommonUtilService::UTAddUserTrack(Json::Value& request) {
    Json::Value& param = request["param"];
    if (!param.isObject() || !param["contextParam"].isObject()) {
        Reply(kReplyFailed, request, kUserTrackDescription);
        return;
    }
    commonutil::tagQelUtilSpecialParam record;
    ZeroFill(record);
    ConvertJsonToUTContextInfo(param["contextParam"], &record);
    Reply(CommonUtil::getInst().UTAddUserTrack(record), request, kUserTrackDescription);
}

void CommonUtilService::UTStartEvent(Json::Value& request) {
    Json::Value& param = request["param"];
    // The index must be a JSON string and is not converted: "7" passes, the number 7 is refused.
    if (!param.isObject() || !param["index"].isString()) {
        Reply(kReplyFailed, request, kStartEventDescription);
        return;
    }
    const std::string index = IndexText(param);
    Reply(CommonUtil::getInst().UTStartEvent(index.c_str(), TextLength(index)), request, kStartEventDescription);
}

void CommonUtilService::UTFinishEvent(Json::Value& request) {
    Json::Value& param = request["param"];
    // All three conditions are tested before anything is converted, so the core is not called for
    // an event that lacks its index or its context.
    if (!param.isObject() || !param["contextParam"].isObject() || !param["index"].isString()) {
        Reply(kReplyFailed, request, kEndEventDescription);
        return;
    }
    commonutil::tagQelUtilSpecialParam record;
    ZeroFill(record);
    ConvertJsonToUTContextInfo(param["contextParam"], &record);
    const std::string index = IndexText(param);
    Reply(CommonUtil::getInst().UTFinishEvent(index.c_str(), TextLength(index), record), request,
          kEndEventDescription);
}

void CommonUtilService::ConfigCustomParam(Json::Value& request) {
    Reply(kResultOk, request, kCustomParamDescription);
}

// Collects values from three registry keys into "param". Each key is opened and read on its own,
// and a failure only leaves out the members concerned; the host must therefore test for each
// member.
void CommonUtilService::GetRegInfo(Json::Value& request) {
    QEL_LOG_INFO("CommonUtilService::GetRegInfo") << "description" << request["description"] << ", cmd"
                                                  << request["cmd"] << ", sno" << request["sno"];
    Json::Value reply = StartOwnReply(request);
    Json::Value& param = reply["param"];
    // Made an object up front so that the host gets an empty "param" object, not null, when
    // nothing could be read. The reference points into reply, so the members set below land there
    // directly.
    param = Json::Value(Json::objectValue);
    std::string text;

    win32::HKEY key = 0;
    if (win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, win32::kCryptographyKeyPath, 0, kMachineKeyAccess,
                             &key) == win32::ERROR_SUCCESS) {
        if (ReadRegistryText(key, "MachineGuid", 1024, &text)) {
            param["deviceValue"] = text;
        }
        (void)win32::RegCloseKey(key);
    }
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, kThemesKey, 0, win32::KEY_ALL_ACCESS, &key) ==
        win32::ERROR_SUCCESS) {
        if (ReadRegistryText(key, "CurrentTheme", 1024, &text)) {
            param["CurrentTheme"] = text;
            QEL_LOG_INFO("CommonUtilService::GetRegInfo") << "Get CurrentTheme succ";
        }
        (void)win32::RegCloseKey(key);
    }
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, win32::kInternetSettingsKeyPath, 0, win32::KEY_ALL_ACCESS,
                             &key) == win32::ERROR_SUCCESS) {
        // Two values from one open key, read independently: a missing ProxyServer does not keep
        // ProxyOverride from being reported. text is shared by all the reads, which is harmless
        // because it is used only after a successful one.
        if (ReadRegistryText(key, "ProxyServer", 1024, &text)) {
            param["ProxyServer"] = text;
            QEL_LOG_INFO("CommonUtilService::GetRegInfo") << "Get ProxyServer succ";
        }
        // Gets twice the room of the other values; an override list of more than 2048 bytes is
        // left out as a whole.
        if (ReadRegistryText(key, "ProxyOverride", 2048, &text)) {
            param["ProxyOverride"] = text;
            QEL_LOG_INFO("CommonUtilService::GetRegInfo") << "Get ProxyOverride succ";
        }
        (void)win32::RegCloseKey(key);
    }
    // Set whatever was found: it says the lookup ran, not that any value is present.
    reply["result"] = kResultOk;
    (void)SendReplyJson(reply);
}

void CommonUtilService::SetAutoStart(Json::Value& request) {
    QEL_LOG_INFO("CommonUtilService::SetAutoStart") << "description" << request["description"] << ", cmd"
                                                    << request["cmd"] << ", sno" << request["sno"];
    // A "param" that is neither an object nor null throws here: the
    // dispatcher answers with the exception reply.
    const Json::Value& isAutoStart = request["param"]["isAutoStart"];
    // This lookup may insert a null "exePath" into the same object. isAutoStart stays valid all
    // the same, because jsoncpp keeps members in a std::map, whose nodes do not move.
    const Json::Value& exePath = request["param"]["exePath"];
    int result = kReplyFailed;
    // Strict about types: true and false pass, while 1 or "true" is refused without touching the
    // registry.
    if (isAutoStart.isBool() && exePath.isString()) {
        const bool changed = commonutil::RegistryUtility::SetAutoStart(isAutoStart.asBool(), exePath.asString());
        // A registry change that failed and invalid input give the host the same code; only the
        // log line of the other branch tells them apart.
        result = changed ? kResultOk : kReplyFailed;
    } else {
        QEL_LOG_ERROR("CommonUtilService::SetAutoStart") << kInvalidInput;
    }
    Reply(result, request, nullptr);
}

void CommonUtilService::GetAutoStart(Json::Value& request) {
    QEL_LOG_INFO("CommonUtilService::GetAutoStart") << "description" << request["description"] << ", cmd"
                                                    << request["cmd"] << ", sno" << request["sno"];
    // Built by hand because the answer carries "isAutoStart" beside the result. Should the "param"
    // lookup below throw, this reply is discarded unsent and the exception reply goes out instead.
    Json::Value reply = StartOwnReply(request);
    const Json::Value& exePath = request["param"]["exePath"];
    if (exePath.isString()) {
        reply["isAutoStart"] = commonutil::RegistryUtility::GetAutoStart(exePath.asString());
        // Means that the query was made, also when autostart is off; the state itself is in
        // "isAutoStart".
        reply["result"] = kResultOk;
    } else {
        QEL_LOG_ERROR("CommonUtilService::GetAutoStart") << kInvalidInput;
        // The member is present on failure too, so a host has to check "result" before it takes 0
        // to mean off.
        reply["isAutoStart"] = 0;
        reply["result"] = kReplyFailed;
    }
    (void)SendReplyJson(reply);
}
