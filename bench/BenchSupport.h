// What the library-against-raw-SQLCipher benchmarks share: a temporary
// directory, a raw database set up as the library sets up its own, a timer
// that measures both sides alternately and a reporter that prints the ratio
// library / raw of every paired benchmark. Header-only and free of the
// library's internal headers, so that a benchmark linking only the shared
// library can use it too. Every object belongs to the benchmark thread that
// made it.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qelbench {

constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS ConfigCacheTab( AUTOID  INTEGER PRIMARY KEY AUTOINCREMENT, "
    "KEY    VARCHAR(256) NOT NULL, VALUE  VARCHAR(512));";
constexpr char kCreateIndex[] = "CREATE UNIQUE INDEX IF NOT EXISTS CONFIGCACHE_UNIQUE_INDEX ON ConfigCacheTab(KEY);";
constexpr char kInsert[] = "INSERT OR REPLACE INTO ConfigCacheTab( AUTOID, KEY, VALUE) VALUES ( ?, ?, ? );";
constexpr char kSelectByKey[] = "SELECT AUTOID, KEY, VALUE FROM ConfigCacheTab WHERE KEY = ?;";
constexpr char kDeleteAll[] = "DELETE FROM ConfigCacheTab;";

// `n` cache rows with distinct keys and values of a typical length, in any
// container of rows with autoId/key/value members.
template <typename Rows>
Rows MakeRows(int n) {
    Rows rows;
    for (int i = 0; i < n; ++i) {
        typename Rows::value_type row;
        row.key = "config.key." + std::to_string(i);
        row.value = "value of the cache entry number " + std::to_string(i) + ", padded to a typical length.";
        rows.push_back(row);
    }
    return rows;
}

// A temporary directory "<prefix>XXXXXX", removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern = prefix + "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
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

    const std::string& Path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The raw counterpart of the library's database: one connection set up as
// the library sets up its own (open, busy time-out, key, probe,
// auto-vacuum), then the schema. A statement is prepared per operation, as
// the library does. Rows are of any type with autoId/key/value members.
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

    // One row, in autocommit, as a single add does.
    template <typename Row>
    int Add(const Row& row) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, kInsert, -1, &stmt, nullptr);
        const int count = Insert(stmt, row);
        sqlite3_finalize(stmt);
        return count;
    }

    // A list of rows on one statement, in one exclusive transaction when it
    // holds more than one row, as a list add does.
    template <typename Rows>
    int AddAll(const Rows& rows) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, kInsert, -1, &stmt, nullptr);
        const bool transaction = rows.size() > 1;
        if (transaction) {
            Exec("BEGIN EXCLUSIVE TRANSACTION;");
        }
        int count = 0;
        for (const auto& row : rows) {
            count += Insert(stmt, row);
            sqlite3_reset(stmt);
        }
        if (transaction) {
            Exec("COMMIT TRANSACTION;");
        }
        sqlite3_finalize(stmt);
        return count;
    }

    // The number of rows with `key`; the first of them goes to `out`.
    template <typename Row>
    int QueryByKey(const std::string& key, Row* out) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, kSelectByKey, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        int count = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (count++ == 0) {
                out->autoId = sqlite3_column_int(stmt, 0);
                out->key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
                out->value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
            }
        }
        sqlite3_finalize(stmt);
        return count;
    }

private:
    // Binds `row` to the insert statement and steps it; the rows it changed.
    template <typename Row>
    int Insert(sqlite3_stmt* stmt, const Row& row) {
        if (row.autoId >= 1) {
            sqlite3_bind_int(stmt, 1, row.autoId);
        } else {
            sqlite3_bind_null(stmt, 1);
        }
        sqlite3_bind_text(stmt, 2, row.key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, row.value.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        return sqlite3_changes(db_);
    }

    sqlite3* db_ = nullptr;
};

// Marks the run failed with `error` unless `ok`.
inline void Check(benchmark::State& state, bool ok, const char* error) {
    if (!ok) {
        state.SkipWithError(error);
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

// Console output, then the ratio library / raw of every benchmark that
// reported the counters of a PairTimer (or of two other counters that a
// benchmark compares, under a label of their own).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is read in logs as often as on a terminal.
    RatioReporter(std::string numerator = "library_ms", std::string denominator = "raw_ms",
                  std::string label = "library/raw")
        : ConsoleReporter(OO_Tabular),
          numerator_(std::move(numerator)),
          denominator_(std::move(denominator)),
          label_(std::move(label)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto library = run.counters.find(numerator_);
            const auto raw = run.counters.find(denominator_);
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && library != run.counters.end() &&
                raw != run.counters.end() && raw->second.value > 0) {
                ratios_[run.run_name.function_name] = library->second.value / raw->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // One line "ratio <label> <Name>: <x>" a benchmark, without "BM_".
    void PrintRatios() const {
        for (const auto& [name, ratio] : ratios_) {
            std::printf("ratio %s %s: %.2f\n", label_.c_str(), name.substr(3).c_str(), ratio);
        }
    }

private:
    std::string numerator_;
    std::string denominator_;
    std::string label_;
    std::map<std::string, double> ratios_;  // by benchmark name
};

// Runs the benchmarks the command line selected, with the console output of
// a RatioReporter and then its ratio lines.
inline void RunAndPrintRatios(RatioReporter reporter = RatioReporter()) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
}

}  // namespace qelbench
