// Initialisation through the shared library as a host sees it: the one
// initialisation per process, what the first start writes to the log and
// the disk, a database directory that cannot be used, and the tracking
// calls before and after initialisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "E2EHost.h"

namespace e2e {
namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

class InitE2ETest : public E2ETest {};

TEST_F(InitE2ETest, FirstStartBootstrapsTheCacheAndLaterCallsAreRefused) {
    EXPECT_EQ(Init(), kOk);

    const std::vector<std::string> texts = MainLogTexts();
    EXPECT_TRUE(ContainsInOrder(texts, {"start init cachedb!", " ******* KDTData Log Start !! *******",
                                        "cachedb is not exist", " delete sdkcache.db fail", " start init cachedb",
                                        "cachedb is not exist", "start create tables"}))
        << "log:\n" << testing::PrintToString(texts);
    EXPECT_TRUE(qeltest::FileExists(DbFile(kDbFile)));
    EXPECT_TRUE(qeltest::FileExists(DbFile(kKeyRecordFile)));

    // Every later call is refused, and touches neither its directories nor
    // the ones already in use.
    const std::string otherLogs = Path("other-logs");
    const std::string otherDb = Path("other-db");
    qeltest::MakeDir(otherLogs);
    qeltest::MakeDir(otherDb);
    const std::size_t linesBefore = MainLogTexts().size();
    const commonutil::tagQelUtilInitParam other = MakeInitParam(otherLogs, otherDb);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(other, nullptr), kAlreadyInitialised);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(MakeInitParam(LogDir(), DbDir()), nullptr), kAlreadyInitialised);
    EXPECT_TRUE(qeltest::ListDir(otherLogs).empty());
    EXPECT_TRUE(qeltest::ListDir(otherDb).empty());
    EXPECT_EQ(MainLogTexts().size(), linesBefore);

    EXPECT_EQ(CommonUtilPrivateManager::getInst().SingleAddConfigCache(MakeRow("k", "v")), kOk);
}

TEST_F(InitE2ETest, InitLineMasksBothDirectories) {
    ASSERT_EQ(Init(), kOk);

    std::vector<std::string> initLines;
    for (const std::string& text : MainLogTexts()) {
        if (text.rfind("Init, logPath = ", 0) == 0) {
            initLines.push_back(text);
        }
    }
    ASSERT_EQ(initLines.size(), 1u);
    const std::string& line = initLines[0];
    EXPECT_NE(line.find(", logLevel = 2, logSize = 5120, fileCount = 2 , dbPath = "), std::string::npos) << line;
    EXPECT_NE(line.find("*"), std::string::npos) << line;
    // The temporary directory's unique name sits in the middle of both
    // paths, so no masked form may show it.
    const std::string uniqueName = Dir().substr(Dir().rfind('/') + 1);
    for (const std::string& clear : {LogDir(), DbDir(), uniqueName}) {
        EXPECT_EQ(line.find(clear), std::string::npos) << "\"" << clear << "\" in: " << line;
    }
}

// The key service's own log may not fit its 255 characters: it then runs
// without that log, and the cache works with its lines in the main log.
TEST_F(InitE2ETest, LogDirectoryOf300CharactersStillBringsUpTheCache) {
    std::string logDir = Path("l");
    while (logDir.size() < 300) {
        logDir += "/" + std::string(std::min<std::size_t>(99, 300 - logDir.size() - 1), 'l');
    }
    ASSERT_EQ(logDir.size(), 300u);
    std::filesystem::create_directories(logDir);
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(MakeInitParam(logDir, DbDir()), nullptr), kOk);

    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
    EXPECT_EQ(cache.SingleAddConfigCache(MakeRow("k", "v")), kOk);
    const QueryResult found = QueryByKey("k");
    ASSERT_EQ(found.result, kOk);
    ASSERT_EQ(found.count, 1);
    EXPECT_EQ(std::string(found.rows[0].value), "v");
    // The main log lands where the log library puts a directory it cannot
    // use (the fallback file), or in the directory itself.
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Dir())) {
        const std::string name = entry.path().filename().string();
        if (name == kMainLog || name == "MyLog.log") {
            const std::vector<std::string> more = LogTexts(entry.path().string());
            texts.insert(texts.end(), more.begin(), more.end());
        }
    }
    EXPECT_TRUE(ContainsInOrder(texts, {"rks_cache.log path too long, the key service runs without its log file",
                                        "start init cachedb!", "start create tables"}))
        << "log:\n" << testing::PrintToString(texts);
    EXPECT_FALSE(qeltest::FileExists(logDir + "/rks_cache.log"));
    EXPECT_FALSE(qeltest::FileExists(Path("rks_cache.log")));
}

// A regular file where the database directory should be: the bootstrap
// names it in an error line, touches nothing, and the cache stays closed.
TEST_F(InitE2ETest, UnusableDatabaseDirectoryLeavesTheCacheUninitialised) {
    const std::string dbPath = Path("db-file");
    ASSERT_TRUE(qeltest::WriteFile(dbPath, "not a directory"));
    EXPECT_EQ(CommonUtil::getInst().InitCommonUtil(MakeInitParam(LogDir(), dbPath), nullptr), kFailed);

    const std::vector<std::string> texts = MainLogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "database directory is not a directory, nothing in it is used"),
              1);
    EXPECT_EQ(qeltest::ReadFile(dbPath), "not a directory");

    CommonUtilPrivateManager& cache = CommonUtilPrivateManager::getInst();
    const QelConfigCache row = MakeRow("k", "v");
    EXPECT_EQ(cache.SingleAddConfigCache(row), kNotInitialised);
    EXPECT_EQ(cache.BatchAddConfigCache(&row, 1), kNotInitialised);
    EXPECT_EQ(cache.DeleteConfigCacheByKey("k"), kNotInitialised);
    EXPECT_EQ(cache.DeleteConfigCacheByAll(), kNotInitialised);
    const QueryResult byKey = QueryByKey("k");
    EXPECT_EQ(byKey.result, kNotInitialised);
    EXPECT_EQ(byKey.count, 0);
    const QueryResult all = QueryAll(4);
    EXPECT_EQ(all.result, kNotInitialised);
    EXPECT_EQ(all.count, 0);

    char guid[65] = {};
    int length = sizeof guid;
    CommonUtil::getInst().GetDeviceGuid(guid, length);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(guid, "");

    // The one initialisation is used up.
    EXPECT_EQ(Init(), kAlreadyInitialised);
    EXPECT_EQ(cache.SingleAddConfigCache(row), kNotInitialised);
}

// The tracking calls answer on the caller's thread from the platform's
// tracking library, whose stand-in succeeds; only the index check of the
// event calls refuses.
void ExpectTrackingResults() {
    CommonUtil& ut = CommonUtil::getInst();
    commonutil::tagQelUtilSpecialParam special;
    std::memset(&special, 0, sizeof special);
    std::strcpy(special.eventId, "event-7");
    std::strcpy(special.arg1, "argument");

    struct Case {
        const char* index;
        int length;
        int expected;
    };
    const Case cases[] = {
        {nullptr, 5, kTrackBadIndex}, {"idx", 0, kTrackBadIndex}, {"idx", -1, kTrackBadIndex},
        {nullptr, 0, kTrackBadIndex}, {"idx", 3, kOk},           {"a-longer-index", 1, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.index != nullptr ? c.index : "(null)") + " / " + std::to_string(c.length));
        EXPECT_EQ(ut.UTStartEvent(c.index, c.length), c.expected);
        EXPECT_EQ(ut.UTFinishEvent(c.index, c.length, special), c.expected);
    }

    commonutil::tagQelUtilPublicParam pub;
    std::memset(&pub, 0, sizeof pub);
    std::strcpy(pub.version, "1.2.3");
    std::strcpy(pub.deviceId, "host-device");
    std::strcpy(pub.osName, "Linux");
    EXPECT_EQ(ut.UTConfigPublicParam(pub), kOk);

    commonutil::tagQelUtilPublicSdkParam sdk;
    std::memset(&sdk, 0, sizeof sdk);
    std::strcpy(sdk.uuid, "uuid-1");
    std::strcpy(sdk.account, "account-1");
    EXPECT_EQ(CommonUtilPrivateManager::getInst().ConfigPublicSdkParam(sdk), kOk);
}

TEST_F(InitE2ETest, TrackingCallsBeforeInitialisation) {
    ExpectTrackingResults();
    EXPECT_EQ(Init(), kOk);
}

TEST_F(InitE2ETest, TrackingCallsAfterInitialisation) {
    ASSERT_EQ(Init(), kOk);
    ExpectTrackingResults();
}

}  // namespace
}  // namespace e2e
