// The cache bootstrap (InitDB) in directories and beside files that another
// user may have put there: nothing of theirs is trusted, nothing is written
// into what they could read, and leftovers of the library's own replacements
// are cleared. Every start and every move of the other user ("nobody") is a
// forked child; each logs into a working directory of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QelUtilRecords.h"
#include "cacheDB/KDTUtil.h"
#include "cacheDB/SqliteInterfaceManager.h"
#include "os_adapter/os_adapter.h"
#include "rks/rks.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace commonutil {
namespace {

using qeltest::ReadFile;

SqliteInterfaceManager& Manager() { return SqliteInterfaceManager::getInst(); }

// What a file looks like from outside: its kind, owner, mode and content.
struct FileState {
    bool regular = false;
    uid_t owner = 0;
    mode_t mode = 0;
    std::string content;
    bool operator==(const FileState& other) const {
        return regular == other.regular && owner == other.owner && mode == other.mode && content == other.content;
    }
};

FileState StateOf(const std::string& path) {
    FileState state;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        state.regular = S_ISREG(st.st_mode);
        state.owner = st.st_uid;
        state.mode = st.st_mode & 07777;
        state.content = state.regular ? ReadFile(path) : std::string();
    }
    return state;
}

// Every path below `root` (links not followed) with its state, leaving out
// the names `except` (the library's own logs).
std::map<std::string, FileState> Tree(const std::string& root, const std::vector<std::string>& except) {
    std::map<std::string, FileState> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        bool skipped = false;
        for (const std::string& name : except) {
            skipped = skipped || path == name;
        }
        if (!skipped) {
            tree[path] = StateOf(path);
        }
    }
    return tree;
}

void Plant(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

class DirectoryTrustTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Lets nobody reach the directories below.
        ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
        dbDir_ = Path("db");
        qeltest::MakeDir(dbDir_);
    }

    // A working directory of its own for a child (its main log goes there),
    // nobody's when `nobody`.
    std::string Work(const std::string& name, bool nobody = false) const {
        const std::string work = Path("work-" + name);
        qeltest::MakeDir(work);
        if (nobody) {
            EXPECT_TRUE(qeltest::ChownTreeToNobody(work));
        }
        return work;
    }
    // InitDB in a child working in `work`, then `after`; 10 + InitDB's
    // result when it fails.
    int Start(const std::string& work, const std::function<int()>& after = [] { return 0; }) const {
        return qeltest::InChildProcess([&] {
            if (chdir(work.c_str()) != 0) {
                return 97;
            }
            const int result = Manager().InitDB(dbDir_, work);
            return result != kCacheOk ? 10 + result : after();
        });
    }
    static int AddRow(const std::string& key) {
        QelConfigCache record;
        record.key = key;
        record.value = "secret value";
        return Manager().SingleAddConfigCache(record);
    }
    std::string DbFile(const char* name) const { return dbDir_ + "/" + name; }
    static std::vector<std::string> Texts(const std::string& work) {
        std::vector<std::string> texts;
        for (const std::string& line : qeltest::ReadCrLfLines(work + "/qel_util.log")) {
            const std::string::size_type text = line.find("]} ");
            if (text != std::string::npos) {
                texts.push_back(line.substr(text + 3));
            }
        }
        return texts;
    }
    static int Count(const std::vector<std::string>& texts, const std::string& text) {
        int count = 0;
        for (const std::string& t : texts) {
            count += t == text ? 1 : 0;
        }
        return count;
    }

    std::string dbDir_;
};

// What nobody, who chose the master key in the stores it planted, can get
// out of the database directory: the rows of sdkcache.db that it can
// decrypt with the key derived from the key record. The count of rows.
int RowsThatNobodyReads(const std::string& dbDir, const std::string& work) {
    return qeltest::InChildProcessAsNobody(work, [&] {
        const std::string record = ReadFile(dbDir + "/sdkcache_config.db");
        const std::string::size_type bar = record.find('|');
        if (bar == std::string::npos) {
            return 0;
        }
        KDTUtil& kdt = KDTUtil::getInst();
        kdt.SetDbDir(dbDir + "/");
        kdt.SetLogDir(work + "/");
        if (kdt.StartRKS() != 0) {
            return 0;
        }
        const std::string random = kdt.DecryptRks(record.substr(0, bar));
        kdt.StopRKS();
        if (random.empty()) {
            return 0;
        }
        kdt.SetKeyMaterial(random, record.substr(bar + 1), record);
        const std::string key = kdt.GetPwdKeyFromKIV();
        sqlite3* db = nullptr;
        int rows = 0;
        if (sqlite3_open_v2((dbDir + "/sdkcache.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_key(db, key.data(), static_cast<int>(key.size())) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM ConfigCacheTab;", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                rows = sqlite3_column_int(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return rows;
    });
}

// In a directory that anyone may write (1777), nobody plants well-formed key
// stores holding a master key of its own and an empty key record that
// anyone may write. The start is refused before it touches anything: no
// file anywhere is created or changed, and nobody reads no row.
TEST_F(DirectoryTrustTest, PlantedKeyFilesInADirectoryOthersCanWriteAreNeverUsed) {
    ASSERT_EQ(chmod(dbDir_.c_str(), 01777), 0);
    const std::string nobodyWork = Work("nobody", true);
    ASSERT_EQ(qeltest::InChildProcessAsNobody(nobodyWork,
                                              [&] {
                                                  const int started = kiv_rks_service_start(
                                                      (nobodyWork + "/rks.log").c_str(),
                                                      DbFile("rksStore.dat").c_str(),
                                                      DbFile("rksStore_bak.dat").c_str());
                                                  kiv_rks_service_stop();
                                                  Plant(DbFile("sdkcache_config.db"), "", 0666);
                                                  return started;
                                              }),
              0);
    ASSERT_EQ(StateOf(DbFile("rksStore.dat")).owner, qeltest::kNobody);
    const std::string work = Work("start");
    const std::string mainLog = work + "/qel_util.log";
    const std::map<std::string, FileState> before = Tree(Dir(), {mainLog});

    EXPECT_EQ(Start(work, [] { return AddRow("secret"); }), 10 + kCacheFailed);
    EXPECT_EQ(Count(Texts(work), "database directory is writable by others (mode 1777), nothing in it is used"), 1);
    EXPECT_TRUE(Tree(Dir(), {mainLog}) == before) << "a file was created or changed";
    EXPECT_EQ(RowsThatNobodyReads(dbDir_, nobodyWork), 0);
}

// Which directories the bootstrap uses at all: the effective user's or
// root's, and not writable by others; group-writable ones (umask 002) are
// fine. A refused one is left exactly as it was, not even the lock file is
// made.
TEST_F(DirectoryTrustTest, OnlyADirectoryOfTheUserOrRootThatOthersCannotWriteIsUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        bool nobodys;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"group-writable", 0775, false, nullptr},
        {"others-writable", 0757, false, "database directory is writable by others (mode 0757), nothing in it is used"},
        {"another user's", 0755, true, "database directory belongs to another user (uid 65534), nothing in it is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbDir_ = Path(std::string("db-") + c.name);
        qeltest::MakeDir(dbDir_);
        ASSERT_EQ(chmod(dbDir_.c_str(), c.mode), 0);
        if (c.nobodys) {
            ASSERT_EQ(lchown(dbDir_.c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
        }
        const std::string work = Work(c.name);
        EXPECT_EQ(Start(work, [] { return AddRow("k"); }), c.error == nullptr ? 0 : 10 + kCacheFailed);
        if (c.error != nullptr) {
            EXPECT_EQ(Count(Texts(work), c.error), 1);
            EXPECT_EQ(qeltest::ListDir(dbDir_), std::vector<std::string>());
        } else {
            EXPECT_TRUE(qeltest::FileExists(DbFile("sdkcache.db")));
        }
    }
}

// In a directory that passes, a key store, backup or key record of another
// user is neither read nor replaced: the start is refused and the file is
// left as it was. The user's own record and stores are always 0600, whatever
// mode they had.
TEST_F(DirectoryTrustTest, KeyFilesOfAnotherUserAreRefusedAndOwnOnesAreAlways0600) {
    for (const char* name : {"sdkcache_config.db", "rksStore.dat", "rksStore_bak.dat"}) {
        SCOPED_TRACE(name);
        dbDir_ = Path(std::string("db-") + name);
        qeltest::MakeDir(dbDir_);
        ASSERT_EQ(Start(Work(std::string("first-") + name), [] { return AddRow("kept"); }), 0);
        ASSERT_EQ(lchown(DbFile(name).c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
        ASSERT_EQ(chmod(DbFile(name).c_str(), 0666), 0);
        const std::map<std::string, FileState> before = Tree(dbDir_, {});

        const std::string work = Work(std::string("refused-") + name);
        EXPECT_EQ(Start(work), 10 + kCacheFailed);
        EXPECT_TRUE(Tree(dbDir_, {}) == before) << "the directory changed";
        const std::vector<std::string> texts = Texts(work);
        const bool record = std::string(name) == "sdkcache_config.db";
        EXPECT_EQ(Count(texts, record ? "sdkcache_config.db belongs to another user, left untouched"
                                      : "key service not started: " + std::string(name) + " belongs to another user"),
                  1);
    }

    dbDir_ = Path("db-own");
    qeltest::MakeDir(dbDir_);
    ASSERT_EQ(Start(Work("own-first")), 0);
    for (const char* name : {"sdkcache_config.db", "rksStore_bak.dat"}) {
        ASSERT_EQ(chmod(DbFile(name).c_str(), 0644), 0);
    }
    // A damaged backup is rewritten from the store.
    ASSERT_TRUE(qeltest::WriteFile(DbFile("rksStore_bak.dat"), "damaged"));
    ASSERT_EQ(Start(Work("own-again")), 0);
    for (const char* name : {"sdkcache_config.db", "rksStore.dat", "rksStore_bak.dat"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(StateOf(DbFile(name)).mode, 0600u);
    }
}

// A process killed while it replaced a key store or the key record leaves
// its temporary file, which may hold the master key. The next start removes
// the user's own ones; another user's file, and every other name, stays.
TEST_F(DirectoryTrustTest, LeftoverTemporariesOfTheReplacedFilesAreRemovedAtTheNextStart) {
    ASSERT_EQ(Start(Work("first")), 0);
    const std::vector<std::string> leftovers = {"rksStore.dat.a1B2c3", "rksStore_bak.dat.ZZZZZZ",
                                                "sdkcache_config.db.000000"};
    for (const std::string& name : leftovers) {
        Plant(dbDir_ + "/" + name, ReadFile(DbFile("rksStore.dat")), 0600);
    }
    const std::vector<std::string> kept = {"rksStore.dat.tmp", "rksStore.dat.abcdefg", "rksStore.dat.abc-ef",
                                           "sdkcache.db.abcdef", "other.dat.abcdef", "sdkcache_config.db.nobody"};
    for (const std::string& name : kept) {
        Plant(dbDir_ + "/" + name, "kept", 0600);
    }
    ASSERT_EQ(lchown(DbFile("sdkcache_config.db.nobody").c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
    ASSERT_TRUE(qeltest::WriteFile(Path("target"), "target"));
    ASSERT_EQ(symlink(Path("target").c_str(), DbFile("rksStore.dat.link01").c_str()), 0);
    qeltest::MakeDir(DbFile("rksStore_bak.dat.dir001"));

    ASSERT_EQ(Start(Work("next")), 0);
    for (const std::string& name : leftovers) {
        EXPECT_FALSE(qeltest::FileExists(dbDir_ + "/" + name)) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_EQ(ReadFile(dbDir_ + "/" + name), "kept") << name;
    }
    EXPECT_EQ(QMOS_GetFileKind(DbFile("rksStore.dat.link01").c_str()), QMOS_FILE_OTHER);
    EXPECT_EQ(ReadFile(Path("target")), "target");
    EXPECT_TRUE(std::filesystem::is_directory(DbFile("rksStore_bak.dat.dir001")));
}

// A first start that cannot write the key stores (here: an unprivileged
// user in a directory of root's that it may not write) names the store and
// the error in the main log, besides the key service's result.
TEST_F(DirectoryTrustTest, StoresThatCannotBeWrittenAreNamedInTheMainLog) {
    const std::string work = Work("nobody", true);
    EXPECT_EQ(qeltest::InChildProcessAsNobody(work,
                                              [&] {
                                                  const int result = Manager().InitDB(dbDir_, work);
                                                  return result != kCacheOk ? 10 + result : 0;
                                              }),
              10 + kCacheFailed);
    const std::vector<std::string> texts = Texts(work);
    EXPECT_EQ(Count(texts, "key service not started: cannot write rksStore.dat: Permission denied"), 1);
    EXPECT_EQ(Count(texts, "start rks failed, ret = " + std::to_string(kiv::kRksErrStore)), 1);
    EXPECT_EQ(qeltest::ListDir(dbDir_), std::vector<std::string>());
}

}  // namespace
}  // namespace commonutil
