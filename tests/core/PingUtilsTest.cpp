// Ping runs through CommonUtilPrivateManager::StartPingAddr: one run at a
// time, the conversion of targets and results, reports without items, the
// thread the host is called on, and one run of the real ICMP engine.
#include "core/PingUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtilPrivateManager.h"
#include "QelUtilCallbacks.h"
#include "core/ThreadExecQueue.h"
#include "pingnet/pingnet.h"
#include "support/Recorded.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

// Stands in for the ping library: keeps each request for the test to answer.
struct FakeLibrary {
    // Guards the members below, because the engine may be entered on another thread than the one
    // the test reads from.
    std::mutex lock;
    // In the order of the starts, including those for which the engine then returned a failure.
    std::vector<KivPingRequest> requests;
    int result = KIV_PING_OK;
    bool reportAtOnce = false;  // report with no items from inside kiv_ping_addr
};

FakeLibrary& Library() {
    // Made on first use and never freed, so it outlives static destruction. Nothing here clears it
    // between tests either, so tests that look at Requests()[0] rely on a process without earlier
    // requests.
    static FakeLibrary* library = new FakeLibrary;
    return *library;
}

int FakeEngine(KivPingRequest request) {
    FakeLibrary& library = Library();
    bool reportAtOnce = false;
    int result = KIV_PING_OK;
    {
        // The settings are copied under the lock and the callback is made after it is released.
        // The callback leads into host code, and a call from there to Requests() would otherwise
        // block on the same mutex.
        std::lock_guard<std::mutex> guard(library.lock);
        library.requests.push_back(request);
        reportAtOnce = library.reportAtOnce;
        result = library.result;
    }
    if (reportAtOnce) {
        request.callback(request.callId, nullptr, 0);
    }
    return result;
}

std::vector<KivPingRequest> Requests() {
    // Hands out a copy, so the test can index it while further requests come in.
    std::lock_guard<std::mutex> guard(Library().lock);
    return Library().requests;
}

struct Delivery {
    unsigned int callId = 0;
    // Kept apart from the results, because an empty vector cannot tell a null pointer from a valid
    // one with count 0.
    bool nullResults = false;
    std::vector<tagQelPingResult> results;
    std::thread::id thread;
};

class RecordingCallback : public QelPingCallBack {
public:
    void OnPingResult(unsigned int callId, tagQelPingResult* results, unsigned int count) override {
        Delivery delivery;
        delivery.callId = callId;
        delivery.nullResults = results == nullptr;
        // The items are copied, so the record does not depend on how long the caller keeps its
        // array. A null pointer with count 0 is an empty range and is fine here.
        delivery.results.assign(results, results + count);
        delivery.thread = std::this_thread::get_id();
        deliveries_.Add(std::move(delivery));
    }

    // Waits up to 60 seconds for the given number. The default of 0 needs no waiting and suits
    // tests that use Report, where the delivery is complete once Report has returned.
    std::vector<Delivery> Deliveries(std::size_t atLeast = 0) {
        deliveries_.WaitFor(atLeast, std::chrono::seconds(60));
        return deliveries_.Items();
    }

private:
    qeltest::Recorded<Delivery> deliveries_;
};

tagQelPingParam Target(PingAddrType type, const char* address, unsigned int repeatTimes = 3) {
    tagQelPingParam target;
    std::memset(&target, 0, sizeof target);
    target.addrType = type;
    // The copy has no length check, so the address and its NUL must fit the field of
    // tagQelPingParam.
    std::strcpy(target.address, address);
    target.repeatTimes = repeatTimes;
    target.timeOut = 2000;
    target.dataSize = 32;
    target.dSCP = 46;
    return target;
}

// The five figures run from base + 1 to base + 5, so swapped fields show up; base 10 gives 11 to
// 15. The host name is only pointed to and must live until the report is done.
tagPING_S_CALLBACK_INFO Item(std::uint32_t kind, const char* hostname, std::uint32_t base = 0) {
    tagPING_S_CALLBACK_INFO item;
    std::memset(&item, 0, sizeof item);
    item.ulAddrType = kind;
    item.pszHostname = hostname;
    item.ulSendPacketNum = base + 1;
    item.ulLossPacketNum = base + 2;
    item.ulMaxDelayTime = base + 3;
    item.ulMinDelayTime = base + 4;
    item.ulAvgDelayTime = base + 5;
    return item;
}

// Reports as the library does, from a thread that is not the executor's.
void Report(const KivPingRequest& request, const std::vector<tagPING_S_CALLBACK_INFO>& items) {
    // Capturing by reference is fine because join() keeps the arguments alive until the thread has
    // ended. An empty list is reported as a null pointer.
    std::thread([&] {
        const unsigned int count = static_cast<unsigned int>(items.size());
        request.callback(request.callId, items.empty() ? nullptr : items.data(), count);
    }).join();
}

class PingUtilsTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        qeltest::TempDirTest::SetUp();
        // The fake goes in after the base setup and is taken out before the base teardown; a null
        // engine brings the real one back.
        kiv_ping_TestSetEngine(FakeEngine);
    }
    void TearDown() override {
        kiv_ping_TestSetEngine(nullptr);
        qeltest::TempDirTest::TearDown();
    }

    // Gives 0 when the run has started, 1 when it could not start and 1000 while an earlier run is
    // still outstanding.
    int Start(std::vector<tagQelPingParam>& list, unsigned int callId, QelPingCallBack* callback) {
        return manager.StartPingAddr(list.data(), static_cast<unsigned int>(list.size()), callId, callback);
    }

    CommonUtilPrivateManager& manager = CommonUtilPrivateManager::getInst();
};

TEST_F(PingUtilsTest, OneRunAtATime) {
    RecordingCallback first;
    RecordingCallback second;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1")};

    ASSERT_EQ(Start(list, 1, &first), 0);
    EXPECT_EQ(qeltest::CountLogLines("} satrt, callId = 1 , listLen = 1"), 1);
    EXPECT_EQ(qeltest::CountLogLines("} isCanPing from 1 >>>>>>>>>> to 0"), 1);
    // The second start is turned away before it reaches the library, so the number of requests
    // stays at one.
    EXPECT_EQ(Start(list, 2, &second), 1000);
    EXPECT_EQ(qeltest::CountLogLines("} ping result has not return, can not ping again!"), 1);
    ASSERT_EQ(Requests().size(), 1u);

    // The refused start did not replace the callback of the outstanding run.
    Report(Requests()[0], {Item(KIV_PING_ADDR_IPV4, "127.0.0.1")});
    ASSERT_EQ(first.Deliveries().size(), 1u);
    EXPECT_EQ(first.Deliveries()[0].callId, 1u);
    EXPECT_TRUE(second.Deliveries().empty());
    EXPECT_EQ(qeltest::CountLogLines("} isCanPing from 0 >>>>>>>>>> to 1"), 1);

    EXPECT_EQ(Start(list, 3, &second), 0);
    ASSERT_EQ(Requests().size(), 2u);
    // The second recorded request carries 3, not 2: the refused call has left no trace, and the
    // report has made room for a new run.
    EXPECT_EQ(Requests()[1].callId, 3u);
}

TEST_F(PingUtilsTest, TargetsAndResultsAreConverted) {
    RecordingCallback callback;
    // The last target has a type outside the enumeration, to see what the conversion falls back
    // to. The repeat counts 1 to 4 tie each request entry to its source.
    std::vector<tagQelPingParam> list = {
        Target(PING_ADDR_TYPE_IPV4, "127.0.0.1", 1), Target(PING_ADDR_TYPE_IPV6, "::1", 2),
        Target(PING_ADDR_TYPE_DOMAIN, "host.example", 3), Target(static_cast<PingAddrType>(7), "odd", 4)};
    // Four thousand million does not fit a signed 32-bit integer, so a signed step on the way
    // would show. The other two values show that nothing is clamped.
    list[3].timeOut = 4000000000u;
    list[3].dataSize = 70000;
    list[3].dSCP = 99;
    ASSERT_EQ(Start(list, 9, &callback), 0);
    EXPECT_EQ(qeltest::CountLogLines("} [ 3 ] address = odd , addrType = 7 , repeatTimes = 4 , timeOut = 4000000000 , "
                                     "dataSize = 70000 , dSCP = 99"),
              1);
    // The library copied the targets: the host may reuse its list at once.
    list.assign(list.size(), Target(PING_ADDR_TYPE_IPV4, "gone", 0));

    ASSERT_EQ(Requests().size(), 1u);
    const KivPingRequest request = Requests()[0];
    EXPECT_EQ(request.callId, 9u);
    // IPv4, IPv6 and domain become 2, 3 and 4; the unknown type 7 is treated like IPv4 and becomes
    // 2.
    const std::vector<std::uint32_t> kinds = {2, 3, 4, 2};
    const std::vector<std::string> addresses = {"127.0.0.1", "::1", "host.example", "odd"};
    ASSERT_EQ(request.targets.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(request.targets[i].kind, kinds[i]) << i;
        EXPECT_EQ(request.targets[i].address, addresses[i]) << i;
        EXPECT_EQ(request.targets[i].repeatTimes, i + 1) << i;
    }
    EXPECT_EQ(request.targets[0].timeOut, 2000u);
    EXPECT_EQ(request.targets[0].dataSize, 32u);
    EXPECT_EQ(request.targets[0].dscp, 46u);
    EXPECT_EQ(request.targets[3].timeOut, 4000000000u);
    EXPECT_EQ(request.targets[3].dataSize, 70000u);
    EXPECT_EQ(request.targets[3].dscp, 99u);

    // The way back is checked the same way: kind 9 is unknown and is reported to the host as IPv4.
    // The bases 0, 10, 20 and 30 give every field of every item its own value.
    Report(request, {Item(2, "a", 0), Item(3, "b", 10), Item(4, "c", 20), Item(9, "d", 30)});
    const std::vector<Delivery> deliveries = callback.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].results.size(), 4u);
    const std::vector<PingAddrType> types = {PING_ADDR_TYPE_IPV4, PING_ADDR_TYPE_IPV6, PING_ADDR_TYPE_DOMAIN,
                                             PING_ADDR_TYPE_IPV4};
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    for (unsigned int i = 0; i < 4; ++i) {
        const tagQelPingResult& result = deliveries[0].results[i];
        EXPECT_EQ(result.addrType, types[i]) << i;
        EXPECT_EQ(std::string(result.hostname), names[i]) << i;
        EXPECT_EQ(result.sendPacketNum, i * 10 + 1) << i;
        EXPECT_EQ(result.lossPacketNum, i * 10 + 2) << i;
        EXPECT_EQ(result.maxDelayTime, i * 10 + 3) << i;
        EXPECT_EQ(result.minDelayTime, i * 10 + 4) << i;
        EXPECT_EQ(result.avgDelayTime, i * 10 + 5) << i;
    }
    EXPECT_EQ(qeltest::CountLogLines("} [ 1 ] pszHostname = b , ulSendPacketNum = 11 , ulLossPacketNum = 12 , "
                                     "ulMaxDelayTime = 13 , ulMinDelayTime = 14 , ulAvgDelayTime = 15"),
              1);
}

TEST_F(PingUtilsTest, HostNamesThatDoNotFitAreNotCopied) {
    RecordingCallback callback;
    std::vector<tagQelPingParam> list;
    ASSERT_EQ(Start(list, 1, &callback), 0);
    // 255 characters and the NUL are the longest name that is taken over. With 256 there is no
    // room for the NUL, and the name is then left empty, not cut short. A null name ends up empty
    // too.
    const std::string fits(255, 'f');
    const std::string tooLong(256, 'x');
    const std::string farTooLong(1000, 'y');
    Report(Requests()[0], {Item(4, fits.c_str()), Item(4, tooLong.c_str()), Item(4, farTooLong.c_str()),
                           Item(4, nullptr)});
    const std::vector<Delivery> deliveries = callback.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].results.size(), 4u);
    EXPECT_EQ(std::string(deliveries[0].results[0].hostname), fits);
    EXPECT_EQ(std::string(deliveries[0].results[1].hostname), "");
    EXPECT_EQ(std::string(deliveries[0].results[2].hostname), "");
    EXPECT_EQ(std::string(deliveries[0].results[3].hostname), "");
    // Only the name is dropped; the figures of such an item still arrive.
    EXPECT_EQ(deliveries[0].results[1].sendPacketNum, 1u);
}

TEST_F(PingUtilsTest, EmptyRunStaysOutstandingUntilAReportWithoutItems) {
    const tagPING_S_CALLBACK_INFO one = Item(2, "a");
    struct Case {
        const tagPING_S_CALLBACK_INFO* infos;
        unsigned int infoNum;
    };
    // Three ways to report nothing: no array, an array with count 0, and a count without an array.
    // All must reach the host as a null pointer with no results.
    const std::vector<Case> reports = {{nullptr, 0}, {&one, 0}, {nullptr, 3}};
    RecordingCallback callback;
    std::vector<tagQelPingParam> none;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        // A null list is accepted as long as the length is 0; with a length of 2 it is refused in
        // StartsThatCannotRunLeavePingAvailable.
        ASSERT_EQ(manager.StartPingAddr(nullptr, 0, static_cast<unsigned int>(i), &callback), 0);
        ASSERT_EQ(Requests().size(), i + 1);
        EXPECT_TRUE(Requests()[i].targets.empty());
        EXPECT_EQ(Start(none, 100, &callback), 1000);

        const KivPingRequest request = Requests()[i];
        // The callback is called directly because Report derives the count from its list and could
        // not produce a pointer and a count that disagree.
        std::thread([&] { request.callback(request.callId, reports[i].infos, reports[i].infoNum); }).join();
        const std::vector<Delivery> deliveries = callback.Deliveries();
        ASSERT_EQ(deliveries.size(), i + 1);
        EXPECT_EQ(deliveries[i].callId, i);
        EXPECT_TRUE(deliveries[i].nullResults);
        EXPECT_TRUE(deliveries[i].results.empty());
        EXPECT_EQ(qeltest::CountLogLines("} ping result wrong!"), static_cast<int>(i + 1));
    }
    // This start succeeds only if the last of the three reports has ended its run as well.
    EXPECT_EQ(Start(none, 200, &callback), 0);
}

TEST_F(PingUtilsTest, HostIsCalledOnTheExecutorsWorker) {
    std::thread::id worker;
    // RunAndWait returns after the task has run, so the worker's ID is set before it is compared
    // below.
    ThreadExecQueue::getInst()->RunAndWait([&worker] {
        worker = std::this_thread::get_id();
        return 0;
    });
    RecordingCallback callback;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1")};
    ASSERT_EQ(Start(list, 4, &callback), 0);
    Report(Requests()[0], {Item(2, "127.0.0.1")});
    const std::vector<Delivery> deliveries = callback.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].thread, worker);
    EXPECT_NE(deliveries[0].thread, std::this_thread::get_id());
}

TEST_F(PingUtilsTest, ReportFromInsideTheStartEndsTheRun) {
    // The run counts as outstanding before the library has it, so a report
    // that comes before kiv_ping_addr returns is not overtaken by the start.
    Library().reportAtOnce = true;
    RecordingCallback callback;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1")};
    ASSERT_EQ(Start(list, 5, &callback), 0);
    ASSERT_EQ(callback.Deliveries().size(), 1u);
    // Had the start marked the run as outstanding after the report, this call would get 1000.
    EXPECT_EQ(Start(list, 6, &callback), 0);
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(PingUtilsTest, StartsThatCannotRunLeavePingAvailable) {
    RecordingCallback callback;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1")};

    // A length without a list is refused before the library is asked, so no request is recorded.
    EXPECT_EQ(manager.StartPingAddr(nullptr, 2, 1, &callback), 1);
    EXPECT_EQ(qeltest::CountLogLines("} ping list is null, listLen = 2"), 1);
    EXPECT_TRUE(Requests().empty());

    Library().result = KIV_PING_ENOSTART;
    // The library's code 2 goes to the log only, and the caller gets 1. The start must also give
    // the run free again, or the next one would be refused with 1000.
    EXPECT_EQ(Start(list, 2, &callback), 1);
    EXPECT_EQ(qeltest::CountLogLines("} kiv_ping_addr failed, result = 2"), 1);

    Library().result = KIV_PING_OK;
    EXPECT_EQ(Start(list, 3, &callback), 0);
    // The fake records a request before it returns its failure, so the failed start is the first
    // of the two.
    ASSERT_EQ(Requests().size(), 2u);
    EXPECT_EQ(Requests()[1].callId, 3u);
}

TEST_F(PingUtilsTest, RealEchoesToLoopback) {
    // Takes out the fake that SetUp put in, so that this run sends real packets.
    kiv_ping_TestSetEngine(nullptr);
    if (kiv_ping_TestSocketKind(false) == KivPingSocketKind::None) {
        GTEST_SKIP() << "this machine gives no IPv4 ICMP socket (datagram ICMP off in net.ipv4.ping_group_range, "
                        "no CAP_NET_RAW for raw sockets)";
    }
    std::thread::id worker;
    ThreadExecQueue::getInst()->RunAndWait([&worker] {
        worker = std::this_thread::get_id();
        return 0;
    });
    RecordingCallback callback;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1", 3),
                                         Target(PING_ADDR_TYPE_DOMAIN, "no-such-host.invalid", 2)};
    // IPv6 is probed on its own, since a machine may offer an ICMP socket for only one of the two
    // families.
    const bool ipv6 = kiv_ping_TestSocketKind(true) != KivPingSocketKind::None;
    if (ipv6) {
        list.push_back(Target(PING_ADDR_TYPE_IPV6, "::1", 2));
    } else {
        std::cout << "no IPv6 ICMP socket on this machine: ::1 is not pinged\n";
    }
    ASSERT_EQ(Start(list, 77, &callback), 0);

    // The report comes from the real engine in its own time, so this test has to wait for it.
    const std::vector<Delivery> deliveries = callback.Deliveries(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].callId, 77u);
    EXPECT_EQ(deliveries[0].thread, worker);
    ASSERT_EQ(deliveries[0].results.size(), list.size());
    const tagQelPingResult& loopback = deliveries[0].results[0];
    EXPECT_EQ(loopback.addrType, PING_ADDR_TYPE_IPV4);
    EXPECT_EQ(std::string(loopback.hostname), "127.0.0.1");
    EXPECT_EQ(loopback.sendPacketNum, 3u);
    EXPECT_EQ(loopback.lossPacketNum, 0u);
    EXPECT_LE(loopback.minDelayTime, loopback.avgDelayTime);
    EXPECT_LE(loopback.avgDelayTime, loopback.maxDelayTime);
    // No reply can count as received with a delay beyond the timeout of 2000 that Target sets.
    EXPECT_LE(loopback.maxDelayTime, 2000u);
    const tagQelPingResult& unknown = deliveries[0].results[1];
    EXPECT_EQ(unknown.addrType, PING_ADDR_TYPE_DOMAIN);
    EXPECT_EQ(std::string(unknown.hostname), "no-such-host.invalid");
    // The top-level name "invalid" is reserved and never resolves. The target is still reported,
    // with its repeat count as sent and all of it as lost.
    EXPECT_EQ(unknown.sendPacketNum, 2u);
    EXPECT_EQ(unknown.lossPacketNum, 2u);
    if (ipv6) {
        const tagQelPingResult& loopback6 = deliveries[0].results[2];
        EXPECT_EQ(loopback6.addrType, PING_ADDR_TYPE_IPV6);
        EXPECT_EQ(std::string(loopback6.hostname), "::1");
        EXPECT_EQ(loopback6.sendPacketNum, 2u);
        EXPECT_EQ(loopback6.lossPacketNum, 0u);
    }
}

TEST_F(PingUtilsTest, ACallbackThatThrowsStillEndsTheRun) {
    struct ThrowingCallback : QelPingCallBack {
        void OnPingResult(unsigned int, tagQelPingResult*, unsigned int) override {
            // Report calls the library callback on a plain std::thread, where an escaping
            // exception would end the process. The test goes on only if it is caught on the way.
            throw std::runtime_error("host failure");
        }
    } callback;
    std::vector<tagQelPingParam> list = {Target(PING_ADDR_TYPE_IPV4, "127.0.0.1")};
    ASSERT_EQ(Start(list, 1, &callback), 0);
    ASSERT_EQ(Requests().size(), 1u);
    Report(Requests()[0], {Item(KIV_PING_ADDR_IPV4, "127.0.0.1")});
    // A result of 0 shows that the run was ended in spite of the exception; otherwise this start
    // would get 1000.
    EXPECT_EQ(Start(list, 2, &callback), 0);
}

}  // namespace
}  // namespace commonutil
