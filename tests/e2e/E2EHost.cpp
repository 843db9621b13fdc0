/*
 * Turns the library's count-and-buffer queries and its log lines into plain values that tests can
 * compare. Both queries pass a lambda to one helper, which owns the buffer and trims it to the
 * returned count. The fixture creates its directories in SetUp, and Init later hands those same
 * paths to the library.
 */
#include "E2EHost.h"

#include <utility>

#include "support/HostRecords.h"

namespace e2e {

using commonutil::CommonUtilPrivateManager;
using commonutil::QelConfigCache;

commonutil::tagQelUtilInitParam MakeInitParam(const std::string& logDir, const std::string& dbDir) {
    return qeltest::MakeInitParam(logDir, dbDir, 5120);
}

QelConfigCache MakeRow(const std::string& key, const std::string& value) {
    QelConfigCache row;
    row.key = key;
    row.value = value;
    return row;
}

namespace {

template <typename Query>
QueryResult RunQuery(int capacity, Query&& query) {
    QueryResult out;
    // At least one slot, so data() points at a real element even when a zero or negative capacity
    // is passed on as the count.
    std::vector<QelConfigCache> buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
    out.count = capacity;
    out.result = query(buffer.data(), &out.count);
    // A count outside 1..capacity leaves rows empty; with capacity 5, a count of 2 keeps the first
    // two.
    if (out.count > 0 && out.count <= capacity) {
        buffer.resize(static_cast<std::size_t>(out.count));
        out.rows = std::move(buffer);
    }
    return out;
}

}  // namespace

QueryResult QueryAll(int capacity) {
    return RunQuery(capacity, [](QelConfigCache* out, int* count) {
        return CommonUtilPrivateManager::getInst().QueryConfigCacheByAll(out, count);
    });
}

QueryResult QueryByKey(const std::string& key, int capacity) {
    return RunQuery(capacity, [&key](QelConfigCache* out, int* count) {
        return CommonUtilPrivateManager::getInst().QueryConfigCacheByKey(key, out, count);
    });
}

std::vector<std::string> LogTexts(const std::string& path) {
    std::vector<std::string> texts;
    for (const std::string& line : qeltest::ReadCrLfLines(path)) {
        const std::string::size_type tagEnd = line.find("]} ");
        if (tagEnd != std::string::npos) {
            texts.push_back(line.substr(tagEnd + 3));
        }
    }
    return texts;
}

// Greedy single pass: each text satisfies at most one entry, so an entry listed twice needs two
// matching lines. An empty list matches.
bool ContainsInOrder(const std::vector<std::string>& texts, const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const std::string& text : texts) {
        if (next < expected.size() && text == expected[next]) {
            ++next;
        }
    }
    return next == expected.size();
}

void E2ETest::SetUp() {
    TempDirTest::SetUp();
    qeltest::MakeDir(LogDir());
    qeltest::MakeDir(DbDir());
}

int E2ETest::Init() const {
    const commonutil::tagQelUtilInitParam param = MakeInitParam(LogDir(), DbDir());
    return commonutil::CommonUtil::getInst().InitCommonUtil(param, nullptr);
}

}  // namespace e2e
