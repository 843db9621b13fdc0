// One target's series of ICMP echoes: resolution of its address, the socket
// (datagram where the kernel allows unprivileged ICMP, else raw), and the
// send/wait/verify loop. Runs on the calling thread and blocks for up to
// count × timeOutMs plus the name lookup. Holds no shared state, so any
// number of series may run at once; with raw sockets each series picks its
// own identifier and payload, and ignores replies that are not its own.
#pragma once

#include <cstdint>
#include <string>

#include "pingnet/pingnet.h"

namespace kiv {

struct EchoSettings {
    std::uint32_t count = 0;        // echoes to send, one after another
    std::uint32_t timeOutMs = 0;    // wait for each reply, > 0
    std::uint32_t payloadSize = 0;  // bytes after the 8-byte ICMP header
    std::uint32_t dscp = 0;         // 0..63
};

struct EchoSummary {
    std::uint32_t sent = 0;
    std::uint32_t lost = 0;
    std::uint32_t maxMs = 0;  // over the replies received, rounded to ms
    std::uint32_t minMs = 0;
    std::uint32_t avgMs = 0;
};

// Pings `address` of `kind` (KIV_PING_ADDR_*). `sent` is always
// settings.count: a target that cannot be resolved, an unknown kind, or a
// machine that gives no ICMP socket counts every echo as lost.
EchoSummary PingTarget(std::uint32_t kind, const std::string& address, const EchoSettings& settings);

// The socket PingTarget would use for the family.
KivPingSocketKind AvailableSocket(bool ipv6);

}  // namespace kiv
