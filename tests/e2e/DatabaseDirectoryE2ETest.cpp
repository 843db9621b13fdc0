// What a host meets in its database directory besides the library's own
// files: something that is not a regular file under one of the database's
// names, a damaged page in the database, a directory whose path is too
// long. Each start is a forked child, so that every case is a fresh
// process; a child that would block for ever fails its case instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "E2EHost.h"
#include "support/Unprivileged.h"

namespace e2e {
namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr unsigned int kDeadlineSeconds = 20;

int InitIn(const std::string& logDir, const std::string& dbDir) {
    return CommonUtil::getInst().InitCommonUtil(MakeInitParam(logDir, dbDir), nullptr);
}

int Count(const std::vector<std::string>& texts, const std::string& part) {
    int count = 0;
    for (const std::string& text : texts) {
        count += text.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

class DatabaseDirectoryE2ETest : public E2ETest {};

// Nothing at a database name that is not a regular file is opened,
// followed, changed or deleted: the start says why and answers 1 at once.
TEST_F(DatabaseDirectoryE2ETest, NotARegularFileAtADatabaseNameFailsTheStartAndIsLeftAlone) {
    const std::string target = Path("outside.db");
    ASSERT_TRUE(qeltest::WriteFile(target, "bytes of a file outside the directory"));
    ASSERT_EQ(chmod(target.c_str(), 0400), 0);
    const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const std::string& path)> make;
        const char* error;  // a part of the error line that says why
        bool inLogDir = false;
    };
    const Case cases[] = {
        {"fifo-record", kKeyRecordFile, fifo, "open key record failed, err = 22"},
        {"fifo-db", kDbFile, fifo, "is not a regular file, it is left untouched"},
        {"fifo-lock", "sdkcache.lock", fifo, "failed, err = 22"},
        {"link-db", kDbFile, [&](const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         "is not a regular file, it is left untouched"},
        {"dangling-link-db", kDbFile,
         [&](const std::string& path) { ASSERT_EQ(symlink(Path("created.db").c_str(), path.c_str()), 0); },
         "is not a regular file, it is left untouched"},
        // The key service's own files: its stores and its log.
        {"fifo-store", "rksStore.dat", fifo, "start rks failed, ret = 3"},
        {"fifo-backup", "rksStore_bak.dat", fifo, "start rks failed, ret = 3"},
        {"link-store", "rksStore.dat",
         [&](const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         "start rks failed, ret = 3"},
        {"fifo-rks-log", "rks_cache.log", fifo, "start rks failed, ret = 6", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logDir = Path(std::string("logs-") + c.name);
        const std::string dbDir = Path(std::string("db-") + c.name);
        qeltest::MakeDir(logDir);
        qeltest::MakeDir(dbDir);
        const std::string path = (c.inLogDir ? logDir : dbDir) + "/" + c.file;
        c.make(path);
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        EXPECT_EQ(qeltest::InChildProcess([&] {
                      qeltest::DieAfter(kDeadlineSeconds);
                      return InitIn(logDir, dbDir);
                  }),
                  kFailed);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        const std::vector<std::string> texts = LogTexts(logDir + "/" + kMainLog);
        EXPECT_EQ(Count(texts, c.error), 1) << testing::PrintToString(texts);
        EXPECT_EQ(Count(texts, " delete sdkcache.db success"), 0);
    }
    EXPECT_EQ(qeltest::ReadFile(target), "bytes of a file outside the directory");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_FALSE(qeltest::FileExists(Path("created.db")));
}

// One changed byte on a later page, far from the schema that a bare open
// reads: the next start finds the damage, recreates the file, and the cache
// works again.
TEST_F(DatabaseDirectoryE2ETest, ByteChangedOnALaterPageGivesANewCacheThatWorks) {
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  if (Init() != kOk) {
                      return 10;
                  }
                  std::vector<QelConfigCache> rows;
                  for (int i = 0; i < 2000; ++i) {
                      rows.push_back(MakeRow("row-" + std::to_string(i), "value of row " + std::to_string(i)));
                  }
                  return CommonUtilPrivateManager::getInst().BatchAddConfigCache(rows.data(), 2000);
              }),
              kOk);
    std::string bytes = qeltest::ReadFile(DbFile(kDbFile));
    ASSERT_GT(bytes.size(), 64u * 1024);
    bytes[bytes.size() / 2 + 100] ^= 0x01;
    ASSERT_TRUE(qeltest::WriteFile(DbFile(kDbFile), bytes));

    ASSERT_EQ(Init(), kOk);
    const std::vector<std::string> texts = MainLogTexts();
    EXPECT_TRUE(ContainsInOrder(texts, {"cachedb is exist", "cachedb can not open", " delete sdkcache.db success",
                                        "cachedb is not exist", "start create tables"}))
        << testing::PrintToString(texts);
    const QueryResult empty = QueryAll(5);
    EXPECT_EQ(empty.result, kFailed);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(CommonUtilPrivateManager::getInst().SingleAddConfigCache(MakeRow("after", "damage")), kOk);
    const QueryResult after = QueryByKey("after");
    ASSERT_EQ(after.count, 1);
    EXPECT_EQ(after.rows[0].value, "damage");
    char guid[65] = {};
    int length = sizeof guid;
    CommonUtil::getInst().GetDeviceGuid(guid, length);
    EXPECT_EQ(length, 64);
}

// A database directory whose paths do not fit the key service's buffers:
// the start fails, and nothing is written outside the directory, neither in
// the working directory nor beside it.
TEST_F(DatabaseDirectoryE2ETest, TooLongDatabaseDirectoryWritesNothingOutsideIt) {
    const std::string dbDir = Path("long/" + std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                                   std::string(60, 'c'));
    ASSERT_GT(dbDir.size(), 255u);
    qeltest::MakeDir(dbDir);
    const std::string work = Path("work");
    qeltest::MakeDir(work);
    const std::vector<std::string> before = qeltest::ListDir(Dir());

    EXPECT_EQ(qeltest::InChildProcess([&] { return chdir(work.c_str()) == 0 ? InitIn(LogDir(), dbDir) : 97; }),
              kFailed);
    EXPECT_EQ(qeltest::ListDir(work), std::vector<std::string>{});
    EXPECT_EQ(qeltest::ListDir(Dir()), before);
    EXPECT_EQ(qeltest::ListDir(Path("long")), std::vector<std::string>{std::string(100, 'a')});
}

}  // namespace
}  // namespace e2e
