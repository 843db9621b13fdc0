// A cache on a device that fails a read now and then, as a host meets it:
// one read error while a start checks the database, or while a query reads
// it, is not damage. The start answers 1 and deletes nothing, the query
// answers 1, and a later clean start finds every row and the same device
// identifier. The faults come from an SQLite VFS in the faulty process;
// every start is a forked child.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "E2EHost.h"
#include "support/ReadFaults.h"

namespace e2e {
namespace {

using commonutil::CommonUtil;
using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

constexpr int kRows = 3000;

std::string RowKey(int i) { return "row-" + std::to_string(i); }
std::string RowValue(int i) { return "the value of row " + std::to_string(i) + " with a little more text"; }

std::string DeviceGuid() {
    char buffer[65] = {};
    int length = sizeof buffer;
    CommonUtil::getInst().GetDeviceGuid(buffer, length);
    return length == 64 ? std::string(buffer, 64) : std::string();
}

// 0 when the query gives every stored row in order, and the identifier's.
int ExpectEveryRow() {
    const QueryResult all = QueryAll(kRows + 2);
    if (all.result != kOk || all.count != kRows + 1) {
        return 1;
    }
    for (int i = 0; i < kRows; ++i) {
        const QelConfigCache& row = all.rows[static_cast<std::size_t>(i)];
        if (row.key != RowKey(i) || row.value != RowValue(i)) {
            return 2;
        }
    }
    return 0;
}

class ReadErrorE2ETest : public E2ETest {
protected:
    // An earlier run of the host: stores the rows and notes its device
    // identifier.
    void SetUp() override {
        E2ETest::SetUp();
        ASSERT_EQ(qeltest::InChildProcess([&] {
                      std::vector<QelConfigCache> rows;
                      for (int i = 0; i < kRows; ++i) {
                          rows.push_back(MakeRow(RowKey(i), RowValue(i)));
                      }
                      if (Init() != kOk ||
                          CommonUtilPrivateManager::getInst().BatchAddConfigCache(rows.data(), kRows) != kOk) {
                          return 1;
                      }
                      const std::string guid = DeviceGuid();
                      return !guid.empty() && qeltest::WriteFile(Path("guid"), guid) ? 0 : 2;
                  }),
                  0);
        guid_ = qeltest::ReadFile(Path("guid"));
        struct stat st {};
        ASSERT_EQ(stat(DbFile(kDbFile).c_str(), &st), 0);
        dbSize_ = st.st_size;
    }

    // A clean start: every row and the same identifier.
    int CleanStart() const {
        return qeltest::InChildProcess([&] {
            if (Init() != kOk) {
                return 10;
            }
            return DeviceGuid() != guid_ ? 11 : ExpectEveryRow();
        });
    }

    int MainLogCount(const std::string& part) const {
        int count = 0;
        for (const std::string& text : MainLogTexts()) {
            count += text.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::string guid_;
    long long dbSize_ = 0;
};

// The open's first read; the read of the salt (where SQLCipher, when it
// fails, derives the key from a salt it did not read and refuses the file
// as not a database); a page in the middle (where the integrity check
// reports "unable to get the page"), once or on every read: the start
// answers 1 and the file stays as it was.
TEST_F(ReadErrorE2ETest, AReadErrorWhileAStartChecksTheDatabaseDeletesNothing) {
    struct Case {
        const char* name;
        long long fromOffset;
        int times;
        int skip;  // reads that succeed first
    };
    const Case cases[] = {
        {"the open's first read", 0, 1, 0},
        {"the read of the salt", 0, 1, 1},
        {"a middle page", dbSize_ / 2, 1, 0},
        {"a middle page, every read", dbSize_ / 2, 1000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = qeltest::ReadFile(DbFile(kDbFile));
        EXPECT_EQ(qeltest::InChildProcess([&] {
                      qeltest::InstallReadFaults();
                      qeltest::FailReads(std::string("/") + kDbFile, c.fromOffset, c.times, c.skip);
                      const int result = Init();
                      if (qeltest::FailedReads() == 0) {
                          return 20;
                      }
                      return result;
                  }),
                  kFailed);
        EXPECT_TRUE(qeltest::ReadFile(DbFile(kDbFile)) == bytes) << "sdkcache.db changed";
        EXPECT_EQ(MainLogCount(" delete sdkcache.db success"), 0);
        EXPECT_EQ(CleanStart(), 0);
    }
}

// A query that meets a read error part way answers 1; the rows it read
// before stay in the caller's array with their count. The next query reads
// them all.
TEST_F(ReadErrorE2ETest, AQueryThatMeetsAReadErrorAnswersFailure) {
    EXPECT_EQ(qeltest::InChildProcess([&] {
                  qeltest::InstallReadFaults();
                  if (Init() != kOk) {
                      return 10;
                  }
                  // The start has read only the schema on the connection
                  // that the queries use: the tenth read is well inside the
                  // table.
                  qeltest::FailReads(std::string("/") + kDbFile, 0, 1, 9);
                  const QueryResult part = QueryAll(kRows);
                  if (qeltest::FailedReads() != 1) {
                      return 11;
                  }
                  if (part.result != kFailed) {
                      return 12;
                  }
                  if (part.count <= 0 || part.count >= kRows) {
                      return 13;
                  }
                  for (int i = 0; i < part.count; ++i) {
                      if (part.rows[static_cast<std::size_t>(i)].key != RowKey(i)) {
                          return 14;
                      }
                  }
                  return ExpectEveryRow();
              }),
              0);
    // By key, the row's own page fails before the row is read.
    EXPECT_EQ(qeltest::InChildProcess([&] {
                  qeltest::InstallReadFaults();
                  if (Init() != kOk) {
                      return 10;
                  }
                  qeltest::FailReads(std::string("/") + kDbFile, 0, 1);
                  const QueryResult one = QueryByKey(RowKey(kRows / 2));
                  if (qeltest::FailedReads() != 1 || one.result != kFailed || one.count != 0) {
                      return 11;
                  }
                  const QueryResult again = QueryByKey(RowKey(kRows / 2));
                  return again.result == kOk && again.count == 1 && again.rows[0].value == RowValue(kRows / 2) ? 0
                                                                                                                : 12;
              }),
              0);
}

}  // namespace
}  // namespace e2e
