/*
 * Checks how the library starts, how it draws, stores and hands out the device identifier, and how
 * it answers when the database or the worker thread is unavailable. The fixture supplies an init
 * record and turns on recording of platform calls, so tests can compare results, log lines, stored
 * rows and the calls that initialisation made. Initialisation is used up by its first run, so
 * scenarios that need a fresh process, or one that ends, run in a child. Children report through
 * an exit status, a file or a pipe.
 */
#include "CommonUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CommonUtilPrivateManager.h"
#include "QelUtilCallbacks.h"
#include "QelUtilRecords.h"
#include "callrecord/callrecord.h"
#include "core/CommonUtilManager.h"
#include "core/ThreadExecQueue.h"
#include "log/LogMask.h"
#include "os_adapter/os_adapter.h"
#include "support/HostRecords.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::CountLogLines;

// Fixes the third argument at 1024, the number the tests later expect as logSize in the init line
// and in the recorded tracking call.
tagQelUtilInitParam MakeInitParam(const std::string& logDir, const std::string& dbDir) {
    return qeltest::MakeInitParam(logDir, dbDir, 1024);
}

// The size comparison must come first: with a longer tail the unsigned subtraction would wrap
// round and compare would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty text passes too, so callers have to check the length separately.
bool AllFromAlphabet(const std::string& text) {
    return text.find_first_not_of(kDeviceGuidAlphabet) == std::string::npos;
}

// What CommonUtil::GetDeviceGuid leaves in a 65-byte buffer of 'x': the
// text up to its NUL, and the length it sets.
std::pair<std::string, int> AskGuid() {
    // Room for the 64 characters of an identifier and its NUL.
    char buffer[65];
    std::memset(buffer, 'x', sizeof buffer);
    int length = sizeof buffer;
    CommonUtil::getInst().GetDeviceGuid(buffer, length);
    // The read is bounded by the buffer size, since a call that wrote nothing would leave 65
    // letters and no NUL.
    return {std::string(buffer, strnlen(buffer, sizeof buffer)), length};
}

// Matching this requires the call to have written a NUL at the front and set the length from 65 to
// 0; an untouched buffer would compare unequal.
const std::pair<std::string, int> kNoGuid{"", 0};

class RecordingCallback : public GlobalCallback {
public:
    // Keeps one entry per notification, so tests can tell from the size whether a later one still
    // arrived.
    void OnUsingProxyChange(const ProxyInfo& proxy) override { servers.push_back(proxy.proxyServer); }
    std::vector<std::string> servers;
};

// A fresh process of the library that initialises on the test's
// directories, reports on `ready`, waits for one byte on `go`, asks for the
// device identifier and writes it to the pipe whose read end it returns.
struct GuidAsker {
    pid_t pid = -1;
    int guidFd = -1;
};

// Reads one byte; false at the end of the pipe or on an error.
bool ReadByte(int fd) {
    char byte = 0;
    ssize_t n = 0;
    // A signal can interrupt read before any byte arrives; that is no end of the pipe, so the read
    // is repeated.
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

GuidAsker StartGuidAsker(const tagQelUtilInitParam& param, int readyFd, int goFd, int goWriteFd) {
    int out[2];
    if (pipe(out) != 0) {
        return GuidAsker();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // While the child held its own copy of the write end, its read on the go pipe could never
        // see the end. With it closed, the parent closing its copy is enough to wake an asker that
        // got no byte.
        close(goWriteFd);
        // A byte is sent for a failed initialisation too, so the parent waiting on the ready pipe
        // is released in either case.
        const char ready = CommonUtil::getInst().InitCommonUtil(param, nullptr) == 0 ? 'r' : 'f';
        if (write(readyFd, &ready, 1) != 1 || !ReadByte(goFd)) {
            // _exit skips the exit handlers and static destructors inherited from the test
            // process. Status 2 means the handshake failed, 3 that the identifier could not be
            // written in full.
            _exit(2);
        }
        const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
        const bool written = write(out[1], guid.data(), guid.size()) == static_cast<ssize_t>(guid.size());
        _exit(written ? 0 : 3);
    }
    // The parent must give up its write end, or FinishGuidAsker would never read the end of the
    // pipe.
    close(out[1]);
    GuidAsker asker;
    asker.pid = pid;
    asker.guidFd = out[0];
    return asker;
}

// What the asker wrote, once it has ended; "exit <n>" when it failed.
std::string FinishGuidAsker(const GuidAsker& asker) {
    std::string guid;
    char chunk[128];
    // The loop ends when the child exits and its write end closes, so the output is drained before
    // waitpid. An interrupted read gives a negative n with EINTR, passes both conditions and is
    // tried again.
    for (ssize_t n; (n = read(asker.guidFd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            guid.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(asker.guidFd);
    int status = 0;
    // A child ended by a signal has no exit status and is reported as "exit -1". Such a text
    // cannot equal a 64-character identifier, so the comparison in the test fails and prints it.
    if (waitpid(asker.pid, &status, 0) != asker.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return guid;
}

class CommonUtilTest : public qeltest::TempDirTest {
protected:
    // Logs go to the working directory, where MainLogLines reads them; the
    // database gets a directory of its own.
    // These tests read what reached the tracking and ping stand-ins.
    void SetUp() override {
        // The base set-up goes first because Path and Dir, used below, depend on the test
        // directory.
        qeltest::TempDirTest::SetUp();
        kiv::TestSetRecording(true);
        qeltest::MakeDir(Path("db"));
        param = MakeInitParam(Dir(), Path("db"));
    }

    tagQelUtilInitParam param;
};

// The first call has to reach tracking, ping and database; later ones must return 2 without any
// effect, whatever record or callback they bring.
TEST_F(CommonUtilTest, FirstInitBootstrapsEverythingAndLaterCallsReturnTwo) {
    RecordingCallback callback;
    ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(param, &callback), 0);
    EXPECT_TRUE(qeltest::FileExists(Path("db/sdkcache.db")));

    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("InitUnifiedTrack");
    // The size is asserted because the next lines index the first call.
    ASSERT_EQ(track.size(), 1u);
    // The values 2, 1024 and 2 are also those that the init log line shows as logLevel, logSize
    // and fileCount.
    EXPECT_EQ(track[0].numbers, (std::vector<long long>{2, 1024, 2}));
    EXPECT_EQ(track[0].texts, (std::vector<std::string>{Dir(), Dir()}));
    const std::vector<kiv::PlatformCall> ping = kiv::TestRecordedCalls("kiv_ping_init");
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_EQ(ping[0].numbers, (std::vector<long long>{2, 5120, 1}));
    EXPECT_EQ(ping[0].texts, (std::vector<std::string>{Dir()}));
    // Sequence numbers compare calls of different names, which shows that tracking is started
    // before ping.
    EXPECT_LT(track[0].sequence, ping[0].sequence);

    ProxyInfo proxy;
    proxy.proxyServer = "proxy.example";
    CommonUtilManager::getInst()->NotifyUsingProxyChange(proxy);
    EXPECT_EQ(callback.servers, (std::vector<std::string>{"proxy.example"})) << "the callback is kept";

    const std::size_t callsBefore = kiv::TestRecordedCalls().size();
    const std::size_t linesBefore = qeltest::MainLogLines().size();
    // Different directories first, then the original record: both calls get 2, so the answer
    // depends on the earlier init and not on the arguments.
    const tagQelUtilInitParam other = MakeInitParam(Path("elsewhere"), Path("elsewhere"));
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(other, nullptr), 2);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 2);
    EXPECT_EQ(kiv::TestRecordedCalls().size(), callsBefore);
    EXPECT_EQ(qeltest::MainLogLines().size(), linesBefore) << "a repeated init logs nothing";
    CommonUtilManager::getInst()->NotifyUsingProxyChange(proxy);
    EXPECT_EQ(callback.servers.size(), 2u) << "a repeated init does not replace the callback";
}

TEST_F(CommonUtilTest, RecordWithoutAddressGivesThreeAndUsesUpTheInit) {
    CommonUtilManager* manager = CommonUtilManager::getInst();
    // Calls the manager on the queue's worker to pass a null record, which the reference parameter
    // of CommonUtil cannot express. The cast gives the null pointer its type for the call.
    const int first = ThreadExecQueue::getInst()->RunAndWait(
        [manager] { return manager->InitCommonUtil(static_cast<const tagQelUtilInitParam*>(nullptr), nullptr); });
    EXPECT_EQ(first, 3);
    // A valid record now gets 2: the failed attempt counted as the one initialisation, although
    // the next checks find no platform call and no database file.
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 2);
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
    EXPECT_FALSE(qeltest::FileExists(Path("db/sdkcache.db")));
}

TEST_F(CommonUtilTest, InitLinesMaskBothDirectoriesAndNameTheBuild) {
    // The log directory is a subdirectory here, so the lines found there
    // also show that the record's log settings took effect.
    qeltest::MakeDir(Path("logs"));
    const std::string logDir = Path("logs");
    const std::string dbDir = Path("db");
    ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(MakeInitParam(logDir, dbDir), nullptr), 0);

    // Only the end of a line is compared, since the text before it varies. The directories appear
    // in the form MaskByLength gives them, and the loop also checks that the plain paths are
    // absent.
    const std::string init = "} Init, logPath = " + MaskByLength(logDir) +
                             ", logLevel = 2, logSize = 1024, fileCount = 2 , dbPath = " + MaskByLength(dbDir) +
                             " build time is " + LibraryBuildDate() + " , " + LibraryBuildTime();
    const std::string version = std::string("} build at version: ") + LibraryVersionText();
    int initLines = 0;
    int versionLines = 0;
    for (const std::string& line : qeltest::ReadCrLfLines(Path("logs/qel_util.log"))) {
        if (line.find("{commonutil::CommonUtilManager::InitCommonUtil[") == std::string::npos) {
            continue;
        }
        EXPECT_EQ(line.find(logDir), std::string::npos) << line;
        EXPECT_EQ(line.find(dbDir), std::string::npos) << line;
        // Counting matches instead of stopping at the first one also catches a line that is logged
        // twice.
        initLines += EndsWith(line, init) ? 1 : 0;
        versionLines += EndsWith(line, version) ? 1 : 0;
    }
    EXPECT_EQ(initLines, 1);
    EXPECT_EQ(versionLines, 1);
    EXPECT_STRNE(LibraryVersionText(), "");
    EXPECT_EQ(std::strlen(LibraryBuildDate()), 11u);  // "Jun  6 2020"
    EXPECT_EQ(std::strlen(LibraryBuildTime()), 8u);   // "14:27:33"
}

TEST_F(CommonUtilTest, TrackingFailureIsLoggedAndTheResultStaysTheDatabases) {
    // Makes the recorded tracking call answer 7. The number must show up in the log while the
    // result stays 0, and ping and database must still work afterwards.
    kiv::TestSetCallResult("InitUnifiedTrack", 7);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 0);
    EXPECT_EQ(CountLogLines("} UTManager init unified track err:7"), 1);
    EXPECT_EQ(kiv::TestRecordedCalls("kiv_ping_init").size(), 1u);
    EXPECT_EQ(CommonUtilManager::getInst()->GetDeviceGuid().size(), 64u);
}

TEST_F(CommonUtilTest, DatabaseFailureIsTheResultAndPingIsStillStarted) {
    // A directory where the database file belongs: it neither opens nor can
    // be deleted.
    qeltest::MakeDir(Path("db/sdkcache.db"));
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 1);
    EXPECT_EQ(CountLogLines("} InitDB err, ret = 1"), 1);
    EXPECT_EQ(kiv::TestRecordedCalls("kiv_ping_init").size(), 1u);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 2) << "a failed bootstrap is not retried";
}

TEST_F(CommonUtilTest, DeviceGuidIsDrawnOnceStoredAndKept) {
    ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 0);
    const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
    ASSERT_EQ(guid.size(), 64u);
    EXPECT_TRUE(AllFromAlphabet(guid)) << guid;
    // Checked against literal characters as well, because AllFromAlphabet would follow any change
    // to the alphabet constant.
    EXPECT_EQ(guid.find_first_of("uvwxyz"), std::string::npos) << guid;
    EXPECT_EQ(kDeviceGuidAlphabetSize, 56u);
    EXPECT_EQ(CommonUtilManager::getInst()->GetDeviceGuid(), guid);

    QelConfigCache row;
    int count = 1;
    EXPECT_EQ(CommonUtilPrivateManager::getInst().QueryConfigCacheByKey("KEY_DEVICE_GUID", &row, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(row.value, guid);
    // One add for two requests: the second was answered without storing anything again.
    EXPECT_EQ(CountLogLines("} AddConfigCacheIfAbsent, addCount = 1"), 1);
}

TEST_F(CommonUtilTest, DeviceGuidComesBackFromTheDatabaseInTheNextProcess) {
    // Each child is a fresh process of the library on the same directories.
    auto run = [this](const std::string& out) {
        // The returned number becomes the child's status: 1 for a failed initialisation, 2 for an
        // identifier of the wrong length or a file that could not be written.
        return qeltest::InChildProcess([this, out] {
            if (CommonUtil::getInst().InitCommonUtil(param, nullptr) != 0) {
                return 1;
            }
            const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
            return guid.size() == 64 && qeltest::WriteFile(out, guid) ? 0 : 2;
        });
    };
    ASSERT_EQ(run(Path("first")), 0);
    ASSERT_EQ(run(Path("second")), 0);
    // Each child writes its file only for a 64-character identifier, so this cannot pass by
    // comparing two empty files.
    EXPECT_EQ(qeltest::ReadFile(Path("first")), qeltest::ReadFile(Path("second")));
}

TEST_F(CommonUtilTest, WithoutDatabaseNoGuidIsHandedOutAndEachCallDrawsAgain) {
    // No initialisation has run, so there is nowhere to store an identifier. The two requests must
    // log two errors, which shows that the failure is not remembered as an answer.
    EXPECT_EQ(AskGuid(), kNoGuid);
    EXPECT_EQ(CommonUtilManager::getInst()->GetDeviceGuid(), "");
    EXPECT_EQ(CountLogLines("} gen device guid error"), 2);
}

TEST_F(CommonUtilTest, ManyThreadsAskingAtOnceShareOneStoredGuid) {
    ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 0);
    constexpr int kThreads = 16;
    ThreadExecQueue* exec = ThreadExecQueue::getInst();
    // The worker is held until every caller has missed the cached text and
    // queued its lookup, so all of them really ask at the same moment.
    std::promise<void> held;
    std::promise<void> release;
    // A shared future can be copied into the task, so the worker waits on its own copy.
    std::shared_future<void> released = release.get_future().share();
    exec->Post([&held, released] {
        held.set_value();
        released.wait();
    });
    // Returns once the worker is inside the blocking task. From then on the pending tasks are just
    // those the callers add.
    held.get_future().wait();

    std::vector<std::string> guids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&guids, i] {
            // The buffer starts zeroed and the result is built from the returned length, so a
            // wrong length shows up as a text of the wrong size.
            char buffer[65] = {0};
            int length = sizeof buffer;
            CommonUtil::getInst().GetDeviceGuid(buffer, length);
            guids[i] = std::string(buffer, static_cast<std::size_t>(length));
        });
    }
    // The outcome is kept and asserted only after the release and the joins. Leaving the test here
    // would destroy joinable threads, which ends the process, and would leave the worker blocked.
    const bool allQueued = qeltest::WaitUntil([exec] { return exec->PendingTasks() == kThreads; });
    release.set_value();
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_TRUE(allQueued);

    ASSERT_EQ(guids[0].size(), 64u);
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(guids[i], guids[0]) << i;
    }
    QelConfigCache rows[4];
    // Room for 4 rows, so a second stored identifier would show up as a count above 1.
    int count = 4;
    EXPECT_EQ(CommonUtilPrivateManager::getInst().QueryConfigCacheByAll(rows, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rows[0].value, guids[0]);
    EXPECT_EQ(CountLogLines("} AddConfigCacheIfAbsent, addCount = 1"), 1);
}

TEST_F(CommonUtilTest, TwoProcessesAskingFirstAtOnceBothGetTheStoredGuid) {
    // An earlier start made the database; each round removes the identifier
    // again, so both processes miss it, draw and store at the same moment.
    for (int round = 0; round < 5; ++round) {
        // Done in a child so that the test process itself stays uninitialised; every asker it
        // forks then starts with a fresh library.
        ASSERT_EQ(qeltest::InChildProcess([this] {
                      return CommonUtil::getInst().InitCommonUtil(param, nullptr) == 0 &&
                                     CommonUtilPrivateManager::getInst().DeleteConfigCacheByKey(kDeviceGuidKey) == 0
                                 ? 0
                                 : 1;
                  }),
                  0);
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        // One after the other up to their initialisation, which is not what
        // is raced here; then both are let go with one write.
        const GuidAsker first = StartGuidAsker(param, ready[1], go[0], go[1]);
        // Waits until the first asker has finished initialising before the second one is forked.
        const bool firstReady = ReadByte(ready[0]);
        const GuidAsker second = StartGuidAsker(param, ready[1], go[0], go[1]);
        const bool secondReady = ReadByte(ready[0]);
        // One byte for each asker: ReadByte takes a single byte, so neither can consume the
        // other's signal.
        EXPECT_EQ(write(go[1], "gg", 2), 2);
        // Closed before the askers are collected, so one that found no byte sees the end of the
        // pipe and exits instead of blocking FinishGuidAsker.
        close(go[1]);
        const std::string firstGuid = FinishGuidAsker(first);
        const std::string secondGuid = FinishGuidAsker(second);
        close(go[0]);
        close(ready[0]);
        close(ready[1]);
        // Asserted after both children are collected and the pipes are closed, so a failed round
        // leaves neither behind.
        ASSERT_TRUE(firstReady && secondReady) << round;

        ASSERT_EQ(qeltest::InChildProcess([this] {
                      if (CommonUtil::getInst().InitCommonUtil(param, nullptr) != 0) {
                          return 1;
                      }
                      QelConfigCache rows[4];
                      int count = 4;
                      (void)CommonUtilPrivateManager::getInst().QueryConfigCacheByAll(rows, &count);
                      // The query result is ignored because the count decides: both zero rows and
                      // a duplicate give status 2.
                      return count == 1 && qeltest::WriteFile(Path("stored"), rows[0].value) ? 0 : 2;
                  }),
                  0)
            << "exactly one identifier is stored, round " << round;
        const std::string stored = qeltest::ReadFile(Path("stored"));
        ASSERT_EQ(stored.size(), 64u) << round;
        EXPECT_EQ(firstGuid, stored) << round;
        EXPECT_EQ(secondGuid, stored) << round;
    }
}

TEST_F(CommonUtilTest, ProcessEndingWhileGuidJobsRunTouchesNothingFreed) {
    // Without a database every call draws on the worker again, so the
    // worker is busy with the alphabet and the manager while the process
    // exits and its static objects are destroyed.
    for (int round = 0; round < 20; ++round) {
        const int status = qeltest::InChildProcess([] {
            struct Progress {
                std::mutex lock;
                std::condition_variable changed;
                int calls = 0;
            };
            // Never destroyed: the callers go on after exit begins.
            Progress* const progress = new Progress;
            for (int i = 0; i < 4; ++i) {
                // Detached so that the threads are still asking when exit begins; a joinable
                // thread object would end the process when destroyed.
                std::thread([progress] {
                    for (;;) {
                        (void)CommonUtilManager::getInst()->GetDeviceGuid();
                        // Taken after the request and released at the end of each turn, so the
                        // callers do not wait for each other while asking.
                        std::lock_guard<std::mutex> guard(progress->lock);
                        ++progress->calls;
                        progress->changed.notify_all();
                    }
                }).detach();
            }
            std::unique_lock<std::mutex> guard(progress->lock);
            // Eight calls in total show that the work is under way before the exit starts. If they
            // do not come within 10 seconds, the child ends with 5, so an idle run is not taken
            // for a pass.
            const bool busy = progress->changed.wait_for(guard, std::chrono::seconds(10),
                                                         [progress] { return progress->calls >= 8; });
            // Unlocked before exiting, or the callers would block on the mutex and no longer keep
            // the worker busy during the shutdown.
            guard.unlock();
            // std::exit, unlike _exit, destroys static objects, and that is the moment under test.
            // The return after it only completes the lambda.
            std::exit(busy ? 0 : 5);
            return 6;
        });
        ASSERT_EQ(status, 0) << "round " << round;
    }
}

TEST_F(CommonUtilTest, WithoutAWorkerEveryCallAnswersAsAFailureAndALaterCallWorks) {
    // Thread starts fail from here until the call with two zeros below, so the queue has no worker
    // to run anything.
    QMOS_TestFailThreadStarts(0, 1000);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 1);
    EXPECT_EQ(AskGuid(), kNoGuid);
    // This call still answers 0, unlike the initialisation and the cache calls around it.
    EXPECT_EQ(CommonUtil::getInst().UTConfigPublicParam(tagQelUtilPublicParam{}), 0);

    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
    QelConfigCache row;
    row.key = "k";
    row.value = "v";
    EXPECT_EQ(cache.SingleAddConfigCache(row), 10001);
    EXPECT_EQ(cache.BatchAddConfigCache(&row, 1), 10001);
    EXPECT_EQ(cache.DeleteConfigCacheByKey("k"), 10001);
    EXPECT_EQ(cache.DeleteConfigCacheByAll(), 10001);
    // Set to 1 before each query, so the 0 afterwards is known to come from the call.
    int count = 1;
    EXPECT_EQ(cache.QueryConfigCacheByKey("k", &row, &count), 10001);
    EXPECT_EQ(count, 0);
    count = 1;
    EXPECT_EQ(cache.QueryConfigCacheByAll(&row, &count), 10001);
    EXPECT_EQ(count, 0);
    tagQelPingParam target{};
    EXPECT_EQ(cache.StartPingAddr(&target, 1, 3, nullptr), 1);
    EXPECT_TRUE(kiv::TestRecordedCalls("InitUnifiedTrack").empty()) << "no initialisation ran";
    EXPECT_GE(CountLogLines("} start executor worker failed"), 1);

    // Nothing was used up: once a thread can start, the library starts.
    QMOS_TestFailThreadStarts(0, 0);
    // A 0 here, and not 2, shows that the failed attempt did not count as the one initialisation.
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 0);
    EXPECT_EQ(CommonUtilManager::getInst()->GetDeviceGuid().size(), 64u);
    EXPECT_EQ(cache.SingleAddConfigCache(row), 0);
}

TEST_F(CommonUtilTest, ProcessWithoutRoomForAThreadGetsFailuresNotExceptions) {
    // A real refusal of the system: an unprivileged process whose user may
    // run no further thread.
    const int status = qeltest::InChildProcess([this] {
        const rlimit one{1, 1};
        // The group is changed first, since a process that has given up its user rights may not
        // change it any more. The limit does not hold back a privileged user, so the user has to
        // change as well. None of this can be undone, hence the child.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) {
            return 10;
        }
        // Catches everything, so that an exception from a refused thread start becomes status 20
        // instead of ending the child without a clear answer.
        try {
            QelConfigCache rows[1];
            int count = 1;
            const bool failed = CommonUtil::getInst().InitCommonUtil(param, nullptr) == 1 && AskGuid() == kNoGuid &&
                                CommonUtilPrivateManager::getInst().QueryConfigCacheByAll(rows, &count) == 10001 &&
                                count == 0;
            return failed ? 0 : 1;
        } catch (...) {
            return 20;
        }
    });
    EXPECT_EQ(status, 0) << "10: setup failed; 1: wrong answers; 20: an exception left the library";
}

TEST_F(CommonUtilTest, GuidBufferSizes) {
    ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(param, nullptr), 0);
    const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
    ASSERT_EQ(guid.size(), 64u);

    int untouched = 77;
    // A null buffer is the one case here that leaves the length as it was; the cases below all set
    // it to 64.
    CommonUtil::getInst().GetDeviceGuid(nullptr, untouched);
    EXPECT_EQ(untouched, 77) << "a null buffer changes nothing";

    struct Case {
        int length;
        std::string expected;  // the buffer's text afterwards
    };
    // What an untouched buffer reads as: four letters up to the NUL placed at index 4. A buffer
    // the call has emptied reads as "" instead.
    const std::string unwritten(4, 'x');
    // The identifier needs 65 bytes with its NUL. At 65 it is written; at 64 it falls one byte
    // short and only a NUL is stored; at 0 or below not even that byte may be written.
    const std::vector<Case> cases = {
        {65, guid}, {200, guid}, {64, ""}, {10, ""}, {1, ""}, {0, unwritten}, {-1, unwritten}, {-1000, unwritten},
    };
    for (const Case& c : cases) {
        // 200 bytes cover the largest length in the table, so no case claims more room than there
        // is.
        char buffer[200];
        std::memset(buffer, 'x', sizeof buffer);
        buffer[4] = '\0';
        int length = c.length;
        CommonUtil::getInst().GetDeviceGuid(buffer, length);
        // The length is 64 even when the text did not fit, so it gives the size of the identifier
        // without its NUL and not the number of characters written.
        EXPECT_EQ(length, 64) << "size " << c.length;
        EXPECT_EQ(std::string(buffer), c.expected) << "size " << c.length;
    }
}

TEST_F(CommonUtilTest, SetLogPathMovesTheLogAndReturnsZero) {
    qeltest::MakeDir(Path("moved"));
    // UTUploadData is called before and after the move because it logs a recognisable line each
    // time. Finding one line in each file shows that the second call wrote only to the new place
    // and that the earlier line stayed where it was.
    EXPECT_EQ(CommonUtil::getInst().UTUploadData(), 0);
    EXPECT_EQ(CommonUtil::getInst().SetLogPath(Path("moved")), 0);
    EXPECT_EQ(CommonUtil::getInst().UTUploadData(), 0);
    int moved = 0;
    for (const std::string& line : qeltest::ReadCrLfLines(Path("moved/qel_util.log"))) {
        moved += line.find("} [UT] end or leave conf, upload") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(CountLogLines("} [UT] end or leave conf, upload"), 1);
}

}  // namespace
}  // namespace commonutil
