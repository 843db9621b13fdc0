// What the end-to-end suites share: a fixture that gives the library a log
// directory and a database directory inside the test's temporary directory,
// and small readers for the rows and the log lines a host can observe. Uses
// only the exported headers. One thread at a time per fixture, except
// where a suite says otherwise.
#pragma once

#include <string>
#include <vector>

#include "CommonUtil.h"
#include "CommonUtilPrivateManager.h"
#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"
#include "support/TestSupport.h"

namespace e2e {

// Result codes of the cache calls as a host sees them.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kAlreadyInitialised = 2;
constexpr int kInvalidArgument = 10000;
constexpr int kNotInitialised = 10001;
constexpr int kTrackBadIndex = 19;

constexpr char kDbFile[] = "sdkcache.db";
constexpr char kKeyRecordFile[] = "sdkcache_config.db";
constexpr char kMainLog[] = "qel_util.log";

// A zeroed initialisation record: info level, 5120 KB, 2 files.
commonutil::tagQelUtilInitParam MakeInitParam(const std::string& logDir, const std::string& dbDir);
commonutil::QelConfigCache MakeRow(const std::string& key, const std::string& value);

struct QueryResult {
    int result = -1;
    int count = -1;
    std::vector<commonutil::QelConfigCache> rows;  // the first `count` of out
};
QueryResult QueryAll(int capacity);
QueryResult QueryByKey(const std::string& key, int capacity = 1);

// The message texts of the log lines in `path`: what follows the "]} " that
// ends the function tag; lines without a tag are skipped.
std::vector<std::string> LogTexts(const std::string& path);
// Whether `expected` occurs in `texts` in this order, each an exact text,
// with anything between them.
bool ContainsInOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected);

class E2ETest : public qeltest::TempDirTest {
protected:
    void SetUp() override;

    std::string LogDir() const { return Path("logs"); }
    std::string DbDir() const { return Path("db"); }
    std::string DbFile(const char* name) const { return DbDir() + "/" + name; }

    // InitCommonUtil with the two directories, and no callback.
    int Init() const;
    std::vector<std::string> MainLogTexts() const { return LogTexts(LogDir() + "/" + kMainLog); }
};

}  // namespace e2e
