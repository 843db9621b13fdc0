// Ping library stand-in.
//
// kiv_ping_init is recorded in the shared call record (callrecord/callrecord.h)
// as numbers {logLevel, logFileSize, logFileCount} and texts {logPath}, and
// returns the result set for it, 0 by default. Nothing of the record is kept
// after the call.
//
// kiv_ping_addr measures a list of targets with ICMP echoes. It copies what
// it needs (the address texts included) and returns at once; a thread of its
// own then pings the targets one after another and calls the result callback
// once, never from inside kiv_ping_addr. The run needs no kiv_ping_init.
// Echoes go through an ICMP datagram socket where the kernel allows it
// (net.ipv4.ping_group_range), else through a raw socket (CAP_NET_RAW); a
// target that can be neither resolved nor reached that way counts as all
// lost. Safe for concurrent use: every run owns its copy of the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Four words: three 32-bit numbers and the log directory's address.
struct KivPingInitParam {
    std::uint32_t logLevel;
    std::uint32_t logFileSize;   // KB
    std::uint32_t logFileCount;
    const char* logPath;
};

int kiv_ping_init(const KivPingInitParam* param);

// Address kinds of a target.
constexpr std::uint32_t KIV_PING_ADDR_IPV4 = 2;      // IPv4 literal
constexpr std::uint32_t KIV_PING_ADDR_IPV6 = 3;      // IPv6 literal (a scope such as "%lo" is allowed)
constexpr std::uint32_t KIV_PING_ADDR_HOSTNAME = 4;  // host name, resolved with getaddrinfo

// An address text is read up to its NUL or this many characters, whichever
// comes first. A text that reaches the limit is no valid address or host
// name: the target counts as all lost.
constexpr std::size_t KIV_PING_MAX_ADDRESS = 256;

// What the engine sends at most, whatever a target asks for. Larger requests
// are cut to these; a time-out of 0 takes the default, a DSCP above 63 (no
// code point) is sent as 0.
constexpr std::uint32_t KIV_PING_MAX_REPEAT_TIMES = 100;
constexpr std::uint32_t KIV_PING_DEFAULT_TIMEOUT_MS = 1000;
constexpr std::uint32_t KIV_PING_MAX_TIMEOUT_MS = 10000;
constexpr std::uint32_t KIV_PING_MAX_DATA_SIZE = 65507;  // largest ICMP payload over IPv4
constexpr std::uint32_t KIV_PING_MAX_DSCP = 63;

// Results of kiv_ping_addr. On any non-zero result the callback is never
// called for that request.
constexpr int KIV_PING_OK = 0;
constexpr int KIV_PING_EINVAL = 1;    // no callback, or no entries for a non-zero count
constexpr int KIV_PING_ENOSTART = 2;  // the request could not be copied or its thread not started

// One target of a run.
struct PingTargetEntry {
    std::uint32_t ulAddrType;     // KIV_PING_ADDR_*
    const char* pszAddress;       // read during kiv_ping_addr only
    std::uint32_t ulReserved[3];  // zero
    std::uint32_t ulRepeatTimes;  // echoes to send
    std::uint32_t ulTimeOut;      // ms to wait for each reply
    std::uint32_t ulDataSize;     // payload bytes of each echo
    std::uint32_t ulDSCP;         // DSCP code point (TOS byte / IPv6 traffic class)
};

// The result of one target, in the order of the request's entries.
struct tagPING_S_CALLBACK_INFO {
    std::uint32_t ulAddrType;     // the target's kind, as given
    const char* pszHostname;      // the target's address text, as copied
    std::uint32_t ulReserved[3];  // zero
    std::uint32_t ulSendPacketNum;
    std::uint32_t ulLossPacketNum;
    std::uint32_t ulMaxDelayTime;  // ms, over the replies received; 0 without any
    std::uint32_t ulMinDelayTime;  // ms
    std::uint32_t ulAvgDelayTime;  // ms
};

// Native pointers; the other fields keep their 32-bit widths and order.
static_assert(offsetof(PingTargetEntry, ulAddrType) == 0, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, pszAddress) == 8, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, ulReserved) == 16, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, ulRepeatTimes) == 28, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, ulTimeOut) == 32, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, ulDataSize) == 36, "PingTargetEntry layout");
static_assert(offsetof(PingTargetEntry, ulDSCP) == 40, "PingTargetEntry layout");
static_assert(sizeof(PingTargetEntry) == 48, "PingTargetEntry layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulAddrType) == 0, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, pszHostname) == 8, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulReserved) == 16, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulSendPacketNum) == 28, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulLossPacketNum) == 32, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulMaxDelayTime) == 36, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulMinDelayTime) == 40, "tagPING_S_CALLBACK_INFO layout");
static_assert(offsetof(tagPING_S_CALLBACK_INFO, ulAvgDelayTime) == 44, "tagPING_S_CALLBACK_INFO layout");
static_assert(sizeof(tagPING_S_CALLBACK_INFO) == 48, "tagPING_S_CALLBACK_INFO layout");

// Called once per accepted run on the run's own thread. `infos` holds infoNum
// items (null when there are none) and stays valid until the call returns.
using KivPingResultCallback = void (*)(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos,
                                       unsigned int infoNum);

// Starts a run over count entries; KIV_PING_OK when the callback will follow.
int kiv_ping_addr(const PingTargetEntry* entries, unsigned int count, unsigned int callId,
                  KivPingResultCallback callback);

// ---- Test seams ---------------------------------------------------------

// A target as kiv_ping_addr copied it: the entry's values unchanged, the
// address text read as described above (empty for a null pointer).
struct KivPingTarget {
    std::uint32_t kind = 0;
    std::string address;
    std::uint32_t repeatTimes = 0;
    std::uint32_t timeOut = 0;
    std::uint32_t dataSize = 0;
    std::uint32_t dscp = 0;
};

struct KivPingRequest {
    unsigned int callId = 0;
    KivPingResultCallback callback = nullptr;
    std::vector<KivPingTarget> targets;
};

// Replaces the engine behind kiv_ping_addr: it gets each valid request by
// value, may keep it and call its callback later on any thread, and its
// result is what kiv_ping_addr returns. nullptr restores the ICMP engine.
using KivPingEngine = int (*)(KivPingRequest request);
void kiv_ping_TestSetEngine(KivPingEngine engine);

// Which ICMP socket the engine would use for IPv4 (false) or IPv6 (true)
// on this machine.
enum class KivPingSocketKind { None, Datagram, Raw };
KivPingSocketKind kiv_ping_TestSocketKind(bool ipv6);
