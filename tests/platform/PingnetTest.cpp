// The ping library stand-in: real ICMP echoes over loopback where the
// machine allows them, targets that count as lost, the copy of the request,
// the bounds and the engine seam.
#include "pingnet/pingnet.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/Recorded.h"
#include "support/TestSupport.h"

namespace {

// Owns a copy of one result entry. The hostname is a std::string, so the item stays readable after
// the callback has returned, whatever happens to the array it was given. The numbers are declared
// in the order in which Collect fills them.
struct Item {
    std::uint32_t kind;
    std::string hostname;
    std::uint32_t send, loss, maxMs, minMs, avgMs;
};

// One callback invocation. nullInfos keeps a null array apart from an array with no entries, which
// would otherwise both show up as an empty item list. The thread id lets a test check that the
// callback did not run on the thread that made the request.
struct Report {
    unsigned int callId = 0;
    bool nullInfos = false;
    std::vector<Item> items;
    std::thread::id thread;
};

// What the callback saw. The callback is a plain function, so the reports
// live in one process-wide place (each test runs in its own process).
qeltest::Recorded<Report>& TheReports() {
    static auto* reports = new qeltest::Recorded<Report>;  // a late run may still report at exit
    return *reports;
}

// Builds the whole report locally and adds it in one step, so a test woken by WaitForReports sees
// only finished reports. With infoNum 0 the loop does not run and a null infos pointer is not
// dereferenced.
void Collect(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos, unsigned int infoNum) {
    Report report;
    report.callId = callId;
    report.nullInfos = infos == nullptr;
    report.thread = std::this_thread::get_id();
    for (unsigned int i = 0; i < infoNum; ++i) {
        const tagPING_S_CALLBACK_INFO& info = infos[i];
        // The braces fill Item by position: send, loss, max, min, avg. The numbers share one type,
        // so a swapped pair would compile and show only as wrong results.
        report.items.push_back({info.ulAddrType, info.pszHostname, info.ulSendPacketNum, info.ulLossPacketNum,
                                info.ulMaxDelayTime, info.ulMinDelayTime, info.ulAvgDelayTime});
    }
    TheReports().Add(std::move(report));
}

// Waits for `count` reports; every report so far (fewer on time-out).
std::vector<Report> WaitForReports(std::size_t count) {
    // The minute is an upper limit, not a delay. The outcome of the wait is not passed on, so
    // callers check the size of the list before they index into it.
    TheReports().WaitFor(count, std::chrono::seconds(60));
    return TheReports().Items();
}

// Clears the struct first, so that a field not set here is zero. The address pointer is only
// borrowed: the text must stay alive until kiv_ping_addr has returned. The defaults give a
// time-out of 2000, 56 payload bytes and no DSCP mark.
PingTargetEntry Entry(std::uint32_t kind, const char* address, std::uint32_t repeatTimes, std::uint32_t timeOut = 2000,
                      std::uint32_t dataSize = 56, std::uint32_t dscp = 0) {
    PingTargetEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ulAddrType = kind;
    entry.pszAddress = address;
    entry.ulRepeatTimes = repeatTimes;
    entry.ulTimeOut = timeOut;
    entry.ulDataSize = dataSize;
    entry.ulDSCP = dscp;
    return entry;
}

using PingnetTest = qeltest::TempDirTest;

// Sends one request whose targets depend on the sockets this machine grants, so a host with only
// one address family still tests that family. The items must come back in the order of the
// entries, because the loop compares them index by index.
TEST_F(PingnetTest, LoopbackEchoesAllComeBack) {
    std::vector<PingTargetEntry> entries;
    if (kiv_ping_TestSocketKind(false) != KivPingSocketKind::None) {
        // The three IPv4 targets differ in payload: 56 bytes with DSCP 46, no payload at all, and
        // 1400 bytes. The empty one shows that matching a reply to its request does not depend on
        // payload bytes.
        entries.push_back(Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 4, 2000, 56, 46));
        entries.push_back(Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 2, 2000, 0));
        entries.push_back(Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 2, 2000, 1400));
    }
    if (kiv_ping_TestSocketKind(true) != KivPingSocketKind::None) {
        entries.push_back(Entry(KIV_PING_ADDR_IPV6, "::1", 3, 2000, 56, 10));
    }
    if (entries.empty()) {
        GTEST_SKIP() << "this machine gives no ICMP socket (datagram ICMP is off in "
                        "net.ipv4.ping_group_range and raw sockets need CAP_NET_RAW)";
    }
    ASSERT_EQ(kiv_ping_addr(entries.data(), static_cast<unsigned int>(entries.size()), 41, Collect), KIV_PING_OK);

    const std::vector<Report> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].callId, 41u);
    EXPECT_NE(reports[0].thread, std::this_thread::get_id());
    ASSERT_EQ(reports[0].items.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Item& item = reports[0].items[i];
        SCOPED_TRACE(item.hostname);
        EXPECT_EQ(item.kind, entries[i].ulAddrType);
        EXPECT_EQ(item.hostname, entries[i].pszAddress);
        EXPECT_EQ(item.send, entries[i].ulRepeatTimes);
        EXPECT_EQ(item.loss, 0u);
        // Loopback times may round down to 0, so only the order min <= avg <= max <= time-out is
        // checked, which holds for zeros too.
        EXPECT_LE(item.minMs, item.avgMs);
        EXPECT_LE(item.avgMs, item.maxMs);
        EXPECT_LE(item.maxMs, entries[i].ulTimeOut);
    }
}

// The listener is opened before the ping starts, so the kernel queues the echoes for it while the
// run is in progress. Once the report has arrived, the request is already waiting in that queue
// and can be read without blocking.
TEST_F(PingnetTest, EchoCarriesDscpAndPayloadSize) {
    // A raw listener sees the engine's echo requests on loopback.
    const int listener = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (listener < 0) {
        GTEST_SKIP() << "needs a raw ICMP socket (CAP_NET_RAW) to watch the echoes";
    }
    const PingTargetEntry entry = Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 1, 2000, 300, 46);
    ASSERT_EQ(kiv_ping_addr(&entry, 1, 1, Collect), KIV_PING_OK);
    ASSERT_EQ(WaitForReports(1).size(), 1u);

    // Other tests may ping loopback at the same time: look for our echo
    // request among everything the listener saw.
    bool seen = false;
    unsigned char packet[70000];
    pollfd wait{listener, POLLIN, 0};
    // A zero time-out makes poll report only what is already queued; the loop ends at the matching
    // packet or when the queue is empty.
    while (!seen && poll(&wait, 1, 0) > 0) {
        const ssize_t got = recv(listener, packet, sizeof packet, 0);
        ASSERT_GT(got, 20);
        // A raw IPv4 socket delivers the IP header as well. The low four bits of its first byte
        // give the header length in 32-bit words: 5 means 20 bytes, and options make it longer.
        const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
        // ICMP type 8 is an echo request, which rules out the replies that also cross loopback.
        // With a 20-byte IP header the total must be 20 + 8 + 300 = 328 bytes. DSCP fills the
        // upper six bits of the TOS byte, so 46 appears as 46 << 2 = 184.
        seen = packet[header] == 8 && static_cast<std::size_t>(got) == header + 8 + 300 && packet[1] == (46 << 2);
    }
    close(listener);
    EXPECT_TRUE(seen) << "no echo request of 300 payload bytes with TOS byte " << (46 << 2);
}

// A bad target does not fail the request: the call returns KIV_PING_OK, and each target still gets
// its item, with every echo counted as lost and the delays at zero. The cases share one run, which
// also shows that one bad entry does not stop those after it.
TEST_F(PingnetTest, TargetsThatCannotBeReachedCountAsAllLost) {
    std::string longName(KIV_PING_MAX_ADDRESS, 'a');  // no NUL inside the bound
    // A writable array rather than a literal, because the test overwrites it after the call to
    // prove that the text was copied.
    char hostName[] = "no-such-host.invalid";
    // The expected hostname is a string of its own, since the text behind entry.pszAddress is
    // changed later for some cases. After the call only the kind is read from entry.
    struct Case {
        PingTargetEntry entry;
        std::string hostname;
        std::uint32_t send;
    };
    // Covers names that do not resolve, malformed addresses, literals of the wrong family, kind 9
    // with an otherwise reachable address, and empty, null and unterminated texts. A null address
    // is reported as an empty hostname. The last case asks for 0 echoes of a reachable address and
    // must report 0 sent and 0 lost.
    std::vector<Case> cases = {
        {Entry(KIV_PING_ADDR_HOSTNAME, hostName, 3), "no-such-host.invalid", 3},
        {Entry(KIV_PING_ADDR_IPV4, "999.1.2.3", 2), "999.1.2.3", 2},
        {Entry(KIV_PING_ADDR_IPV4, "::1", 2), "::1", 2},
        {Entry(KIV_PING_ADDR_IPV6, "127.0.0.1", 2), "127.0.0.1", 2},
        {Entry(9, "127.0.0.1", 2), "127.0.0.1", 2},
        {Entry(KIV_PING_ADDR_HOSTNAME, "", 1), "", 1},
        {Entry(KIV_PING_ADDR_HOSTNAME, nullptr, 1), "", 1},
        {Entry(KIV_PING_ADDR_HOSTNAME, longName.data(), 1), longName, 1},
        // Cut to the largest series the engine sends.
        {Entry(KIV_PING_ADDR_HOSTNAME, "x.invalid", 4000000000u), "x.invalid", KIV_PING_MAX_REPEAT_TIMES},
        {Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 0), "127.0.0.1", 0},
    };
    std::vector<PingTargetEntry> entries;
    for (const Case& c : cases) {
        entries.push_back(c.entry);
    }
    ASSERT_EQ(kiv_ping_addr(entries.data(), static_cast<unsigned int>(entries.size()), 7, Collect), KIV_PING_OK);
    // The request was copied: the caller's texts and entries may go at once.
    std::strcpy(hostName, "changed");
    longName.assign("changed");
    // Every entry is overwritten with kind 0 and a null address, so a run that still read the
    // caller's array would report wrong kinds and names.
    entries.assign(entries.size(), Entry(0, nullptr, 0));

    const std::vector<Report> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].callId, 7u);
    EXPECT_NE(reports[0].thread, std::this_thread::get_id());
    ASSERT_EQ(reports[0].items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Item& item = reports[0].items[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(item.kind, cases[i].entry.ulAddrType);
        EXPECT_EQ(item.hostname, cases[i].hostname);
        EXPECT_EQ(item.send, cases[i].send);
        EXPECT_EQ(item.loss, cases[i].send);
        EXPECT_EQ(item.maxMs + item.minMs + item.avgMs, 0u);
    }
}

// Each call carries its own id, so the one report can be tied to the third call. Null entries are
// refused only when the count is not zero.
TEST_F(PingnetTest, RequestsWithoutCallbackOrEntriesAreRefused) {
    const PingTargetEntry entry = Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 1);
    EXPECT_EQ(kiv_ping_addr(&entry, 1, 1, nullptr), KIV_PING_EINVAL);
    EXPECT_EQ(kiv_ping_addr(nullptr, 1, 2, Collect), KIV_PING_EINVAL);
    // An empty run is a run: it reports no items.
    EXPECT_EQ(kiv_ping_addr(nullptr, 0, 3, Collect), KIV_PING_OK);
    const std::vector<Report> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].callId, 3u);
    EXPECT_TRUE(reports[0].nullInfos);
    EXPECT_TRUE(reports[0].items.empty());
}

KivPingRequest engineRequest;
int engineCalls = 0;
// Takes the place of the engine and keeps the request in the globals above. It does not invoke the
// callback, so a run through it leaves no report. The return value 17 lets the test see that the
// engine's result is handed back to the caller.
int RecordingEngine(KivPingRequest request) {
    engineRequest = std::move(request);
    ++engineCalls;
    return 17;
}

// The values lie outside what the engine would use, such as DSCP 99 where six bits end at 63, and
// must arrive unchanged: bounding them is the engine's work, not that of the copying step. A null
// address arrives as an empty string.
TEST_F(PingnetTest, SeamEngineGetsTheCopiedRequestUnbounded) {
    kiv_ping_TestSetEngine(RecordingEngine);
    char address[] = "host.example";
    const PingTargetEntry entries[] = {Entry(KIV_PING_ADDR_HOSTNAME, address, 500, 0, 100000, 99),
                                       Entry(KIV_PING_ADDR_IPV6, nullptr, 1, 2, 3, 4)};
    EXPECT_EQ(kiv_ping_addr(entries, 2, 5, Collect), 17);
    // Changed before the request is examined, so a target that merely pointed at the caller's
    // buffer would read "Xost.example".
    address[0] = 'X';
    ASSERT_EQ(engineCalls, 1);
    EXPECT_EQ(engineRequest.callId, 5u);
    EXPECT_EQ(engineRequest.callback, &Collect);
    ASSERT_EQ(engineRequest.targets.size(), 2u);
    const KivPingTarget& first = engineRequest.targets[0];
    EXPECT_EQ(first.kind, KIV_PING_ADDR_HOSTNAME);
    EXPECT_EQ(first.address, "host.example");
    EXPECT_EQ(first.repeatTimes, 500u);
    EXPECT_EQ(first.timeOut, 0u);
    EXPECT_EQ(first.dataSize, 100000u);
    EXPECT_EQ(first.dscp, 99u);
    EXPECT_EQ(engineRequest.targets[1].address, "");
    // Refused requests never reach the engine.
    EXPECT_EQ(kiv_ping_addr(nullptr, 1, 6, Collect), KIV_PING_EINVAL);
    EXPECT_EQ(engineCalls, 1);

    // Passing null puts the normal engine back. The empty run then reports with id 8, and as the
    // only report it also shows that call 5 did not reach Collect.
    kiv_ping_TestSetEngine(nullptr);
    EXPECT_EQ(kiv_ping_addr(nullptr, 0, 8, Collect), KIV_PING_OK);
    const std::vector<Report> reports = WaitForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].callId, 8u);
}

TEST_F(PingnetTest, ConcurrentRunsEachGetTheirOwnReplies) {
    if (kiv_ping_TestSocketKind(false) == KivPingSocketKind::None) {
        GTEST_SKIP() << "this machine gives no IPv4 ICMP socket";
    }
    // With raw sockets every run sees the other runs' replies too.
    constexpr unsigned int kRuns = 4;
    const PingTargetEntry entry = Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 5);
    for (unsigned int run = 0; run < kRuns; ++run) {
        // The runs are started without waiting in between, so that they can overlap. The same
        // entry serves for all of them, which leaves the call id as the only way to tell the
        // reports apart.
        ASSERT_EQ(kiv_ping_addr(&entry, 1, run, Collect), KIV_PING_OK);
    }
    const std::vector<Report> reports = WaitForReports(kRuns);
    ASSERT_EQ(reports.size(), kRuns);
    std::vector<bool> callIds(kRuns, false);
    // Runs may finish in any order, so each call id is ticked off instead of being compared with
    // an index. The range check comes first because the id is used as an index into callIds.
    for (const Report& report : reports) {
        ASSERT_LT(report.callId, kRuns);
        EXPECT_FALSE(callIds[report.callId]) << "one report per run";
        callIds[report.callId] = true;
        ASSERT_EQ(report.items.size(), 1u);
        EXPECT_EQ(report.items[0].send, 5u);
        EXPECT_EQ(report.items[0].loss, 0u);
    }
}

// Echoes in a private network namespace, whose own ping_group_range (it
// governs ICMPv6 datagram sockets too) lets everyone open datagram ICMP
// sockets: replies then come without an IP header and carry the kernel's
// identifier. Runs in a forked child that reports through its exit status.
constexpr int kNoNamespace = 42;

// Returns 0 on success, 1 to 7 for the step that failed, or kNoNamespace, which lies outside that
// range so the parent can skip instead of fail. gtest checks would not reach the parent from here,
// so details go to stderr.
int EchoOverDatagramSockets(bool withIpv6) {
    if (unshare(CLONE_NEWNET) != 0) {
        return errno == EPERM ? kNoNamespace : 1;
    }
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo;
    std::memset(&lo, 0, sizeof lo);
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (control < 0 || ioctl(control, SIOCSIFFLAGS, &lo) != 0) {
        std::perror("bringing lo up");
        return 2;
    }
    close(control);
    // The range covers the group ids up to the largest signed 32-bit value. The result of the
    // write is not examined here, because the socket kind checked next shows whether the setting
    // took effect.
    qeltest::WriteFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    // Raw sockets may be permitted here too, so it is not enough that some socket opens: the kind
    // must be Datagram, or the test would exercise the other path.
    if (kiv_ping_TestSocketKind(false) != KivPingSocketKind::Datagram ||
        (withIpv6 && kiv_ping_TestSocketKind(true) != KivPingSocketKind::Datagram)) {
        std::fprintf(stderr, "no datagram ICMP socket in the namespace\n");
        return 3;
    }

    std::vector<PingTargetEntry> entries = {Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 3, 2000, 56, 46),
                                            Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 2, 2000, 0),
                                            Entry(KIV_PING_ADDR_IPV4, "127.0.0.1", 2, 2000, 1400)};
    if (withIpv6) {
        entries.push_back(Entry(KIV_PING_ADDR_IPV6, "::1", 3, 2000, 56, 10));
        entries.push_back(Entry(KIV_PING_ADDR_IPV6, "::1", 2, 2000, 0));
    }
    // Two runs at once: each socket gets only the replies to its own identifier.
    constexpr unsigned int kRuns = 2;
    for (unsigned int run = 0; run < kRuns; ++run) {
        if (kiv_ping_addr(entries.data(), static_cast<unsigned int>(entries.size()), run, Collect) != KIV_PING_OK) {
            return 4;
        }
    }
    const std::vector<Report> reports = WaitForReports(kRuns);
    int failures = reports.size() == kRuns ? 0 : 5;
    for (const Report& report : reports) {
        // Bounded by both lists, so a report with too few or too many items is not read past its
        // end; the size mismatch is then reported as 7.
        for (std::size_t i = 0; i < report.items.size() && i < entries.size(); ++i) {
            const Item& item = report.items[i];
            if (item.send != entries[i].ulRepeatTimes || item.loss != 0) {
                std::fprintf(stderr, "run %u target %zu (%s): sent %u, lost %u\n", report.callId, i,
                             item.hostname.c_str(), item.send, item.loss);
                failures = 6;
            }
        }
        if (report.items.size() != entries.size()) {
            failures = 7;
        }
    }
    return failures;
}

TEST_F(PingnetTest, LoopbackEchoesOverDatagramSockets) {
    // Asked in the parent, outside the new namespace: a machine without any ICMPv6 socket runs the
    // IPv4 part alone instead of failing with code 3.
    const bool withIpv6 = kiv_ping_TestSocketKind(true) != KivPingSocketKind::None;
    const int status = qeltest::InChildProcess([withIpv6] { return EchoOverDatagramSockets(withIpv6); });
    if (status == kNoNamespace) {
        GTEST_SKIP() << "creating a network namespace is not permitted here (unshare(CLONE_NEWNET): EPERM)";
    }
    EXPECT_EQ(status, 0) << "1 unshare, 2 lo up, 3 socket kind, 4 start, 5 reports, 6 loss, 7 items";
}

}  // namespace
