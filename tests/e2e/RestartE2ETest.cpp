// What a later process of the host finds on disk: the rows and the device
// identifier of an earlier one, and a fresh empty cache when the key record
// was lost or the database file was damaged in between. Every earlier
// process is a forked child that runs before this process touches the
// library; the test process itself is the last start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "E2EHost.h"

namespace e2e {
namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr char kGuidAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrst";
constexpr int kRows = 20;

std::vector<QelConfigCache> EarlierRows() {
    std::vector<QelConfigCache> rows;
    for (int i = 0; i < kRows; ++i) {
        rows.push_back(MakeRow("earlier-" + std::to_string(i), "value of row " + std::to_string(i)));
    }
    return rows;
}

std::string DeviceGuid(int* lengthOut) {
    char buffer[65];
    std::memset(buffer, 'x', sizeof buffer);
    int length = sizeof buffer;
    CommonUtil::getInst().GetDeviceGuid(buffer, length);
    *lengthOut = length;
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

class RestartE2ETest : public E2ETest {
protected:
    // A complete earlier run of the host: initialises, stores the rows and
    // writes its device identifier to `guidFile`. Its exit code names the
    // step that failed.
    int RunEarlierProcess(const std::string& guidFile = "") {
        return qeltest::InChildProcess([&] {
            if (Init() != kOk) {
                return 10;
            }
            const std::vector<QelConfigCache> rows = EarlierRows();
            if (CommonUtilPrivateManager::getInst().BatchAddConfigCache(rows.data(), kRows) != kOk) {
                return 11;
            }
            if (!guidFile.empty()) {
                int length = 0;
                const std::string guid = DeviceGuid(&length);
                if (length != 64 || !qeltest::WriteFile(guidFile, guid)) {
                    return 12;
                }
            }
            return 0;
        });
    }

    // The log texts written from here on.
    std::vector<std::string> TextsSince(std::size_t before) const {
        std::vector<std::string> texts = MainLogTexts();
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(before, texts.size())));
        return texts;
    }

    static int Count(const std::vector<std::string>& texts, const std::string& text) {
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    void ExpectEmptyCacheThatWorks() {
        const QueryResult all = QueryAll(kRows + 5);
        EXPECT_EQ(all.result, kFailed);
        EXPECT_EQ(all.count, 0);
        ASSERT_EQ(CommonUtilPrivateManager::getInst().SingleAddConfigCache(MakeRow("after", "restart")), kOk);
        const QueryResult after = QueryAll(kRows + 5);
        ASSERT_EQ(after.count, 1);
        EXPECT_EQ(after.rows[0].key, "after");
        EXPECT_EQ(after.rows[0].value, "restart");
    }
};

TEST_F(RestartE2ETest, LaterProcessFindsEveryRowAndTheSameDeviceGuid) {
    const std::string guidFile = Path("guid.txt");
    ASSERT_EQ(RunEarlierProcess(guidFile), 0);
    const std::string earlierGuid = qeltest::ReadFile(guidFile);
    ASSERT_EQ(earlierGuid.size(), 64u);
    EXPECT_EQ(earlierGuid.find_first_not_of(kGuidAlphabet), std::string::npos) << earlierGuid;

    const std::size_t before = MainLogTexts().size();
    ASSERT_EQ(Init(), kOk);
    const std::vector<std::string> texts = TextsSince(before);
    EXPECT_TRUE(ContainsInOrder(texts, {"start init cachedb!", "cachedb is exist", " start init cachedb",
                                        "cachedb is exist", "cachedb can open", "start create tables"}))
        << testing::PrintToString(texts);
    EXPECT_EQ(Count(texts, " delete sdkcache.db success") + Count(texts, " delete sdkcache.db fail"), 0);

    std::map<std::string, std::string> stored;
    const QueryResult all = QueryAll(kRows + 5);
    ASSERT_EQ(all.result, kOk);
    for (const QelConfigCache& row : all.rows) {
        stored[row.key] = row.value;
    }
    for (const QelConfigCache& row : EarlierRows()) {
        EXPECT_EQ(stored[row.key], row.value) << row.key;
    }
    // The earlier rows and the identifier's own row, nothing else.
    EXPECT_EQ(all.count, kRows + 1);

    int length = 0;
    EXPECT_EQ(DeviceGuid(&length), earlierGuid);
    EXPECT_EQ(length, 64);
}

TEST_F(RestartE2ETest, FirstDeviceGuidUsesOnlyTheAlphabet) {
    ASSERT_EQ(Init(), kOk);
    int length = 0;
    const std::string guid = DeviceGuid(&length);
    EXPECT_EQ(length, 64);
    ASSERT_EQ(guid.size(), 64u);
    EXPECT_EQ(guid.find_first_not_of(kGuidAlphabet), std::string::npos) << guid;
    EXPECT_EQ(guid.find_first_of("uvwxyz"), std::string::npos) << guid;
    // Asked again, the same identifier, and it is the one stored.
    EXPECT_EQ(DeviceGuid(&length), guid);
    const QueryResult stored = QueryByKey("KEY_DEVICE_GUID");
    ASSERT_EQ(stored.count, 1);
    EXPECT_EQ(stored.rows[0].value, guid);
}

TEST_F(RestartE2ETest, LostKeyRecordGivesANewEmptyCache) {
    ASSERT_EQ(RunEarlierProcess(), 0);
    ASSERT_EQ(std::remove(DbFile(kKeyRecordFile).c_str()), 0);

    const std::size_t before = MainLogTexts().size();
    ASSERT_EQ(Init(), kOk);
    const std::vector<std::string> texts = TextsSince(before);
    EXPECT_TRUE(ContainsInOrder(texts, {"start init cachedb!", "cachedb is exist", "cachedb can not open",
                                        " delete sdkcache.db success", " start init cachedb",
                                        "cachedb is not exist", "start create tables"}))
        << testing::PrintToString(texts);
    EXPECT_TRUE(qeltest::FileExists(DbFile(kKeyRecordFile)));
    ExpectEmptyCacheThatWorks();
}

TEST_F(RestartE2ETest, DamagedDatabaseIsRecreated) {
    ASSERT_EQ(RunEarlierProcess(), 0);
    ASSERT_TRUE(qeltest::WriteFile(DbFile(kDbFile), std::string(4096, '\x5a') + "garbage, not a database"));

    const std::size_t before = MainLogTexts().size();
    ASSERT_EQ(Init(), kOk);
    const std::vector<std::string> texts = TextsSince(before);
    EXPECT_TRUE(ContainsInOrder(texts, {"cachedb can not open", " delete sdkcache.db success", "start create tables"}))
        << testing::PrintToString(texts);
    ExpectEmptyCacheThatWorks();
}

}  // namespace
}  // namespace e2e
