#include "CommonUtilExports.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QelUtilRecords.h"
#include "ServiceTestSupport.h"
#include "callrecord/callrecord.h"
#include "core/CommonUtilManager.h"
#include "httptrans/httptrans.h"
#include "os_adapter/os_adapter.h"
#include "service/CommonUtilService.h"
#include "service/ServiceGlobals.h"
#include "support/TestSupport.h"

namespace {

using qeltest::CountLogLines;
using svctest::DrainExports;
using svctest::Parse;
using svctest::Request;

constexpr char kExitLine[] = "CommonUtilServiceShutDown exit";
constexpr char kJoinError[] = "g_stServiceThread join error";

void Import(const std::string& text) { RecvMsgImport(text.data(), static_cast<std::uint32_t>(text.size())); }

// Collects replies until one with sno `wanted` has come (or the deadline
// passed); the snos of all replies collected, in order.
std::vector<unsigned> AwaitSnos(unsigned wanted) {
    std::vector<unsigned> snos;
    (void)qeltest::WaitUntil([&snos, wanted] {
        for (const std::string& text : DrainExports()) {
            snos.push_back(Parse(text)["sno"].asUInt());
        }
        return !snos.empty() && snos.back() == wanted;
    });
    return snos;
}

bool AwaitSno(unsigned wanted) {
    const std::vector<unsigned> snos = AwaitSnos(wanted);
    return !snos.empty() && snos.back() == wanted;
}

class ServiceTest : public qeltest::TempDirTest {
protected:
    void TearDown() override {
        ServiceShutDown();
        SetServiceFactoryForTest(nullptr);
        qeltest::TempDirTest::TearDown();
    }
};

TEST_F(ServiceTest, SecondStartupReusesTheRunningWorker) {
    ASSERT_EQ(ServiceStartup(), 0);
    ASSERT_EQ(CommonUtilServiceStartup(), 0);
    Import(Request(9, 1));
    EXPECT_EQ(AwaitSnos(1), std::vector<unsigned>{1});
    ServiceShutDown();
    EXPECT_EQ(CountLogLines(kExitLine), 1);
    EXPECT_EQ(AcquireService(), nullptr);
}

TEST_F(ServiceTest, ShutDownWithoutStartupDoesNothing) {
    ServiceShutDown();
    CommonUtilServiceShutDown();
    EXPECT_TRUE(qeltest::MainLogLines().empty());
    // The stop flag it left set does not stop the next worker.
    ASSERT_EQ(ServiceStartup(), 0);
    Import(Request(9, 2));
    EXPECT_EQ(AwaitSnos(2), std::vector<unsigned>{2});
}

TEST_F(ServiceTest, RestartGivesAFreshWorkingService) {
    ASSERT_EQ(ServiceStartup(), 0);
    ProcessRecvMsg(Request(9, 1).c_str());  // left uncollected
    ServiceShutDown();
    char* text = nullptr;
    EXPECT_FALSE(SendMsgExport(&text));
    Import(Request(9, 2));  // no service: dropped

    ASSERT_EQ(ServiceStartup(), 0);
    EXPECT_FALSE(SendMsgExport(&text));  // the old object's reply is gone
    // The length ends the request; the copy is terminated by the service.
    const std::string padded = Request(9, 3) + "trailing bytes";
    RecvMsgImport(padded.data(), static_cast<std::uint32_t>(Request(9, 3).size()));
    EXPECT_EQ(AwaitSnos(3), std::vector<unsigned>{3});
}

TEST_F(ServiceTest, ShutDownRightAfterStartupAlwaysEndsTheWorker) {
    constexpr int kRounds = 100;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(ServiceStartup(), 0);
        ServiceShutDown();
        ASSERT_EQ(AcquireService(), nullptr) << i;
    }
    EXPECT_EQ(CountLogLines(kExitLine), kRounds);
    EXPECT_EQ(CountLogLines(kJoinError), 0);
}

TEST_F(ServiceTest, ImportBeforeAnyServiceIsDropped) {
    Import(Request(9, 1));
    EXPECT_EQ(AcquireService(), nullptr);
    ASSERT_EQ(ServiceStartup(), 0);
    Import(Request(9, 2));
    EXPECT_EQ(AwaitSnos(2), std::vector<unsigned>{2});
}

TEST_F(ServiceTest, ProcessRecvMsgBeforeStartupAnswersAndTheObjectIsReused) {
    ProcessRecvMsg(Request(9, 1).c_str());
    const CommonUtilService* first = AcquireService().get();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ServiceStartup(), 0);
    EXPECT_EQ(AcquireService().get(), first);
    const std::vector<std::string> texts = DrainExports();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(Parse(texts[0])["sno"].asUInt(), 1u);
}

TEST_F(ServiceTest, RepliesComeOutInQueueOrder) {
    for (unsigned sno = 1; sno <= 5; ++sno) {
        ProcessRecvMsg(Request(9, sno).c_str());
    }
    ProcessRecvMsg(nullptr);
    const std::vector<std::string> texts = DrainExports();
    ASSERT_EQ(texts.size(), 5u);
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(Parse(texts[i])["sno"].asUInt(), i + 1);
    }
    char* text = nullptr;
    EXPECT_FALSE(SendMsgExport(&text));
    EXPECT_FALSE(SendMsgExport(nullptr));
    FreeExportMsg(nullptr);
    CommonUtilFreeExportMsg(nullptr);
}

TEST_F(ServiceTest, RacingFirstCallsCreateOneObject) {
    constexpr unsigned kThreads = 8;
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kThreads; ++i) {
        threads.emplace_back([start, i] {
            start.wait();
            if (i % 2 == 0) {
                EXPECT_EQ(ServiceStartup(), 0);
            } else {
                ProcessRecvMsg(Request(9, i).c_str());
            }
        });
    }
    go.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A second object would have taken some of the replies with it.
    EXPECT_EQ(DrainExports().size(), kThreads / 2);
}

TEST_F(ServiceTest, TheCallbackGivenToInitOutlivesTheServiceObject) {
    qeltest::MakeDir(Path("db"));
    ASSERT_EQ(ServiceStartup(), 0);
    Import("{\"cmd\":1,\"sno\":1,\"param\":{\"initParam\":{\"log_path\":\"" + Dir() + "\",\"dbPath\":\"" +
           Path("db") + "\"}}}");
    ASSERT_EQ(AwaitSnos(1), std::vector<unsigned>{1});
    commonutil::ProxyInfo proxy;
    proxy.proxyServer = "proxy.example";
    commonutil::CommonUtilManager::getInst()->NotifyUsingProxyChange(proxy);
    ServiceShutDown();
    // The core still holds the callback; it finds no service object now.
    commonutil::CommonUtilManager::getInst()->NotifyUsingProxyChange(proxy);
    EXPECT_EQ(AcquireService(), nullptr);
}

// A service whose dispatch of "hold" waits until the test releases it (and
// then answers with sno 77), and which reports its own destruction. With
// "stop-hold" the worker first stops itself with ServiceShutDown.
class HoldingService : public CommonUtilService {
public:
    HoldingService(std::promise<void>* entered, std::shared_future<void> release, std::atomic<bool>* destroyed)
        : entered_(entered), release_(std::move(release)), destroyed_(destroyed) {}
    ~HoldingService() override { destroyed_->store(true); }

    void ProcessMsg(const char* text) override {
        const bool stop = text != nullptr && std::strcmp(text, "stop-hold") == 0;
        if (stop || (text != nullptr && std::strcmp(text, "hold") == 0)) {
            if (stop) {
                ServiceShutDown();
            }
            entered_->set_value();
            release_.wait();
            CommonUtilService::ProcessMsg(Request(9, 77).c_str());
            return;
        }
        CommonUtilService::ProcessMsg(text);
    }

private:
    std::promise<void>* entered_;
    std::shared_future<void> release_;
    std::atomic<bool>* destroyed_;
};

TEST_F(ServiceTest, ADispatchInProgressKeepsItsObjectThroughShutDown) {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> destroyed{false};
    SetServiceFactoryForTest([&entered, future = release.get_future().share(), &destroyed] {
        return std::make_shared<HoldingService>(&entered, future, &destroyed);
    });
    ASSERT_EQ(ServiceStartup(), 0);
    std::thread host([] { ProcessRecvMsg("hold"); });
    entered.get_future().wait();

    ServiceShutDown();
    // New callers find no object, while the held dispatch keeps its own.
    EXPECT_EQ(AcquireService(), nullptr);
    char* text = nullptr;
    EXPECT_FALSE(SendMsgExport(&text));
    EXPECT_FALSE(destroyed.load());

    release.set_value();
    host.join();
    EXPECT_TRUE(destroyed.load());
}

// A service whose dispatch of "stop" calls ServiceShutDown on the worker.
class SelfStoppingService : public CommonUtilService {
public:
    explicit SelfStoppingService(std::promise<void>* stopped) : stopped_(stopped) {}

    void ProcessMsg(const char* text) override {
        if (text != nullptr && std::strcmp(text, "stop") == 0) {
            ServiceShutDown();
            stopped_->set_value();
            return;
        }
        CommonUtilService::ProcessMsg(text);
    }

private:
    std::promise<void>* stopped_;
};

TEST_F(ServiceTest, ShutDownOnTheWorkerDoesNotWaitForItself) {
    std::promise<void> stopped;
    SetServiceFactoryForTest([&stopped] { return std::make_shared<SelfStoppingService>(&stopped); });
    ASSERT_EQ(ServiceStartup(), 0);
    Import("stop");
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // The next start waits for the ended worker and runs a new one.
    SetServiceFactoryForTest(nullptr);
    ASSERT_EQ(ServiceStartup(), 0);
    Import(Request(9, 5));
    EXPECT_EQ(AwaitSnos(5), std::vector<unsigned>{5});
    ServiceShutDown();
    EXPECT_EQ(CountLogLines(kJoinError), 0);
    EXPECT_EQ(AcquireService(), nullptr);
}

// Probes of the proxy tests below: the direct path fails, the user's proxy
// answers at once.
int ProxyOnlyTransport(kiv_http_request* request) {
    if (request->proxy == nullptr) {
        return KIV_HTTP_E_TRANSPORT;
    }
    request->statusCode = 200;
    return KIV_HTTP_OK;
}

// Host threads send requests and collect replies while service objects come
// and go; one of them also asks for the proxy once per round, each time
// with a changed proxy so that a new detection run answers later, on a
// probe thread, racing the round's ServiceShutDown.
TEST_F(ServiceTest, ExportsAndDeferredProxyAnswersRacingStartAndShutDownNeverMeetAFreedObject) {
    kiv_http_TestSetTransport(&ProxyOnlyTransport);
    QMOS_TestSetSleepScale(0.001);  // detection time-outs of 10 ms
    constexpr int kRounds = 60;
    std::atomic<bool> done{false};
    std::vector<std::thread> hosts;
    for (unsigned h = 0; h < 3; ++h) {
        hosts.emplace_back([&done, h] {
            unsigned sno = 0;
            while (!done.load()) {
                ++sno;
                const std::string request = Request(9, h * 100000 + sno);
                switch (sno % 3) {
                    case 0:
                        ProcessRecvMsg(request.c_str());
                        break;
                    case 1:
                        Import(request);
                        break;
                    default:
                        (void)DrainExports();
                        break;
                }
            }
        });
    }
    std::mutex roundLock;
    std::condition_variable roundChanged;
    int round = 0;  // guarded by roundLock, as `finished`
    bool finished = false;
    std::thread asker([&] {
        int seen = 0;
        while (true) {
            {
                std::unique_lock<std::mutex> lock(roundLock);
                roundChanged.wait(lock, [&] { return finished || round != seen; });
                if (finished) {
                    return;
                }
                seen = round;
            }
            ProcessRecvMsg(("{\"cmd\":6,\"sno\":1,\"param\":{\"proxyServer\":\"127.0.0.1\",\"proxyPort\":" +
                            std::to_string(seen) + ",\"serverURL\":\"http://127.0.0.1:9/\"}}")
                               .c_str());
            ProcessRecvMsg("{\"cmd\":7,\"sno\":2}");
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        EXPECT_EQ(ServiceStartup(), 0);
        {
            std::lock_guard<std::mutex> lock(roundLock);
            round = i;
        }
        roundChanged.notify_all();
        ServiceShutDown();
    }
    {
        std::lock_guard<std::mutex> lock(roundLock);
        finished = true;
    }
    roundChanged.notify_all();
    asker.join();
    done.store(true);
    for (std::thread& host : hosts) {
        host.join();
    }
    EXPECT_EQ(CountLogLines(kJoinError), 0);
    EXPECT_TRUE(qeltest::WaitUntil([] { return CountLogLines("GetProxy return: SUCCESS: UserProxy") > 0; }));
    // Host threads may have left an object without a worker whose request
    // ring they filled: a worker's round retires it.
    ASSERT_EQ(ServiceStartup(), 0);
    ServiceShutDown();
    // Still a working service afterwards. A late proxy answer may still
    // come to it, before or after the reply looked for.
    ASSERT_EQ(ServiceStartup(), 0);
    constexpr unsigned kLast = 999999999;  // no host thread used it
    Import(Request(9, kLast));
    bool seen = false;
    EXPECT_TRUE(qeltest::WaitUntil([&seen] {
        for (const std::string& text : DrainExports()) {
            seen = seen || Parse(text)["sno"].asUInt() == kLast;
        }
        return seen;
    }));
}

// The scheduler's state of one of this process's threads: 'S' while it is
// blocked in the kernel (a join, a wait on a condition).
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A lifecycle call on a thread of its own; `tid` names that thread.
template <typename Call>
auto OnHostThread(Call call, pid_t* tid) {
    std::promise<pid_t> started;
    std::future<pid_t> known = started.get_future();
    auto result = std::async(std::launch::async, [call, started = std::move(started)]() mutable {
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
        return call();
    });
    *tid = known.get();
    return result;
}

// The exports give no event for "this caller now waits inside a lifecycle
// call"; a thread asleep in the kernel is the one sign of it. Before the
// waits the calls take only an uncontended lock, so asleep means waiting.
bool AwaitAsleep(pid_t tid) {
    return qeltest::WaitUntil([tid] { return ThreadState(tid) == 'S'; });
}

// Waits generously for a lifecycle call; a call that hangs fails the test
// and is then freed by setting the stop flag, so the test ends.
template <typename Result>
bool Returns(std::future<Result>& call) {
    if (call.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        return true;
    }
    g_bServiceStop.store(1);
    call.wait();
    return false;
}

// The holding objects' promises; each round gives the objects made in it a
// fresh gate.
struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

class HeldWorker {
public:
    HeldWorker() {
        SetServiceFactoryForTest(
            [this] { return std::make_shared<HoldingService>(&gate_->entered, gate_->released, &destroyed_); });
    }
    // No object made here outlives its gate.
    ~HeldWorker() {
        if (gate_ != nullptr && !released_) {
            Release();
        }
        ServiceShutDown();
        SetServiceFactoryForTest(nullptr);
    }
    // A running worker of a fresh object, held in the dispatch of `request`.
    void Start(const char* request) {
        gate_ = std::make_unique<Gate>();
        released_ = false;
        ASSERT_EQ(ServiceStartup(), 0);
        Import(request);
        ASSERT_EQ(gate_->entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void Release() {
        gate_->release.set_value();
        released_ = true;
    }

private:
    std::unique_ptr<Gate> gate_;
    bool released_ = false;
    std::atomic<bool> destroyed_{false};
};

// A worker that stopped itself is joined by the next ServiceStartup, which
// then starts a new worker; a ServiceShutDown that comes during that join
// must stop the new worker, not wait for it for ever.
TEST_F(ServiceTest, ShutDownDuringTheJoinOfAStartupEndsTheNewWorker) {
    constexpr int kRounds = 10;
    HeldWorker worker;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(worker.Start("stop-hold"));
        const int exitLines = CountLogLines(kExitLine);
        pid_t startupThread = 0;
        std::future<int> startup = OnHostThread([] { return ServiceStartup(); }, &startupThread);
        EXPECT_TRUE(AwaitAsleep(startupThread));  // joining the held worker
        pid_t shutDownThread = 0;
        std::future<void> shutDown = OnHostThread([] { ServiceShutDown(); }, &shutDownThread);
        EXPECT_TRUE(AwaitAsleep(shutDownThread));  // waiting for that join
        worker.Release();

        ASSERT_TRUE(Returns(startup));
        EXPECT_EQ(startup.get(), 0);
        ASSERT_TRUE(Returns(shutDown));
        EXPECT_EQ(CountLogLines(kExitLine), exitLines + 1);
        EXPECT_EQ(AcquireService(), nullptr);
    }
    EXPECT_EQ(CountLogLines(kJoinError), 0);
}

// ServiceShutDown (H1) joining a worker held in a request, then
// ServiceStartup (H3) and ServiceShutDown (H2) both waiting for that join.
TEST_F(ServiceTest, StartupAndShutDownWaitingForAShutDownAllReturn) {
    constexpr int kRounds = 10;
    HeldWorker worker;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(worker.Start("hold"));
        const int exitLines = CountLogLines(kExitLine);
        pid_t h1 = 0;
        pid_t h2 = 0;
        pid_t h3 = 0;
        std::future<void> firstShutDown = OnHostThread([] { ServiceShutDown(); }, &h1);
        EXPECT_TRUE(AwaitAsleep(h1));
        std::future<int> startup = OnHostThread([] { return ServiceStartup(); }, &h3);
        EXPECT_TRUE(AwaitAsleep(h3));
        std::future<void> secondShutDown = OnHostThread([] { ServiceShutDown(); }, &h2);
        EXPECT_TRUE(AwaitAsleep(h2));
        worker.Release();

        ASSERT_TRUE(Returns(firstShutDown));
        ASSERT_TRUE(Returns(startup));
        EXPECT_EQ(startup.get(), 0);
        ASSERT_TRUE(Returns(secondShutDown));
        // H3 and H2 go on in either order once the join is over. H2 logs
        // its exit line only when it joined the worker H3 started: then no
        // worker is left. Otherwise H3 came last and its worker serves.
        const int lines = CountLogLines(kExitLine) - exitLines;
        ASSERT_TRUE(lines == 1 || lines == 2) << lines;
        if (lines == 2) {
            EXPECT_EQ(AcquireService(), nullptr);
            char* text = nullptr;
            EXPECT_FALSE(SendMsgExport(&text));
        } else {
            Import(Request(9, 100 + round));
            EXPECT_TRUE(AwaitSno(100 + round));
            ServiceShutDown();
            EXPECT_EQ(AcquireService(), nullptr);
        }
    }
    EXPECT_EQ(CountLogLines(kJoinError), 0);
}

TEST_F(ServiceTest, RequestsQueuedAtShutDownAreNotHandled) {
    kiv::TestSetRecording(true);  // so that a handled request would show
    HeldWorker worker;
    ASSERT_NO_FATAL_FAILURE(worker.Start("hold"));
    const std::shared_ptr<CommonUtilService> held = AcquireService();
    for (unsigned sno = 1; sno <= 3; ++sno) {
        Import("{\"cmd\":3,\"sno\":" + std::to_string(sno) + ",\"param\":{\"contextParam\":{}}}");
    }
    pid_t host = 0;
    std::future<void> shutDown = OnHostThread([] { ServiceShutDown(); }, &host);
    EXPECT_TRUE(AwaitAsleep(host));  // the stop flag is set, the join waits
    worker.Release();
    ASSERT_TRUE(Returns(shutDown));

    // Only the request in hand was answered; the queued ones are still
    // queued, and none reached its handler.
    const std::vector<std::string> replies = svctest::DrainReplies(held->ChannelA());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Parse(replies[0])["sno"].asUInt(), 77u);
    EXPECT_TRUE(kiv::TestRecordedCalls("Track_AddUserTrack").empty());
    int queued = 0;
    char* text = nullptr;
    while (held->ChannelA().PopRequest(&text)) {
        ++queued;
        delete[] text;
    }
    EXPECT_EQ(queued, 3);
}

}  // namespace
