#include "rks/rks.h"

#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::FileExists;
using qeltest::ReadFile;
using qeltest::WriteFile;

// The parts add up as 4 + 1 + 32 + 32 = 69. Tests use the exact size to check a new store, and a
// file of 70 bytes must be refused.
constexpr std::size_t kStoreSize = 69;  // magic 4, version 1, key 32, check 32
// The key follows the magic and the version, 4 + 1 = 5, so bytes 5 to 36 are the key and a change
// at this offset leaves the header intact.
constexpr std::size_t kKeyOffset = 5;

class RksTest : public qeltest::TempDirTest {
protected:
    std::string LogPath() const { return Path("rks_cache.log"); }
    std::string StorePath() const { return Path("rksStore.dat"); }
    std::string BackupPath() const { return Path("rksStore_bak.dat"); }

    // Returns the service's own code, 0 for a fresh start. Because the three paths stay the same
    // within a test, calling it again after a stop reloads the files the first call wrote.
    int Start() { return kiv_rks_service_start(LogPath().c_str(), StorePath().c_str(), BackupPath().c_str()); }

    // Asks for the output length first and sizes the buffer from it, then checks that encryption
    // fills exactly that many bytes. The checks are EXPECT because a fatal ASSERT cannot be used
    // in a function that returns a value; after a failed encryption the caller gets an empty
    // string.
    static std::string Protect(const std::string& text) {
        int len = 0;
        EXPECT_EQ(kiv_rks_get_ciper_len(static_cast<int>(text.size()), &len), 0);
        std::string out(static_cast<std::size_t>(len), '\0');
        const int rc = kiv_rks_encrypt(reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()), reinterpret_cast<unsigned char*>(&out[0]), &len);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(len, static_cast<int>(out.size()));
        return rc == 0 ? out : std::string();
    }

    // Result code of kiv_rks_decrypt; *text gets the recovered bytes.
    static int Recover(const std::string& cipher, std::string* text, int capacity = 256) {
        // The capacity goes in through len and the recovered length comes back through it, so the
        // result is cut to len: six recovered bytes in the default 256-byte buffer give a string
        // of six. On failure *text is emptied, so a caller cannot mistake text from an earlier
        // call for a new result.
        std::string out(static_cast<std::size_t>(capacity), '\0');
        int len = capacity;
        const int rc = kiv_rks_decrypt(reinterpret_cast<const unsigned char*>(cipher.data()),
                                       static_cast<int>(cipher.size()), reinterpret_cast<unsigned char*>(&out[0]), &len);
        text->assign(rc == 0 ? out.substr(0, static_cast<std::size_t>(len)) : std::string());
        return rc;
    }

    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a plain
    // owner-only file gives exactly 0600. A failed stat gives 0, which makes a comparison with
    // 0600 fail for a missing file too.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

TEST_F(RksTest, StartCreatesStoreAndBackupReadableByOwnerOnly) {
    ASSERT_EQ(Start(), 0);
    for (const std::string& path : {StorePath(), BackupPath()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReadFile(path).size(), kStoreSize);
        EXPECT_EQ(Mode(path), 0600U);
    }
    EXPECT_EQ(ReadFile(StorePath()), ReadFile(BackupPath()));
    // The expected names are in byte order: '.' sorts before '_', and 'S' before '_', which puts
    // the store before its backup and the log last.
    EXPECT_EQ(qeltest::ListDir(Dir()), (std::vector<std::string>{"rksStore.dat", "rksStore_bak.dat", "rks_cache.log"}))
        << "no temporary file is left behind";

    // This text is protected under the first key and recovered twice below: after a refused second
    // start, and after a stop and reload. A new key at either point would make recovery fail.
    const std::string cipher = Protect("dbRandom text");
    EXPECT_EQ(Start(), kiv::kRksAlreadyStarted);
    std::string text;
    EXPECT_EQ(Recover(cipher, &text), 0) << "a second start keeps the key in use";
    EXPECT_EQ(text, "dbRandom text");

    EXPECT_EQ(kiv_rks_service_stop(), 0);
    // Read after the stop and before the next start, so the comparison covers what that start does
    // to the file.
    const std::string store = ReadFile(StorePath());
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(ReadFile(StorePath()), store) << "an existing store is loaded, not replaced";
    EXPECT_EQ(Recover(cipher, &text), 0);
    EXPECT_EQ(text, "dbRandom text");
    EXPECT_EQ(kiv_rks_service_stop(), 0);
}

// A store or backup of another user may hold a master key that user chose:
// it is neither read nor replaced, and the start is refused. A store of
// the caller's own that is repaired is the caller's, 0600, whatever mode
// the damaged file had.
TEST_F(RksTest, StoreOfAnotherUserIsRefusedAndARepairedStoreIsTheCallersOwn) {
    for (const bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "backup" : "store");
        ASSERT_EQ(Start(), 0);
        ASSERT_EQ(kiv_rks_service_stop(), 0);
        const std::string planted = backup ? BackupPath() : StorePath();
        ASSERT_EQ(chown(planted.c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        const std::string content = ReadFile(planted);

        EXPECT_EQ(Start(), kiv::kRksErrStore);
        char cause[256];
        ASSERT_EQ(kiv_rks_get_start_error(cause, sizeof cause), 0);
        EXPECT_EQ(std::string(cause), std::string(backup ? "rksStore_bak.dat" : "rksStore.dat") +
                                          " belongs to another user");
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, qeltest::kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(ReadFile(planted), content);
        ASSERT_EQ(std::remove(StorePath().c_str()), 0);
        ASSERT_EQ(std::remove(BackupPath().c_str()), 0);
    }

    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(kiv_rks_service_stop(), 0);
    ASSERT_TRUE(WriteFile(BackupPath(), "damaged"));
    ASSERT_EQ(chmod(BackupPath().c_str(), 0644), 0);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(ReadFile(BackupPath()), ReadFile(StorePath()));
    EXPECT_EQ(Mode(BackupPath()), 0600u);
    EXPECT_EQ(kiv_rks_service_stop(), 0);
}

TEST_F(RksTest, LogHasStartAndStopButNoKeyBytes) {
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(Start(), kiv::kRksAlreadyStarted);
    ASSERT_EQ(kiv_rks_service_stop(), 0);
    const std::vector<std::string> lines = qeltest::ReadCrLfLines(LogPath());
    // One line each for the start, the refused second start and the stop. The middle line is only
    // counted, not compared with any wording.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("service started"), std::string::npos);
    EXPECT_NE(lines[2].find("service stopped"), std::string::npos);

    const std::string key = ReadFile(StorePath()).substr(kKeyOffset, 32);
    std::string upper;
    std::string lower;
    // The unsigned type matters: a key byte of 0xF0 held in a signed char would be sign-extended
    // and print as FFFFFFF0, which snprintf would cut to the wrong two digits. The three-byte
    // buffer holds two digits and the terminator.
    for (unsigned char c : key) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", c);
        upper += hex;
        std::snprintf(hex, sizeof hex, "%02x", c);
        lower += hex;
    }
    const std::string log = ReadFile(LogPath());
    // The short forms catch a partial leak: 8 raw bytes and 16 hex digits both stand for the first
    // 8 key bytes, so a log line showing just the start of the key would also fail.
    for (const std::string& form : {key, upper, lower, key.substr(0, 8), upper.substr(0, 16)}) {
        EXPECT_EQ(log.find(form), std::string::npos);
    }
}

TEST_F(RksTest, ProtectedFormIsTextPlus29BytesAndRoundTrips) {
    ASSERT_EQ(Start(), 0);
    // The sizes cover empty text, a single byte, 32 bytes and 255 bytes. With 29 bytes added, the
    // protected lengths are 29, 30, 61 and 284.
    for (std::size_t size : {0U, 1U, 32U, 255U}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            plain[i] = static_cast<char>('A' + i % 26);
        }
        const std::string cipher = Protect(plain);
        EXPECT_EQ(cipher.size(), size + 29);
        // Shorter texts are left out because a one-byte text can turn up in the protected bytes by
        // chance, and an empty one is found in any string. Sixteen matching bytes in a row would
        // not be chance.
        if (size >= 16) {
            EXPECT_EQ(cipher.find(plain.substr(0, 16)), std::string::npos) << "clear text shows through";
        }
        std::string text;
        // The capacity equals the text length, so recovery must work with no spare room, even with
        // capacity 0 for the empty text. One byte less must give the buffer error, which is tested
        // only from size 1 because a capacity of -1 would be a different kind of input.
        ASSERT_EQ(Recover(cipher, &text, static_cast<int>(size)), 0);
        EXPECT_EQ(text, plain);
        if (size > 0) {
            EXPECT_EQ(Recover(cipher, &text, static_cast<int>(size) - 1), kiv::kRksErrBufSmall);
        }
        // One byte less than the 29-byte overhead requires: for 32 bytes of text the buffer has 60
        // bytes and the protected form needs 61.
        std::string small(size + 28, '\0');
        int len = static_cast<int>(small.size());
        EXPECT_EQ(kiv_rks_encrypt(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(size),
                                  reinterpret_cast<unsigned char*>(&small[0]), &len),
                  kiv::kRksErrBufSmall);
    }
    EXPECT_NE(Protect("same"), Protect("same")) << "every protection draws a fresh nonce";
    int len = 0;
    EXPECT_NE(kiv_rks_get_ciper_len(-1, &len), 0);
    EXPECT_NE(kiv_rks_get_ciper_len(4, nullptr), 0);
}

TEST_F(RksTest, EncryptAndDecryptWorkOnlyWhileStarted) {
    const unsigned char plain[] = "x";
    unsigned char out[64];
    int len = sizeof out;
    EXPECT_EQ(kiv_rks_encrypt(plain, 1, out, &len), kiv::kRksErrNotStarted);
    // The service has not been started at this point, so there is nothing to stop and the call
    // must report that with a non-zero code.
    EXPECT_NE(kiv_rks_service_stop(), 0);

    ASSERT_EQ(Start(), 0);
    const std::string cipher = Protect("x");
    ASSERT_EQ(kiv_rks_service_stop(), 0);
    // len is passed by pointer and may have been changed by the earlier call, so it is set back to
    // the full buffer size before it is used again.
    len = sizeof out;
    EXPECT_EQ(kiv_rks_encrypt(plain, 1, out, &len), kiv::kRksErrNotStarted);
    std::string text;
    EXPECT_EQ(Recover(cipher, &text), kiv::kRksErrNotStarted);
    // The log was created by the start above, so the refused calls after the stop still leave
    // their message in it.
    EXPECT_NE(ReadFile(LogPath()).find("not started"), std::string::npos);
}

TEST_F(RksTest, TamperedProtectedTextIsRefused) {
    ASSERT_EQ(Start(), 0);
    const std::string cipher = Protect("secret");
    std::string text;
    // Flips the lowest bit at one position at a time. For the six-byte text that is 6 + 29 = 35
    // positions, so no byte of the protected form may be changed unnoticed, wherever it sits.
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        SCOPED_TRACE(i);
        std::string bad = cipher;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_EQ(Recover(bad, &text), kiv::kRksErrCipher);
    }
    // Lengths 28, 34, 36 and 0 against the true 35. The first is below the fixed 29-byte overhead,
    // so it cannot hold even an empty text, and the last is nothing at all; they must give the
    // same code as a changed byte.
    for (const std::string& bad : {cipher.substr(0, 28), cipher.substr(0, cipher.size() - 1), cipher + "x",
                                   std::string()}) {
        SCOPED_TRACE(bad.size());
        EXPECT_EQ(Recover(bad, &text), kiv::kRksErrCipher);
    }
    // The untouched form still works after all those refusals, so a failed recovery does not
    // disturb the running service.
    EXPECT_EQ(Recover(cipher, &text), 0);
    EXPECT_EQ(text, "secret");
}

// The state of the stores before a start, and how that start must end.
struct StoreCase {
    const char* name;
    // Called between a stop and the next start, with the paths of two valid, closed stores. It may
    // alter, delete or replace either one.
    std::function<void(const std::string& store, const std::string& backup)> damage;
    // True where one valid copy survives the damage. The start must then succeed and bring both
    // files back to the original bytes; otherwise it must be refused.
    bool starts;
};

// Changes the key but not the size or the magic, so only the check value can reveal the damage.
// The file must hold at least six bytes, as the byte at offset 5 is changed in place. A failed
// write is recorded as a test failure, though the ASSERT leaves only this function.
void FlipKeyByte(const std::string& path) {
    std::string content = ReadFile(path);
    content[kKeyOffset] = static_cast<char>(content[kKeyOffset] ^ 0x40);
    ASSERT_TRUE(WriteFile(path, content));
}

TEST_F(RksTest, DamagedStoreIsRepairedFromAValidCopyAndOtherwiseRefused) {
    const StoreCase cases[] = {
        {"store deleted", [](const std::string& s, const std::string&) { std::remove(s.c_str()); }, true},
        {"backup deleted", [](const std::string&, const std::string& b) { std::remove(b.c_str()); }, true},
        {"store key byte changed", [](const std::string& s, const std::string&) { FlipKeyByte(s); }, true},
        {"backup key byte changed", [](const std::string&, const std::string& b) { FlipKeyByte(b); }, true},
        {"store truncated",
         [](const std::string& s, const std::string&) { WriteFile(s, ReadFile(s).substr(0, 40)); }, true},
        {"store tampered, backup deleted",
         [](const std::string& s, const std::string& b) {
             FlipKeyByte(s);
             std::remove(b.c_str());
         },
         false},
        {"store with wrong magic, backup deleted",
         [](const std::string& s, const std::string& b) {
             std::string c = ReadFile(s);
             c[0] = 'X';
             WriteFile(s, c);
             std::remove(b.c_str());
         },
         false},
        {"store one byte longer, backup deleted",
         [](const std::string& s, const std::string& b) {
             WriteFile(s, ReadFile(s) + "x");
             std::remove(b.c_str());
         },
         false},
        {"store deleted, backup tampered",
         [](const std::string& s, const std::string& b) {
             std::remove(s.c_str());
             FlipKeyByte(b);
         },
         false},
        {"both tampered",
         [](const std::string& s, const std::string& b) {
             FlipKeyByte(s);
             FlipKeyByte(b);
         },
         false},
        {"store is a directory, backup deleted",
         [](const std::string& s, const std::string& b) {
             std::remove(s.c_str());
             std::remove(b.c_str());
             qeltest::MakeDir(s);
         },
         false},
    };
    int round = 0;
    // Each case gets its own directory, so files damaged in one round cannot affect the next. The
    // service has to be stopped at the end of a round: successful starts are stopped explicitly,
    // and a refused start leaves nothing running.
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "round" + std::to_string(round++);
        qeltest::MakeDir(Path(dir));
        const std::string log = Path(dir + "/rks.log");
        const std::string store = Path(dir + "/rksStore.dat");
        const std::string backup = Path(dir + "/rksStore_bak.dat");
        ASSERT_EQ(kiv_rks_service_start(log.c_str(), store.c_str(), backup.c_str()), 0);
        const std::string cipher = Protect("kept across starts");
        ASSERT_EQ(kiv_rks_service_stop(), 0);
        // Taken after a clean stop and before the damage. Both files are compared with it after a
        // repair, which shows that the surviving copy was used and no new key was drawn.
        const std::string original = ReadFile(store);

        c.damage(store, backup);
        // Read after the damage, so that a refused start can be shown to have left the store as it
        // found it.
        const std::string damagedStore = ReadFile(store);
        const int rc = kiv_rks_service_start(log.c_str(), store.c_str(), backup.c_str());
        std::string text;
        if (c.starts) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(ReadFile(store), original);
            EXPECT_EQ(ReadFile(backup), original);
            EXPECT_EQ(Mode(store), 0600U);
            EXPECT_EQ(Mode(backup), 0600U);
            EXPECT_EQ(Recover(cipher, &text), 0);
            EXPECT_EQ(text, "kept across starts");
            EXPECT_EQ(kiv_rks_service_stop(), 0);
        } else {
            EXPECT_NE(rc, 0);
            // Rules out a refusal for the wrong reason: had the service still been running, the
            // start would also return non-zero without looking at the damaged files.
            EXPECT_NE(rc, kiv::kRksAlreadyStarted);
            EXPECT_EQ(ReadFile(store), damagedStore) << "a damaged store is never replaced by a new key";
            EXPECT_EQ(Recover(cipher, &text), kiv::kRksErrNotStarted);
            EXPECT_NE(ReadFile(log).find("start refused"), std::string::npos);
        }
    }
}

TEST_F(RksTest, StartFailsWhenNoStoreCanBeWritten) {
    const std::string store = Path("missing/rksStore.dat");
    const std::string backup = Path("missing/rksStore_bak.dat");
    EXPECT_EQ(kiv_rks_service_start(LogPath().c_str(), store.c_str(), backup.c_str()), kiv::kRksErrStore);
    EXPECT_FALSE(FileExists(store));
    unsigned char out[64];
    int len = sizeof out;
    EXPECT_EQ(kiv_rks_encrypt(reinterpret_cast<const unsigned char*>("x"), 1, out, &len), kiv::kRksErrNotStarted);
    EXPECT_NE(ReadFile(LogPath()).find("cannot write key store"), std::string::npos);
    // The caller gets the cause for its own log: the store by its name
    // and the error, without the directories above it.
    char cause[256];
    ASSERT_EQ(kiv_rks_get_start_error(cause, sizeof cause), 0);
    EXPECT_STREQ(cause, "cannot write rksStore.dat: No such file or directory");
    // Without a log the start fails the same way and says so the same way.
    EXPECT_EQ(kiv_rks_service_start(nullptr, store.c_str(), backup.c_str()), kiv::kRksErrStore);
    ASSERT_EQ(kiv_rks_get_start_error(cause, 8), 0);
    EXPECT_STREQ(cause, "cannot ");

    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(kiv_rks_get_start_error(cause, sizeof cause), 0);
    EXPECT_STREQ(cause, "") << "a start that succeeded has no cause";
}

using qeltest::NotRegular;

// What stands at one of the three paths before a start.
struct PlantedCase {
    const char* name;
    const char* file;  // which of the three names
    NotRegular what;
    const char* linkTarget;  // below the test directory; "elsewhere/target" holds a copy of the file
    int result;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// messages instead of the raw bytes of the struct.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's paths and helpers with a parameter, so GetParam and Start are both
// available in one test body.
class RksPlantedTest : public RksTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(RksPlantedTest, NotARegularFileRefusesTheStartPromptlyAndIsLeftUntouched) {
    const PlantedCase& c = GetParam();
    // Valid stores and a log first, so that a valid copy beside the planted
    // thing cannot tempt the start into repairing over it.
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(kiv_rks_service_stop(), 0);
    const std::string store = ReadFile(StorePath());
    const std::string path = Path(c.file);
    const std::string old = ReadFile(path);
    const std::string target = Path("elsewhere/target");
    qeltest::MakeDir(Path("elsewhere"));
    // The link target gets the same bytes as the file it stands in for. A start that followed the
    // link would find valid content, so a refusal must come from the link itself and not from what
    // it leads to.
    ASSERT_TRUE(WriteFile(target, old));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(qeltest::MakeNotRegular(path, c.what, Path(c.linkTarget)));
    struct stat before {};
    // lstat describes the link itself, where stat would describe its target. The inode and type
    // taken here are compared after the start to show that nothing was renamed over the path.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // The log is read only if it is still a regular file, since opening a planted FIFO for reading
    // could block the test itself.
    const std::string logBefore = path != LogPath() ? ReadFile(LogPath()) : std::string();

    // In a child with a deadline: a start that blocks on a FIFO fails here
    // rather than hanging the suite.
    EXPECT_EQ(qeltest::InChildProcessWithin(std::chrono::seconds(10), [this] { return Start(); }), c.result);

    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the planted thing was replaced";
    EXPECT_EQ((after.st_mode & S_IFMT), (before.st_mode & S_IFMT));
    EXPECT_EQ(ReadFile(target), old) << "nothing was written through the link";
    // Opening a dangling link with permission to create would make its target, so the missing name
    // must still be missing afterwards.
    EXPECT_FALSE(FileExists(Path("elsewhere/missing")));
    for (const std::string& other : {StorePath(), BackupPath()}) {
        if (other != path) {
            EXPECT_EQ(ReadFile(other), store);
        }
    }
    if (path != LogPath()) {
        const std::string log = ReadFile(LogPath());
        ASSERT_GE(log.size(), logBefore.size());
        // Only text appended by the refused start is searched; the earlier successful start and
        // stop have already written to the same log.
        const std::string added = log.substr(logBefore.size());
        EXPECT_NE(added.find("key store " + path + " is not a regular file"), std::string::npos) << added;
        EXPECT_NE(added.find("start refused"), std::string::npos) << added;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RksPlantedTest,
    ::testing::Values(
        PlantedCase{"StoreFifo", "rksStore.dat", NotRegular::kFifo, "", kiv::kRksErrStore},
        PlantedCase{"StoreLink", "rksStore.dat", NotRegular::kLink, "elsewhere/target", kiv::kRksErrStore},
        PlantedCase{"StoreDanglingLink", "rksStore.dat", NotRegular::kLink, "elsewhere/missing", kiv::kRksErrStore},
        PlantedCase{"StoreDirectory", "rksStore.dat", NotRegular::kDirectory, "", kiv::kRksErrStore},
        PlantedCase{"BackupFifo", "rksStore_bak.dat", NotRegular::kFifo, "", kiv::kRksErrStore},
        PlantedCase{"BackupLink", "rksStore_bak.dat", NotRegular::kLink, "elsewhere/target", kiv::kRksErrStore},
        PlantedCase{"LogFifo", "rks_cache.log", NotRegular::kFifo, "", kiv::kRksErrLogFile},
        PlantedCase{"LogLink", "rks_cache.log", NotRegular::kLink, "elsewhere/target", kiv::kRksErrLogFile},
        PlantedCase{"LogDanglingLink", "rks_cache.log", NotRegular::kLink, "elsewhere/missing", kiv::kRksErrLogFile},
        PlantedCase{"LogDirectory", "rks_cache.log", NotRegular::kDirectory, "", kiv::kRksErrLogFile}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

TEST_F(RksTest, StoreThatCannotBeReadIsNotRepairedOverEvenWithAValidBackup) {
    ASSERT_EQ(Start(), 0);
    ASSERT_EQ(kiv_rks_service_stop(), 0);
    const std::string store = ReadFile(StorePath());
    // An unprivileged process that owns the directory but may not read the
    // store (another user's, say, or a permission mistake).
    constexpr uid_t kNobody = 65534;
    // Giving files to another user needs root. The directory is handed over as well, so the child
    // would be able to rename a new file over the store; the refusal is then not just a lack of
    // write permission.
    for (const std::string& path : {Dir(), StorePath(), BackupPath(), LogPath()}) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
    // With no permission bits even the owner cannot open the file, while the parent, running as
    // root, can still read it for the comparison below.
    ASSERT_EQ(chmod(StorePath().c_str(), 0), 0);
    struct stat before {};
    ASSERT_EQ(lstat(StorePath().c_str(), &before), 0);
    EXPECT_EQ(qeltest::InChildProcess([this] {
                  // The group has to go first: once the user ID is dropped, the process no longer
                  // has the right to change its group. 100 marks a child that could not drop its
                  // rights, so the start was not tried.
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                      return 100;
                  }
                  return Start();
              }),
              kiv::kRksErrStore);
    struct stat after {};
    ASSERT_EQ(lstat(StorePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the store was replaced from the backup";
    EXPECT_EQ(after.st_mode & 07777, 0u);
    EXPECT_EQ(ReadFile(StorePath()), store);
    EXPECT_NE(ReadFile(LogPath()).find("key store " + StorePath() + " cannot be opened: Permission denied"),
              std::string::npos);
}

// Every file created, renamed into or written in the watched directories
// from construction on, as the kernel reported it.
class FileChangeWatch {
public:
    // Non-blocking mode makes a read on an empty queue fail at once, which is how Seen knows it
    // has reached the end. Deletions are not watched, but a temporary file that was created and
    // removed still shows up through its creation. Watches do not reach into subdirectories, so
    // those must be listed separately.
    explicit FileChangeWatch(const std::vector<std::string>& dirs) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        for (const std::string& dir : dirs) {
            EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0) << dir;
        }
    }
    ~FileChangeWatch() { close(fd_); }
    // The object owns the descriptor and closes it; a copy would close the same number a second
    // time.
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // The kernel queues an event before the call that caused it returns, so
    // what is read here is everything so far.
    std::vector<std::string> Seen() {
        std::vector<std::string> names;
        // The buffer is read as event structures, so it needs their alignment; a plain char array
        // does not promise that.
        alignas(inotify_event) char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names.emplace_back(event->len > 0 ? event->name : "");
                // Events vary in length: a 16-byte header followed by len bytes of padded name.
                // With len 16 the next event starts 32 bytes on. An event without a name is kept
                // as an empty string, so it still makes the list non-empty.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_;
};

TEST_F(RksTest, EmptyOrTooLongPathRefusesTheStartWithNothingWrittenAnywhere) {
    // A directory name that makes Path(deep + "/" + name) exactly `length`
    // characters long.
    const auto deepPath = [this](const std::string& name, std::size_t length) {
        const std::size_t dirLength = length - Dir().size() - 2 - name.size();
        const std::string dir = std::string(dirLength, 'd');
        qeltest::MakeDir(Path(dir));
        return Path(dir + "/" + name);
    };
    const std::string longStore = deepPath("rksStore.dat", 256);
    const std::string longDir = longStore.substr(0, longStore.rfind('/'));
    struct Case {
        const char* name;
        std::string log;
        std::string store;
        std::string backup;
    };
    const Case cases[] = {
        {"empty store", LogPath(), "", BackupPath()},
        {"empty backup (a copy that did not fit)", LogPath(), StorePath(), ""},
        {"store of 256 characters", LogPath(), longStore, BackupPath()},
        {"backup of 300 characters", LogPath(), StorePath(), Path(std::string(280, 'b'))},
        {"log of 256 characters", longDir + "/rks_cache.log", StorePath(), BackupPath()},
    };
    const std::vector<std::string> listing = qeltest::ListDir(Dir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileChangeWatch watch({Dir(), longDir});
        EXPECT_EQ(kiv_rks_service_start(c.log.c_str(), c.store.c_str(), c.backup.c_str()), kiv::kRksErrParam);
        EXPECT_EQ(watch.Seen(), std::vector<std::string>()) << "no file, not even a temporary one, was written";
        EXPECT_EQ(qeltest::ListDir(Dir()), listing);
        EXPECT_EQ(qeltest::ListDir(longDir), std::vector<std::string>());
        unsigned char out[64];
        int len = sizeof out;
        EXPECT_EQ(kiv_rks_encrypt(reinterpret_cast<const unsigned char*>("x"), 1, out, &len), kiv::kRksErrNotStarted);
    }

    // 255 characters still fit.
    const std::string fitting = deepPath("rksStore.dat", 255);
    ASSERT_EQ(kiv_rks_service_start(LogPath().c_str(), fitting.c_str(), BackupPath().c_str()), 0);
    EXPECT_EQ(ReadFile(fitting).size(), kStoreSize);
    EXPECT_EQ(kiv_rks_service_stop(), 0);
}

// The log is only a log: without its path (a caller's copy that did not
// fit) the service still starts, keeps its stores and writes no log
// anywhere.
TEST_F(RksTest, EmptyLogPathStartsWithoutALogFile) {
    for (const char* log : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(log == nullptr ? "null" : "empty");
        ASSERT_EQ(kiv_rks_service_start(log, StorePath().c_str(), BackupPath().c_str()), 0);
        const std::string text = "text";
        std::string recovered;
        EXPECT_EQ(Recover(Protect(text), &recovered), 0);
        EXPECT_EQ(recovered, text);
        EXPECT_EQ(kiv_rks_service_stop(), 0);
        EXPECT_EQ(qeltest::ListDir(Dir()), (std::vector<std::string>{"rksStore.dat", "rksStore_bak.dat"}));
    }
}

TEST_F(RksTest, ForcedStartResultRefusesStartsUntilCleared) {
    // The forced code is returned before any store is created, as the missing file shows. It stays
    // in force until set back to 0, so it has to be cleared before a start can succeed.
    kiv_rks_TestSetStartResult(1);
    EXPECT_EQ(Start(), 1);
    EXPECT_FALSE(FileExists(StorePath()));
    kiv_rks_TestSetStartResult(0);
    EXPECT_EQ(Start(), 0);
    EXPECT_TRUE(FileExists(StorePath()));
    kiv_rks_service_stop();
}

TEST_F(RksTest, TextProtectedInOneProcessIsRecoveredInTheNext) {
    const std::string result = Path("protected.bin");
    // The child has its own service state, so the key can reach the parent only through the store
    // on disk. The outcome comes back as the return value: the service's code, or 100 if the
    // protected bytes could not be saved.
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  int rc = Start();
                  if (rc == 0) {
                      const std::string plain = "0123456789ABCDEF0123456789ABCDEF";
                      std::string out(plain.size() + 29, '\0');
                      int len = static_cast<int>(out.size());
                      rc = kiv_rks_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(plain.size()), reinterpret_cast<unsigned char*>(&out[0]),
                                           &len);
                      if (rc == 0 && !WriteFile(result, out)) {
                          rc = 100;
                      }
                      kiv_rks_service_stop();
                  }
                  return rc;
              }),
              0);

    // Saved before the parent starts, to show that its start loads the child's key and leaves the
    // file unchanged.
    const std::string store = ReadFile(StorePath());
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(ReadFile(StorePath()), store);
    std::string text;
    ASSERT_EQ(Recover(ReadFile(result), &text), 0);
    EXPECT_EQ(text, "0123456789ABCDEF0123456789ABCDEF");
}

TEST_F(RksTest, ConcurrentCallersEachRecoverTheirOwnText) {
    ASSERT_EQ(Start(), 0);
    std::vector<std::thread> threads;
    // Sized before the threads start and written by each thread only in its own slot, so the
    // counters need no lock. They are read after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; ++i) {
                // The text names its thread and round, such as "thread 2 text 17", so a result
                // mixed up between callers cannot pass as the right one.
                const std::string plain = "thread " + std::to_string(t) + " text " + std::to_string(i);
                std::string text;
                if (Recover(Protect(plain), &text) != 0 || text != plain) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
