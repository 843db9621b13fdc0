// Cost of the cache operations of DataModel against the same work done with
// raw SQLCipher calls on a database of its own: the same pragmas (key, busy
// time-out, full auto-vacuum), the same schema, a statement prepared per
// operation and the same transaction shape (one exclusive transaction for a
// list, autocommit for a single add). Every benchmark run works in a fresh
// temporary directory. At the end the ratio library / raw of the wall time
// is printed for each operation.
#include <benchmark/benchmark.h>

#include <list>
#include <string>

#include "BenchSupport.h"
#include "cacheDB/ConfigCache.h"
#include "cacheDB/DataModel.h"
#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "log/UtilLogger.h"

namespace {

using commonutil::ConfigCache;
using commonutil::DataModel;

constexpr int kListRows = 10000;
constexpr int kCalls = 1000;
constexpr char kDbName[] = "sdkcache.db";
constexpr char kTempPrefix[] = "/tmp/qel_cache_bench-";
constexpr char kCountError[] = "unexpected row count";

std::list<ConfigCache> MakeRows(int n) { return qelbench::MakeRows<std::list<ConfigCache>>(n); }

// "sdkcache.db" registered on a fresh file with its schema; the connection
// of the calling thread is opened, keyed and probed before timing starts.
class LibraryDb {
public:
    explicit LibraryDb(const std::string& path) {
        storage_ = commonutil::DataStorageMgr::getInst()->AddDataStorage(kDbName, path, qelbench::kKey);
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

// Both databases live in the run's own directory; the connections are
// opened and keyed before timing starts.
struct Databases {
    qelbench::TempDir dir{kTempPrefix};
    LibraryDb library{dir.File(kDbName)};
    qelbench::RawDb raw{dir.File("raw.db")};

    // Every iteration starts on empty tables.
    void Empty(benchmark::State& state) {
        state.PauseTiming();
        DataModel::RemoveAllConfigCache();
        raw.Exec(qelbench::kDeleteAll);
        state.ResumeTiming();
    }
};

void BM_AddConfigCacheList(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kListRows);
    qelbench::PairTimer timer;
    for (auto _ : state) {
        // Two rounds, library first and then raw first, so that a drift
        // during the iteration weighs on both sides alike.
        for (int round = 0; round < 2; ++round) {
            int libraryCount = 0;
            int rawCount = 0;
            timer.Run([&] { libraryCount = DataModel::AddConfigCacheList(rows); },
                      [&] { rawCount = db.raw.AddAll(rows); });
            qelbench::Check(state, libraryCount == kListRows && rawCount == kListRows, kCountError);
            db.Empty(state);
        }
    }
    timer.Report(state);
}

void BM_AddConfigCache(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kCalls);
    qelbench::PairTimer timer;
    for (auto _ : state) {
        int libraryCount = 0;
        int rawCount = 0;
        for (const ConfigCache& row : rows) {
            timer.Run([&] { libraryCount += DataModel::AddConfigCache(row); }, [&] { rawCount += db.raw.Add(row); });
        }
        qelbench::Check(state, libraryCount == kCalls && rawCount == kCalls, kCountError);
        db.Empty(state);
    }
    timer.Report(state);
}

void BM_QueryConfigCacheByKey(benchmark::State& state) {
    Databases db;
    const std::list<ConfigCache> rows = MakeRows(kCalls);
    DataModel::AddConfigCacheList(rows);
    db.raw.AddAll(rows);
    qelbench::PairTimer timer;
    for (auto _ : state) {
        int libraryCount = 0;
        int rawCount = 0;
        ConfigCache found;
        for (const ConfigCache& row : rows) {
            timer.Run([&] { libraryCount += DataModel::QueryConfigCacheByKey(row.key, &found); },
                      [&] { rawCount += db.raw.QueryByKey(row.key, &found); });
        }
        qelbench::Check(state, libraryCount == kCalls && rawCount == kCalls, kCountError);
    }
    timer.Report(state);
}

BENCHMARK(BM_AddConfigCacheList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddConfigCache)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryConfigCacheByKey)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    qelbench::TempDir logDir(kTempPrefix);
    commonutil::UtilLogger::SetLogParam(logDir.File("").c_str(), 2, 5120, 2);

    qelbench::RunAndPrintRatios();
    benchmark::Shutdown();
    return 0;
}
