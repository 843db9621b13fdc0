// The fixed-layout records in which the exported methods take their
// parameters, and the two enumerations they hold. Their layout is the host's
// exact memory form, so every size and offset is pinned below; ints and
// enumerations are 32-bit, every char array holds a NUL-terminated text.
// The records have no constructors: whoever fills one zeroes it first.
// No record here holds a pointer, so the layout is the same on 32 and
// 64 bits.
#pragma once

#include <cstddef>

namespace commonutil {

// Thresholds of the main log. The underlying type is fixed so that any int
// a host or a JSON request stores in the field is a valid value.
enum UtilLogLevel : int {
    // The numbers are part of the interface: they travel as plain integers in the record and in
    // JSON requests (2 there means INFO). Renumbering compiles cleanly, since the checks below pin
    // widths and offsets but not enumerator values.
    UTIL_LOG_LEVEL_ERROR = 0,
    UTIL_LOG_LEVEL_WARN = 1,
    UTIL_LOG_LEVEL_INFO = 2,
    UTIL_LOG_LEVEL_DEBUG = 3,
    // The most severe level carries the highest number, after DEBUG, so the values are not in
    // order of severity. A plain numeric comparison between levels has to treat 4 separately.
    UTIL_LOG_LEVEL_FATAL = 4,
};

// Kinds of a ping target's address.
enum PingAddrType : int {
    // Stored as a 32-bit value at the start of both ping records, so a host built against other
    // numbers would have its targets read as the wrong kind without an error.
    PING_ADDR_TYPE_IPV4 = 0,
    PING_ADDR_TYPE_IPV6 = 1,
    PING_ADDR_TYPE_DOMAIN = 2,
};

// The paths take 512 bytes each and the three 32-bit fields between them 12, which gives 512 + 12
// + 512 = 1036. The first path's length is a multiple of 4, so no padding appears before logLevel.
struct tagQelUtilInitParam {
    // The NUL counts towards the array, so the longest path is 511 bytes.
    char logPath[512];
    UtilLogLevel logLevel;
    int logSize;  // KB
    int fileCount;
    char dbPath[512];
};

// Made of char arrays only, so its alignment is 1 and the compiler has no reason to pad: each
// offset is the sum of the lengths before it, for example 16 + 64 = 80 for brand.
struct tagQelUtilPublicParam {
    char version[16];
    // Holds 63 characters and the NUL. The 64-character identifier from GetDeviceGuid does not fit
    // here; tracking is given that one separately and does not take it from this field.
    char deviceId[64];
    char brand[64];
    char deviceModel[64];
    char cpu[256];
    char resolution[32];
    char appId[64];
    char language[16];
    char osName[16];
    char osVersion[256];
    char carrier[32];
    char access[16];
    char accessSubtype[16];
    char tenantId[128];
};

// The four short texts take 16 + 3 * 64 = 208 bytes, so args begins there and the record ends at
// 208 + 2048 = 2256.
struct tagQelUtilSpecialParam {
    char eventId[16];
    char arg1[64];
    char arg2[64];
    char arg3[64];
    char args[2048];
};

// The port sits between text arrays. It stays aligned because 256 is a multiple of 4; a
// proxyServer length that is not would insert padding and move each later field.
struct tagQelUtilProxyInfo {
    char proxyServer[256];
    int proxyPort;
    char proxyAccount[128];
    char proxyAccPswd[128];  // clear text
};

// Only the low 16 bits of the three ints are passed on.
struct tagQelUtilUploadParam {
    char account[128];
    char token[256];
    // A value outside 0 to 65535 loses its upper half on the way: 65979, which is 65536 + 443,
    // arrives as 443.
    int serverVantorPort;
    char serverVantorAddress[256];
    char caCertPath[512];
    int tlsMode;
    int proxyPort;
    char proxyAddress[256];
    char proxyAccount[128];
    char proxyPassword[128];
};

// Fields are found by position alone, and several neighbours have equal lengths, so two texts
// filled in the wrong order give a valid record with swapped meanings.
struct tagQelUtilPublicSdkParam {
    char uuid[256];
    char account[128];
    char cloudgwxIp[32];
    char sbcIp[32];
    // From here on the number in the name is the field's place in the record, counted from 1: uuid
    // is the first and this the fifth.
    char text5[64];
    char text6[256];
    char text7[16];
    char text8[16];
    char text9[16];
    char text10[16];
};

// StartPingAddr takes an array of these, so the size is also the stride: element 2 starts at byte
// 552. A change in size would misplace each element after the first.
struct tagQelPingParam {
    PingAddrType addrType;
    char address[256];
    unsigned int repeatTimes;
    unsigned int timeOut;
    unsigned int dataSize;
    unsigned int dSCP;
};

// Begins like tagQelPingParam, with the kind at 0 and a 256-byte text at 4, but has five counters
// instead of four. It is therefore 280 bytes, not 276, and the two cannot share an array.
struct tagQelPingResult {
    PingAddrType addrType;
    char hostname[256];
    unsigned int sendPacketNum;
    unsigned int lossPacketNum;
    unsigned int maxDelayTime;
    unsigned int minDelayTime;
    unsigned int avgDelayTime;
};

// The sums below rest on these widths. A platform with another int size stops here, at compile
// time, with a clearer message than a failed offset.
static_assert(sizeof(UtilLogLevel) == 4, "UtilLogLevel is 32-bit");
static_assert(sizeof(PingAddrType) == 4, "PingAddrType is 32-bit");
static_assert(sizeof(int) == 4 && sizeof(unsigned int) == 4, "ints are 32-bit");

// The size check catches a field added, removed or resized; the offset checks catch a reordering
// that keeps the size. Swapping logSize and fileCount still gives 1036 but fails at 516 and 520. A
// type change of equal width, such as int to unsigned int, passes both.
static_assert(sizeof(tagQelUtilInitParam) == 1036, "tagQelUtilInitParam layout");
static_assert(offsetof(tagQelUtilInitParam, logPath) == 0, "tagQelUtilInitParam layout");
static_assert(offsetof(tagQelUtilInitParam, logLevel) == 512, "tagQelUtilInitParam layout");
static_assert(offsetof(tagQelUtilInitParam, logSize) == 516, "tagQelUtilInitParam layout");
static_assert(offsetof(tagQelUtilInitParam, fileCount) == 520, "tagQelUtilInitParam layout");
static_assert(offsetof(tagQelUtilInitParam, dbPath) == 524, "tagQelUtilInitParam layout");

static_assert(sizeof(tagQelUtilPublicParam) == 1040, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, version) == 0, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, deviceId) == 16, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, brand) == 80, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, deviceModel) == 144, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, cpu) == 208, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, resolution) == 464, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, appId) == 496, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, language) == 560, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, osName) == 576, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, osVersion) == 592, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, carrier) == 848, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, access) == 880, "tagQelUtilPublicParam layout");
static_assert(offsetof(tagQelUtilPublicParam, accessSubtype) == 896, "tagQelUtilPublicParam layout");
// The last offset plus the last length, 912 + 128, equals the pinned size, which shows that there
// is no tail padding.
static_assert(offsetof(tagQelUtilPublicParam, tenantId) == 912, "tagQelUtilPublicParam layout");

static_assert(sizeof(tagQelUtilSpecialParam) == 2256, "tagQelUtilSpecialParam layout");
static_assert(offsetof(tagQelUtilSpecialParam, eventId) == 0, "tagQelUtilSpecialParam layout");
static_assert(offsetof(tagQelUtilSpecialParam, arg1) == 16, "tagQelUtilSpecialParam layout");
static_assert(offsetof(tagQelUtilSpecialParam, arg2) == 80, "tagQelUtilSpecialParam layout");
static_assert(offsetof(tagQelUtilSpecialParam, arg3) == 144, "tagQelUtilSpecialParam layout");
static_assert(offsetof(tagQelUtilSpecialParam, args) == 208, "tagQelUtilSpecialParam layout");

static_assert(sizeof(tagQelUtilProxyInfo) == 516, "tagQelUtilProxyInfo layout");
static_assert(offsetof(tagQelUtilProxyInfo, proxyServer) == 0, "tagQelUtilProxyInfo layout");
static_assert(offsetof(tagQelUtilProxyInfo, proxyPort) == 256, "tagQelUtilProxyInfo layout");
static_assert(offsetof(tagQelUtilProxyInfo, proxyAccount) == 260, "tagQelUtilProxyInfo layout");
static_assert(offsetof(tagQelUtilProxyInfo, proxyAccPswd) == 388, "tagQelUtilProxyInfo layout");

static_assert(sizeof(tagQelUtilUploadParam) == 1676, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, account) == 0, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, token) == 128, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, serverVantorPort) == 384, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, serverVantorAddress) == 388, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, caCertPath) == 644, "tagQelUtilUploadParam layout");
// caCertPath ends at 644 + 512 = 1156, a multiple of 4, so the two ints follow without a gap and
// proxyAddress starts at 1164.
static_assert(offsetof(tagQelUtilUploadParam, tlsMode) == 1156, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, proxyPort) == 1160, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, proxyAddress) == 1164, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, proxyAccount) == 1420, "tagQelUtilUploadParam layout");
static_assert(offsetof(tagQelUtilUploadParam, proxyPassword) == 1548, "tagQelUtilUploadParam layout");

static_assert(sizeof(tagQelUtilPublicSdkParam) == 832, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, uuid) == 0, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, account) == 256, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, cloudgwxIp) == 384, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, sbcIp) == 416, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, text5) == 448, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, text6) == 512, "tagQelUtilPublicSdkParam layout");
// The four 16-byte texts from here could trade places without changing the size; only their
// separate offsets reveal it.
static_assert(offsetof(tagQelUtilPublicSdkParam, text7) == 768, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, text8) == 784, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, text9) == 800, "tagQelUtilPublicSdkParam layout");
static_assert(offsetof(tagQelUtilPublicSdkParam, text10) == 816, "tagQelUtilPublicSdkParam layout");

static_assert(sizeof(tagQelPingParam) == 276, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, addrType) == 0, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, address) == 4, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, repeatTimes) == 260, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, timeOut) == 264, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, dataSize) == 268, "tagQelPingParam layout");
static_assert(offsetof(tagQelPingParam, dSCP) == 272, "tagQelPingParam layout");

static_assert(sizeof(tagQelPingResult) == 280, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, addrType) == 0, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, hostname) == 4, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, sendPacketNum) == 260, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, lossPacketNum) == 264, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, maxDelayTime) == 268, "tagQelPingResult layout");
static_assert(offsetof(tagQelPingResult, minDelayTime) == 272, "tagQelPingResult layout");
// The last counter ends at 276 + 4 = 280, already a multiple of the 4-byte alignment, so
// consecutive results lie back to back.
static_assert(offsetof(tagQelPingResult, avgDelayTime) == 276, "tagQelPingResult layout");

}  // namespace commonutil
