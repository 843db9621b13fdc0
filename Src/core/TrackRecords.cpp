/*
 * Turns the host's tracking records into the ones the platform libraries take, in two ways. The
 * Track fillers only store pointers, so the result depends on the source record staying alive and
 * unchanged. The Terminal fillers copy each text into a fixed array inside the output, so the
 * source may go away afterwards. Both kinds clear the output first, which also gives a defined
 * value to each field that a filler does not set.
 */
#include "core/TrackRecords.h"

#include <cstdint>

#include "base/Wiped.h"
#include "safebnd/safebnd.h"

namespace commonutil {

namespace {

// A text that does not fit is not copied: strcpy_s leaves the field empty.
template <std::size_t N>
void CopyBounded(char (&dest)[N], const char* src) {
    (void)strcpy_s(dest, N, src);
}

}  // namespace

// Every record is zero-filled whole before it is filled, padding too, so
// nothing of the stack's old content reaches the platform library.

void FillTrackPublicContext(const tagQelUtilPublicParam& param, const char* deviceId, TrackPublicContext& out) {
    (void)ZeroFill(out);
    out.version = param.version;
    // Taken from the argument, not from param.deviceId, so the caller's string must live as long
    // as out is in use.
    out.deviceId = deviceId;
    out.brand = param.brand;
    out.deviceModel = param.deviceModel;
    out.cpu = param.cpu;
    out.resolution = param.resolution;
    out.appId = param.appId;
    out.language = param.language;
    out.osName = param.osName;
    out.osVersion = param.osVersion;
    out.carrier = param.carrier;
    out.access = param.access;
    out.accessSubtype = param.accessSubtype;
    out.tenantId = param.tenantId;
}

void FillTerminalPublicParam(const tagQelUtilPublicParam& param, TerminalPublicParam& out) {
    (void)ZeroFill(out);
    // The array size is deduced from each field, so a field of N bytes takes at most N - 1
    // characters plus the NUL. The copies are independent: one text that is too long does not stop
    // the others.
    CopyBounded(out.version, param.version);
    CopyBounded(out.deviceId, param.deviceId);
    CopyBounded(out.brand, param.brand);
    CopyBounded(out.deviceModel, param.deviceModel);
    CopyBounded(out.cpu, param.cpu);
    CopyBounded(out.resolution, param.resolution);
    CopyBounded(out.appId, param.appId);
    CopyBounded(out.language, param.language);
    CopyBounded(out.osName, param.osName);
    CopyBounded(out.osVersion, param.osVersion);
    CopyBounded(out.carrier, param.carrier);
    CopyBounded(out.access, param.access);
    CopyBounded(out.accessSubtype, param.accessSubtype);
}

void FillTrackEventContext(const tagQelUtilSpecialParam& param, TrackEventContext& out) {
    (void)ZeroFill(out);
    out.eventId = param.eventId;
    out.arg1 = param.arg1;
    out.arg2 = param.arg2;
    out.arg3 = param.arg3;
    out.args = param.args;
}

void FillTrackUploadInfo(const tagQelUtilUploadParam& param, TrackUploadInfo& out) {
    (void)ZeroFill(out);
    out.account = param.account;
    out.token = param.token;
    out.serverAddress = param.serverVantorAddress;
    // The cast keeps the value modulo 65536: 443 stays 443, 65979 becomes 443 and -1 becomes
    // 65535. A range check has to happen before this call.
    out.serverPort = static_cast<std::uint16_t>(param.serverVantorPort);
    out.caCertPath = param.caCertPath;
    out.tlsMode = static_cast<std::uint16_t>(param.tlsMode);
    out.proxyPort = static_cast<std::uint16_t>(param.proxyPort);
    out.proxyAddress = param.proxyAddress;
    out.proxyAccount = param.proxyAccount;
    out.proxyPassword = param.proxyPassword;
}

void FillTrackPublicSdkInfo(const tagQelUtilPublicSdkParam& param, TrackPublicSdkInfo& out) {
    (void)ZeroFill(out);
    out.uuid = param.uuid;
    out.account = param.account;
    out.cloudgwxIp = param.cloudgwxIp;
    out.sbcIp = param.sbcIp;
    out.text5 = param.text5;
    out.text6 = param.text6;
    out.text7 = param.text7;
    out.text8 = param.text8;
    out.text9 = param.text9;
    out.text10 = param.text10;
}

void FillTerminalPublicSdkParam(const tagQelUtilPublicSdkParam& param, TerminalPublicSdkParam& out) {
    (void)ZeroFill(out);
    // Only these four texts are handed on; text5 to text10 go into the pointer record alone.
    CopyBounded(out.uuid, param.uuid);
    CopyBounded(out.account, param.account);
    CopyBounded(out.cloudgwxIp, param.cloudgwxIp);
    CopyBounded(out.sbcIp, param.sbcIp);
}

}  // namespace commonutil
