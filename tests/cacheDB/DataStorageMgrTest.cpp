// The registry of databases by name: one object per registered name,
// handed out until the name is removed or the registry cleared.
#include <sqlcipher/sqlite3.h>

#include <memory>
#include <string>

#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataStorage.h"
#include "log/LogMask.h"
#include "support/TestSupport.h"

namespace {

using commonutil::DataStorageMgr;
using commonutil::IDataStorage;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Differs from kKey, so a second registration that replaced the key could be noticed.
constexpr char kOtherKey[] = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

class DataStorageMgrTest : public qeltest::TempDirTest {
protected:
    // The registry is one object for the whole process. Clearing it here keeps names and open
    // connections of one test out of the next.
    void TearDown() override {
        DataStorageMgr::getInst()->Clear();
        qeltest::TempDirTest::TearDown();
    }
    DataStorageMgr& mgr = *DataStorageMgr::getInst();
};

TEST_F(DataStorageMgrTest, SecondRegistrationOfANameKeepsTheFirstObjectPathAndKey) {
    const std::string first = Path("first.db");
    IDataStorage* storage = mgr.AddDataStorage("sdkcache.db", first, kKey);
    ASSERT_NE(nullptr, storage);
    // The new path and key are ignored without any failure being reported: the caller simply gets
    // the object registered first.
    EXPECT_EQ(storage, mgr.AddDataStorage("sdkcache.db", Path("second.db"), kOtherKey));
    EXPECT_EQ(storage, mgr.GetDataStorage("sdkcache.db"));
    EXPECT_EQ("sdkcache.db", storage->GetName());
    EXPECT_EQ(first, storage->GetPath());

    // Each of the two calls logs the name and then its outcome, "new SQLiteDB" once and "return
    // existed storage" once, which makes four lines.
    EXPECT_EQ(4, qeltest::CountLogLines("[ INFO]{commonutil::DataStorageMgr::AddDataStorage["));
    EXPECT_EQ(2, qeltest::CountLogLines("} dbName : sdkcache.db"));
    EXPECT_EQ(1, qeltest::CountLogLines("} new SQLiteDB : sdkcache.db"));
    EXPECT_EQ(1, qeltest::CountLogLines("} return existed storage : " + commonutil::MaskByLength(first)));
    // The path is logged only in its masked form, so a search for the full text must find nothing.
    EXPECT_EQ(0, qeltest::CountLogLines(first));

    // The first key is the one in use: the file opens with it.
    storage->Exec("CREATE TABLE t(v TEXT);");
    EXPECT_EQ(commonutil::OpenCheck::kUsable, storage->IsCanOpen());
    EXPECT_FALSE(qeltest::FileExists(Path("second.db")));
    EXPECT_EQ(0, qeltest::CountLogLines(kKey));
    EXPECT_EQ(0, qeltest::CountLogLines(kOtherKey));
}

TEST_F(DataStorageMgrTest, NamesAreCaseSensitiveAndUnregisteredNamesGiveNull) {
    EXPECT_EQ(nullptr, mgr.GetDataStorage("sdkcache.db"));
    IDataStorage* lower = mgr.AddDataStorage("sdkcache.db", Path("a.db"), kKey);
    IDataStorage* upper = mgr.AddDataStorage("SDKCACHE.DB", Path("b.db"), kKey);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(nullptr, mgr.GetDataStorage("sdkcache"));
    EXPECT_EQ(nullptr, mgr.GetDataStorage(""));
    // Registration opens nothing.
    EXPECT_FALSE(qeltest::FileExists(Path("a.db")));
    // The connection is opened on first use, for example by Exec, and not by registering the name.
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite3_open_v2"));
}

TEST_F(DataStorageMgrTest, RemovedNameHandsItsObjectToTheCaller) {
    EXPECT_FALSE(mgr.RemoveDataStorage("sdkcache.db"));
    IDataStorage* old = mgr.AddDataStorage("sdkcache.db", Path("cache.db"), kKey);
    old->Exec("CREATE TABLE t(v TEXT);");
    EXPECT_TRUE(mgr.RemoveDataStorage("sdkcache.db"));
    EXPECT_FALSE(mgr.RemoveDataStorage("sdkcache.db"));
    EXPECT_EQ(nullptr, mgr.GetDataStorage("sdkcache.db"));

    // After the removal Clear no longer reaches this object, so the test has to own it. It is
    // still alive when the next one is created, which means the two addresses cannot coincide.
    std::unique_ptr<IDataStorage> owned(old);
    IDataStorage* fresh = mgr.AddDataStorage("sdkcache.db", Path("cache.db"), kKey);
    EXPECT_NE(old, fresh);
    EXPECT_EQ(fresh, mgr.GetDataStorage("sdkcache.db"));
    EXPECT_EQ(2, qeltest::CountLogLines("} new SQLiteDB : sdkcache.db"));
    // Removal neither closed nor deleted the old object.
    EXPECT_EQ(0, qeltest::CountLogLines("sqlite3_close()"));
    // The old object still has its connection to the file, although the name now belongs to
    // another object with the same path.
    EXPECT_NO_THROW(owned->Exec("INSERT INTO t VALUES('x');"));
    owned->Close();
    EXPECT_EQ(1, qeltest::CountLogLines("sqlite3_close()"));
}

TEST_F(DataStorageMgrTest, ClearDeletesEveryObjectWhichClosesItsConnections) {
    // Clearing a registry without entries must do nothing.
    mgr.Clear();
    IDataStorage* a = mgr.AddDataStorage("a.db", Path("a.db"), kKey);
    mgr.AddDataStorage("b.db", Path("b.db"), "");
    a->Exec("CREATE TABLE t(v TEXT);");
    mgr.Clear();
    EXPECT_EQ(nullptr, mgr.GetDataStorage("a.db"));
    EXPECT_EQ(nullptr, mgr.GetDataStorage("b.db"));
    EXPECT_EQ(1, qeltest::CountLogLines("} [a.db] sqlite3_close()， resCode = 0"));
    // b.db had no connection: its destructor found nothing to close.
    EXPECT_EQ(1, qeltest::CountLogLines("} SQLiteDB is not opened yet !"));
    // The objects are already deleted. A further call must find no entries left, or it would
    // delete them twice.
    mgr.Clear();
}

TEST_F(DataStorageMgrTest, InitReportsTheThreadSafeBuild) {
    mgr.Init();
    EXPECT_EQ(1, qeltest::CountLogLines("[ INFO]{commonutil::DataStorageMgr::Init["));
    // SQLite reports 1 when it was built in serialized mode, where threads may share a connection.
    EXPECT_EQ(1, qeltest::CountLogLines("} [cacheDB] sqlite3_threadsafe : 1"));
}

}  // namespace
