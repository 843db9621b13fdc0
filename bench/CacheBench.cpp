// Cost of the cache operations of DataModel against the same work done with
// raw SQLCipher calls on a database of its own: the same pragmas (key, busy
// time-out, full auto-vacuum), the same schema, a statement prepared per
// operation and the same transaction shape (one exclusive transaction for a
// list, autocommit for a single add). Every benchmark run works in a fresh
// temporary directory. At the end the ratio library / raw of the wall time
// is printed for each operation.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cacheDB/ConfigCache.h"
#include "cacheDB/DataModel.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "log/UtilLogger.h"

namespace {

using commonutil::ConfigCache;
using commonutil::DataModel;

constexpr char kDbName[] = "sdkcache.db";
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kListRows = 10000;
constexpr int kCalls = 1000;

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS ConfigCacheTab( AUTOID  INTEGER PRIMARY KEY AUTOINCREMENT, "
    "KEY    VARCHAR(256) NOT NULL, VALUE  VARCHAR(512));";
constexpr char kCreateIndex[] = "CREATE UNIQUE INDEX IF NOT EXISTS CONFIGCACHE_UNIQUE_INDEX ON ConfigCacheTab(KEY);";
constexpr char kInsert[] = "INSERT OR REPLACE INTO ConfigCacheTab( AUTOID, KEY, VALUE) VALUES ( ?, ?, ? );";
constexpr char kSelectByKey[] = "SELECT AUTOID, KEY, VALUE FROM ConfigCacheTab WHERE KEY = ?;";
constexpr char kDeleteAll[] = "DELETE FROM ConfigCacheTab;";

std::list<ConfigCache> MakeRows(int n) {
    std::list<ConfigCache> rows;
    for (int i = 0; i < n; ++i) {
        ConfigCache row;
        row.key = "config.key." + std::to_string(i);
        row.value = "value of the cache entry number " + std::to_string(i) + ", padded to a typical length.";
        rows.push_back(row);
    }
    return rows;
}

// A temporary directory for one benchmark run, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qel_cache_bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// "sdkcache.db" registered on a fresh file with its schema; the connection
// of the calling thread is opened, keyed and probed before timing starts.
class LibraryDb {
public:
    explicit LibraryDb(const std::string& path) {
        storage_ = commonutil::DataStorageMgr::getInst()->AddDataStorage(kDbName, path, kKey);
        DataModel::getInst()->CreateSDKCacheTables();
        DataModel::getInst()->CreateSDKCacheTableIndexs();
    }
    ~LibraryDb() {
        storage_->Close();
        commonutil::DataStorageMgr::getInst()->RemoveDataStorage(kDbName);
        delete storage_;  // ours once removed from the registry
    }
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;

private:
    commonutil::IDataStorage* storage_;
};

// The raw counterpart: one connection set up as the library sets up its own
// (open, busy time-out, key, probe, auto-vacuum), then the schema.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("open failed");
        }
        sqlite3_busy_timeout(db_, 60000);
        sqlite3_key(db_, kKey, static_cast<int>(sizeof kKey - 1));
        Exec("DROP TABLE IF EXISTS TestOpenTab;");
        Exec("PRAGMA auto_vacuum = FULL;");
        Exec(kCreateTable);
        Exec(kCreateIndex);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void Exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

    int Add(const std::list<ConfigCache>& rows) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, kInsert, -1, &stmt, nullptr);
        const bool transaction = rows.size() > 1;
        if (transaction) {
            Exec("BEGIN EXCLUSIVE TRANSACTION;");
        }
        int count = 0;
        for (const ConfigCache& row : rows) {
            if (row.autoId >= 1) {
                sqlite3_bind_int(stmt, 1, row.autoId);
            } else {
                sqlite3_bind_null(stmt, 1);
            }
            sqlite3_bind_text(stmt, 2, row.key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, row.value.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(stmt);
            count += sqlite3_changes(db_);
            sqlite3_reset(stmt);
        }
        if (transaction) {
            Exec("COMMIT TRANSACTION;");
        }
        sqlite3_finalize(stmt);
        return count;
    }

    int QueryByKey(const std::string& key, ConfigCache* out) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, kSelectByKey, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        int count = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ConfigCache row;
            row.autoId = sqlite3_column_int(stmt, 0);
            row.key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            row.value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
            if (count++ == 0) {
                *out = row;
            }
        }
        sqlite3_finalize(stmt);
        return count;
    }

private:
    sqlite3* db_ = nullptr;
};

void Check(benchmark::State& state, bool ok) {
    if (!ok) {
        state.SkipWithError("unexpected row count");
    }
}

// Wall time of the library's and of the raw work, measured alternately
// (the order swapped every time) so that both meet the same state of the
// machine and of the disk; fsync times drift too much between two
// separate runs.
class PairTimer {
public:
    template <typename Library, typename Raw>
    void Run(Library&& library, Raw&& raw) {
        if (libraryFirst_) {
            library_ += Seconds(library);
            raw_ += Seconds(raw);
        } else {
            raw_ += Seconds(raw);
            library_ += Seconds(library);
        }
        libraryFirst_ = !libraryFirst_;
        ++runs_;
    }

    // Milliseconds per operation of each side, as counters of the run.
    void Report(benchmark::State& state) const {
        if (runs_ > 0) {
            state.counters["library_ms"] = library_ * 1e3 / runs_;
            state.counters["raw_ms"] = raw_ * 1e3 / runs_;
        }
    }

private:
    template <typename Work>
    static double Seconds(Work&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    double library_ = 0;
    double raw_ = 0;
    bool libraryFirst_ = true;
    int runs_ = 0;
};

// Both databases live in the run's own directory; the connections are
// opened and keyed before timing starts.
struct Databases {
    TempDir dir;
    LibraryDb library{dir.File(kDbName)};
    RawDb raw{dir.File("raw.db")};

    // Every iteration starts on empty tables.
    void Empty(benchmark::State& state) {
        state.PauseTiming();
        DataModel::RemoveAllConfigCache();
        raw.Exec(kDeleteAll);
        state.ResumeTiming();
    }
};

void BM_AddConfigCacheList(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kListRows);
    PairTimer timer;
    for (auto _ : state) {
        // Two rounds, library first and then raw first, so that a drift
        // during the iteration weighs on both sides alike.
        for (int round = 0; round < 2; ++round) {
            int libraryCount = 0;
            int rawCount = 0;
            timer.Run([&] { libraryCount = DataModel::AddConfigCacheList(rows); },
                      [&] { rawCount = db.raw.Add(rows); });
            Check(state, libraryCount == kListRows && rawCount == kListRows);
            db.Empty(state);
        }
    }
    timer.Report(state);
}

void BM_AddConfigCache(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kCalls);
    PairTimer timer;
    for (auto _ : state) {
        int libraryCount = 0;
        int rawCount = 0;
        for (const ConfigCache& row : rows) {
            timer.Run([&] { libraryCount += DataModel::AddConfigCache(row); }, [&] { rawCount += db.raw.Add({row}); });
        }
        Check(state, libraryCount == kCalls && rawCount == kCalls);
        db.Empty(state);
    }
    timer.Report(state);
}

void BM_QueryConfigCacheByKey(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kCalls);
    DataModel::AddConfigCacheList(rows);
    db.raw.Add(rows);
    PairTimer timer;
    for (auto _ : state) {
        int libraryCount = 0;
        int rawCount = 0;
        ConfigCache found;
        for (const ConfigCache& row : rows) {
            timer.Run([&] { libraryCount += DataModel::QueryConfigCacheByKey(row.key, &found); },
                      [&] { rawCount += db.raw.QueryByKey(row.key, &found); });
        }
        Check(state, libraryCount == kCalls && rawCount == kCalls);
    }
    timer.Report(state);
}

BENCHMARK(BM_AddConfigCacheList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddConfigCache)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryConfigCacheByKey)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output, then the ratio library / raw of every operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is read in logs as often as on a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto library = run.counters.find("library_ms");
            const auto raw = run.counters.find("raw_ms");
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && library != run.counters.end() &&
                raw != run.counters.end() && raw->second.value > 0) {
                ratios_[run.run_name.function_name] = library->second.value / raw->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        for (const auto& [name, ratio] : ratios_) {
            std::printf("ratio library/raw %s: %.2f\n", name.substr(3).c_str(), ratio);
        }
    }

private:
    std::map<std::string, double> ratios_;  // by benchmark name
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    TempDir logDir;
    commonutil::UtilLogger::SetLogParam(logDir.File("").c_str(), 2, 5120, 2);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
