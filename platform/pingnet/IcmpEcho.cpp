/*
 * Sends ICMP echo requests to one target, one after another, and sums up the round trips.
 * PingTarget resolves the address first, because its family decides which socket to open, then
 * opens the socket, sets it up and hands it to an EchoSeries, which reuses one request buffer and
 * one reply buffer for every echo. Each echo is sent, then datagrams are read until one passes
 * IsReplyTo or the deadline is reached. An echo without a valid reply counts as lost and the
 * series goes on. Times are kept in microseconds and become milliseconds only in the summary.
 */
#include "pingnet/IcmpEcho.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// After <netinet/in.h>, whose definitions the kernel header then leaves alone.
#include <linux/icmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;

// Layout the offsets below rely on: type at byte 0, code at 1, checksum at 2, identifier at 4,
// sequence at 6, payload from 8.
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::uint8_t kEchoRequestV4 = ICMP_ECHO;
constexpr std::uint8_t kEchoReplyV4 = ICMP_ECHOREPLY;
constexpr std::uint8_t kEchoRequestV6 = ICMP6_ECHO_REQUEST;
constexpr std::uint8_t kEchoReplyV6 = ICMP6_ECHO_REPLY;
// The largest IP datagram, with room for an IPv4 header in front of it.
constexpr std::size_t kReceiveBufferSize = 65535 + 60;

// Sole owner of a descriptor, closed on every return path; a negative value means there is none.
// Copying is deleted because two owners would close the same number twice, and by then it could
// belong to another file.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Meaningful only after Resolve has returned true; the storage is large enough for either family,
// and length is the part of it that sendto needs.
struct Destination {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// Takes the first IPv4 or IPv6 address of the answer; later ones are not tried, even if the first
// never replies. The two numeric kinds accept only a literal of their own family and cause no name
// lookup.
bool Resolve(std::uint32_t kind, const std::string& text, Destination& out) {
    // CopyAddress in pingnet.cpp cuts a text at KIV_PING_MAX_ADDRESS characters, so an overlong
    // one arrives with exactly that size and is refused here, rather than pinged as a shortened,
    // different name.
    if (text.empty() || text.size() >= KIV_PING_MAX_ADDRESS) {
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;  // one answer per address, not one per socket type
    switch (kind) {
    case KIV_PING_ADDR_IPV4:
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_NUMERICHOST;
        break;
    case KIV_PING_ADDR_IPV6:
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_NUMERICHOST;
        break;
    case KIV_PING_ADDR_HOSTNAME:
        hints.ai_family = AF_UNSPEC;
        break;
    default:
        return false;
    }
    addrinfo* list = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) {
        return false;
    }
    // Frees the whole list on both returns below; out receives a copy, so it does not point into
    // the list.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            entry->ai_addrlen <= sizeof out.address) {
            std::memcpy(&out.address, entry->ai_addr, entry->ai_addrlen);
            out.length = entry->ai_addrlen;
            out.family = entry->ai_family;
            return true;
        }
    }
    return false;
}

int Protocol(int family) {
    return family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
}

// A datagram ICMP socket, else a raw one; -1 when the machine gives neither.
int OpenIcmpSocket(int family, bool& raw) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, Protocol(family));
    raw = false;
    if (fd < 0) {
        fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, Protocol(family));
        raw = fd >= 0;
    }
    return fd;
}

// A raw socket sees every ICMP message the host receives (on loopback our
// own requests too); the kernel filter lets only echo replies through. It is
// an economy: every reply is still checked in full.
void PassOnlyEchoReplies(int fd, int family) {
    if (family == AF_INET) {
        icmp_filter filter{};
        // A set bit blocks the type of that number, so all bits are set but the one for echo
        // replies.
        filter.data = ~(1u << ICMP_ECHOREPLY);
        (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    } else {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    }
}

void SetDscp(int fd, int family, std::uint32_t dscp) {
    // DSCP fills the upper six bits of the byte: 46 becomes 184 (0xb8).
    const int value = static_cast<int>(dscp << 2);  // the low two bits belong to ECN
    if (family == AF_INET) {
        (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
    } else {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
    }
}

// Ones' complement sum of big-endian 16-bit words, an odd last byte counting as the high half of a
// word. The bytes 08 00 00 00 12 34 00 01 sum to 0x1a35, giving 0xe5ca. With that value stored in
// the checksum field the sum is 0xffff and the result 0, which is how IsReplyTo checks a reply.
std::uint16_t InternetChecksum(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    }
    // Carries above 16 bits are added back in; this repeats because the addition can itself carry,
    // as with 0x1ffff, which becomes 0x10000 and then 1.
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

void Put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Compares the address alone, as ICMP has no ports.
bool SameHost(const sockaddr_storage& from, const Destination& to) {
    if (from.ss_family != to.family) {
        return false;
    }
    if (to.family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(to.address).sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(to.address).sin6_addr, sizeof(in6_addr)) == 0;
}

// One series of echoes over one socket.
class EchoSeries {
public:
    EchoSeries(int fd, bool raw, const Destination& to, std::uint32_t payloadSize)
        : fd_(fd), raw_(raw), to_(to), request_(kIcmpHeaderSize + payloadSize), reply_(kReceiveBufferSize) {
        // A datagram socket gets its identifier from the kernel, which also
        // routes only this socket's replies to it. A raw socket sees the
        // replies of every process: a random identifier and payload tell
        // ours apart.
        std::random_device random;
        id_ = static_cast<std::uint16_t>(random());
        std::uint8_t cookie[8];
        for (std::uint8_t& byte : cookie) {
            byte = static_cast<std::uint8_t>(random());
        }
        request_[0] = to.family == AF_INET ? kEchoRequestV4 : kEchoRequestV6;
        Put16(&request_[4], id_);
        for (std::size_t i = 0; i < payloadSize; ++i) {
            // The first 8 payload bytes are the cookie, and each later group of 8 is the cookie
            // XORed with its group number, so byte 8 is cookie[0] ^ 1. The pattern repeats after
            // 2048 bytes.
            request_[kIcmpHeaderSize + i] = static_cast<std::uint8_t>(cookie[i % 8] ^ (i / 8));
        }
    }

    // Sends echo `sequence` and waits up to timeOut for its reply; true with
    // the round trip in microseconds when it came.
    bool Echo(std::uint16_t sequence, std::chrono::milliseconds timeOut, std::int64_t& roundTripUs) {
        Put16(&request_[6], sequence);
        // The sequence has just changed, so the sum is made anew for each echo, with the checksum
        // field zeroed first since it still holds the previous echo's value.
        if (to_.family == AF_INET) {
            // ICMPv6 checksums cover a pseudo-header; the kernel fills them in.
            Put16(&request_[2], 0);
            Put16(&request_[2], InternetChecksum(request_.data(), request_.size()));
        }
        // Taken before the send, so the time spent in sendto counts towards both the round trip
        // and the time-out.
        const Clock::time_point sentAt = Clock::now();
        const ssize_t sent = ::sendto(fd_, request_.data(), request_.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&to_.address), to_.length);
        if (sent != static_cast<ssize_t>(request_.size())) {
            return false;
        }
        const Clock::time_point deadline = sentAt + timeOut;
        // The deadline is fixed and the remaining wait is worked out anew each round, so foreign
        // or late datagrams cannot prolong an echo.
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            // Rounded up: with 0.3 ms left, rounding down would give poll a wait of 0 and the loop
            // would spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            pollfd wait{fd_, POLLIN, 0};
            const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            // A time-out or a signal; the check at the top of the loop decides whether time is
            // left.
            if (ready <= 0) {
                continue;
            }
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            // MSG_DONTWAIT because a datagram poll reported may be gone by now, and a blocking
            // read could then outlast the deadline.
            const ssize_t got = ::recvfrom(fd_, reply_.data(), reply_.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                return false;  // e.g. an unreachable report for this echo
            }
            if (IsReplyTo(sequence, static_cast<std::size_t>(got), from)) {
                roundTripUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt).count();
                return true;
            }
        }
    }

private:
    // Decides whether the first length bytes of reply_ answer the current request; what lies
    // beyond them may be left from an earlier datagram. The sequence check keeps a late reply to a
    // timed-out echo from counting for the next one.
    bool IsReplyTo(std::uint16_t sequence, std::size_t length, const sockaddr_storage& from) const {
        const std::uint8_t* icmp = reply_.data();
        if (raw_ && to_.family == AF_INET) {
            // Raw IPv4 sockets deliver the IP header as well.
            if (length < 20 || (icmp[0] >> 4) != 4) {
                return false;
            }
            // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes,
            // and options make it longer.
            const std::size_t headerLength = static_cast<std::size_t>(icmp[0] & 0x0f) * 4;
            if (headerLength < 20 || length < headerLength) {
                return false;
            }
            icmp += headerLength;
            length -= headerLength;
        }
        // An echo reply returns the payload unchanged, so the sizes must match. This also
        // guarantees the 8 header bytes read below.
        if (length != request_.size() || !SameHost(from, to_)) {
            return false;
        }
        const std::uint8_t replyType = to_.family == AF_INET ? kEchoReplyV4 : kEchoReplyV6;
        if (icmp[0] != replyType || icmp[1] != 0 || Get16(icmp + 6) != sequence) {
            return false;
        }
        // On a datagram socket the kernel puts its own identifier in place of id_, so comparing
        // there would reject genuine replies.
        if (raw_ && Get16(icmp + 4) != id_) {
            return false;
        }
        // A raw IPv4 socket gets the message before the kernel checks it.
        if (to_.family == AF_INET && InternetChecksum(icmp, length) != 0) {
            return false;
        }
        return std::memcmp(icmp + kIcmpHeaderSize, request_.data() + kIcmpHeaderSize,
                           length - kIcmpHeaderSize) == 0;
    }

    int fd_;
    bool raw_;
    // A reference, not a copy: the Destination must outlive the series, as must the descriptor,
    // which the series does not close.
    const Destination& to_;
    std::uint16_t id_ = 0;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
};

// Rounds half up: 499 gives 0 and 500 gives 1, so a fast reply can show as 0 ms though it was
// received.
std::uint32_t RoundToMs(std::int64_t microseconds) { return static_cast<std::uint32_t>((microseconds + 500) / 1000); }

}  // namespace

EchoSummary PingTarget(std::uint32_t kind, const std::string& address, const EchoSettings& settings) {
    EchoSummary summary;
    summary.sent = settings.count;
    // Every early return below thus reports all echoes as lost.
    summary.lost = settings.count;
    if (settings.count == 0) {
        return summary;
    }
    Destination to;
    if (!Resolve(kind, address, to)) {
        return summary;
    }
    bool raw = false;
    const Socket socket(OpenIcmpSocket(to.family, raw));
    if (socket.get() < 0) {
        return summary;
    }
    if (raw) {
        PassOnlyEchoReplies(socket.get(), to.family);
    }
    SetDscp(socket.get(), to.family, settings.dscp);

    EchoSeries series(socket.get(), raw, to, settings.payloadSize);
    std::uint32_t received = 0;
    std::int64_t minUs = 0;
    std::int64_t maxUs = 0;
    std::int64_t totalUs = 0;
    for (std::uint32_t i = 0; i < settings.count; ++i) {
        std::int64_t roundTripUs = 0;
        if (!series.Echo(static_cast<std::uint16_t>(i + 1), std::chrono::milliseconds(settings.timeOutMs),
                         roundTripUs)) {
            continue;
        }
        // The first reply sets both extremes; otherwise the initial 0 would remain the minimum.
        minUs = received == 0 ? roundTripUs : std::min(minUs, roundTripUs);
        maxUs = received == 0 ? roundTripUs : std::max(maxUs, roundTripUs);
        totalUs += roundTripUs;
        ++received;
    }
    summary.lost = settings.count - received;
    if (received != 0) {
        summary.minMs = RoundToMs(minUs);
        summary.maxMs = RoundToMs(maxUs);
        // Averaged before rounding: 1400, 1500 and 1700 us total 4600, divided by 3 is 1533, shown
        // as 2 ms, with minimum 1 and maximum 2.
        summary.avgMs = RoundToMs(totalUs / received);
    }
    return summary;
}

// Opens a socket just to see which type is granted and closes it on return; nothing is sent.
KivPingSocketKind AvailableSocket(bool ipv6) {
    bool raw = false;
    const Socket socket(OpenIcmpSocket(ipv6 ? AF_INET6 : AF_INET, raw));
    if (socket.get() < 0) {
        return KivPingSocketKind::None;
    }
    return raw ? KivPingSocketKind::Raw : KivPingSocketKind::Datagram;
}

}  // namespace kiv
