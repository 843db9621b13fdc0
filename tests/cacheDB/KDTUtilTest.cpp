/*
 * Runs the start-up steps for the database key against real files and compares the derived key,
 * the files left behind and the logged error texts. Most tests go through Bootstrap, which sets
 * the directories on the KDTUtil singleton, starts the key service, lets SqliteInterfaceManager
 * load or create the key record, stops the service and then derives the key. Singleton and log
 * carry over from one start to the next, so tests with several starts count the error lines
 * beforehand and compare what was added. Where a start must not see earlier state, or needs other
 * rights, it runs in a child process.
 */
#include "cacheDB/KDTUtil.h"
#include "rks/rks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cacheDB/SqliteInterfaceManager.h"
#include "os_adapter/os_adapter.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace commonutil {
namespace {

using qeltest::FileExists;
using qeltest::ListDir;
using qeltest::MakeDir;
using qeltest::ReadFile;
using qeltest::WriteFile;

// An empty text passes, so callers that need content check the length themselves.
bool IsUpperHex(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// One line: the protected random text as hex, "|", 32 salt characters; no
// line end.
bool IsWellFormedRecord(const std::string& record) {
    // The first bar splits the record. A second one would land in the salt part and fail the hex
    // check there.
    const std::string::size_type bar = record.find('|');
    if (bar == std::string::npos) {
        return false;
    }
    const std::string protectedPart = record.substr(0, bar);
    const std::string salt = record.substr(bar + 1);
    // Each protected byte is two hex digits, hence the even length. A line end kept after the salt
    // makes it 33 characters or more and is refused.
    return !protectedPart.empty() && protectedPart.size() % 2 == 0 && IsUpperHex(protectedPart) &&
           salt.size() == 32 && IsUpperHex(salt);
}

// The texts of the error lines in the main log, in order.
std::vector<std::string> ErrorTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : qeltest::MainLogLines()) {
        // The message text starts after the first "]} " of a line, so three characters are
        // skipped. An error line without that marker is left out.
        const std::string::size_type text = line.find("]} ");
        if (line.find("[ERROR]") != std::string::npos && text != std::string::npos) {
            texts.push_back(line.substr(text + 3));
        }
    }
    return texts;
}

// Error texts logged since `before` of them were there.
std::vector<std::string> NewErrorTexts(std::size_t before) {
    std::vector<std::string> texts = ErrorTexts();
    // The minimum keeps the erased range inside the vector if the log holds fewer error lines than
    // were counted before.
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(before, texts.size())));
    return texts;
}

// The -1 defaults differ from the 0 of a successful step and from the 1 that a failed check gives.
// An empty key means that none was derived.
struct Outcome {
    int start = -1;
    int check = -1;
    std::string key;
};

// Both directories lie in the test's temporary directory and are stored with a trailing slash,
// because file names are appended to them without a separator.
class KDTUtilTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        dbDir_ = Path("db") + "/";
        logDir_ = Path("logs") + "/";
        MakeDir(dbDir_);
        MakeDir(logDir_);
    }
    void TearDown() override {
        // A test may end with failing allocations still armed, so they are switched off before the
        // base class cleans up and before the next test runs.
        QMOS_TestFailAllocations(0, 0);
        TempDirTest::TearDown();
    }

    // The key-material steps of the database bootstrap, in its order.
    static Outcome Bootstrap(const std::string& dbDir, const std::string& logDir) {
        KDTUtil& kdt = KDTUtil::getInst();
        // The singleton keeps the directories of the previous start, so both are set again on each
        // call.
        kdt.SetDbDir(dbDir);
        kdt.SetLogDir(logDir);
        Outcome outcome;
        outcome.start = kdt.StartRKS();
        outcome.check = SqliteInterfaceManager::getInst().CheckDBSaltKey();
        // The key can be derived after the stop because it comes from the material KDTUtil holds;
        // DerivedKeyIsPbkdf2OfTheMaterialInUpperCaseHex derives one without starting the service
        // at all.
        kdt.StopRKS();
        outcome.key = kdt.GetPwdKeyFromKIV();
        // A derived key is 32 bytes written as 64 hex digits. The check is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(outcome.key.empty() || (outcome.key.size() == 64 && IsUpperHex(outcome.key))) << outcome.key;
        return outcome;
    }
    Outcome Bootstrap() const { return Bootstrap(dbDir_, logDir_); }

    static std::string RecordPath(const std::string& dbDir) { return dbDir + "sdkcache_config.db"; }
    std::string RecordPath() const { return RecordPath(dbDir_); }

    std::string dbDir_;
    std::string logDir_;
};

TEST_F(KDTUtilTest, FirstStartCreatesOneLineRecord) {
    const Outcome first = Bootstrap();
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(first.check, 0);
    EXPECT_EQ(first.key.size(), 64u);
    // A successful first start still logs one error: the missing record is read as an empty one
    // before new material is made. Comparing the whole vector also rules out further errors.
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"localDBKey is empty!"});

    const std::string record = ReadFile(RecordPath());
    EXPECT_TRUE(IsWellFormedRecord(record)) << record;
    // The record is first written under a temporary name; once it is in place, that name must be
    // gone.
    EXPECT_FALSE(FileExists(RecordPath() + ".tmp"));
    EXPECT_TRUE(FileExists(dbDir_ + "rksStore.dat"));
    EXPECT_TRUE(FileExists(dbDir_ + "rksStore_bak.dat"));
    EXPECT_TRUE(FileExists(logDir_ + "rks_cache.log"));
}

TEST_F(KDTUtilTest, NextProcessLoadsTheSameKeyAndLogsNoSecret) {
    // The first start runs in a child, so nothing of it is left in this
    // process's memory: the second start has only the files to go on.
    const std::string keyFile = Path("first.key");
    // The child's memory is lost when it ends, so it hands its key over in a file. Its exit code
    // is 0 when both steps and that write succeeded.
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  const Outcome first = Bootstrap(dbDir_, logDir_);
                  return first.start == 0 && first.check == 0 && WriteFile(keyFile, first.key) ? 0 : 1;
              }),
              0);
    const std::string firstKey = ReadFile(keyFile);
    const std::string record = ReadFile(RecordPath());
    ASSERT_TRUE(IsWellFormedRecord(record)) << record;
    // Counted after the child has ended, so whatever the first start logged is not charged to the
    // second one.
    const std::size_t errorsBefore = ErrorTexts().size();

    const Outcome second = Bootstrap();
    EXPECT_EQ(second.start, 0);
    EXPECT_EQ(second.check, 0);
    EXPECT_EQ(second.key, firstKey);
    // Loaded material is written back to the record, so equal bytes show that the rewrite
    // reproduces what was read.
    EXPECT_EQ(ReadFile(RecordPath()), record);
    EXPECT_TRUE(NewErrorTexts(errorsBefore).empty());

    KDTUtil& kdt = KDTUtil::getInst();
    const std::string protectedPart = record.substr(0, record.find('|'));
    // Bootstrap has stopped the service, and it has to run again for DecryptRks to recover the
    // random text that the log is searched for.
    ASSERT_EQ(kdt.StartRKS(), 0);
    const std::string dbRandom = kdt.DecryptRks(protectedPart);
    kdt.StopRKS();
    ASSERT_EQ(dbRandom.size(), 32u);
    const std::string salt = record.substr(record.find('|') + 1);
    const std::string log = ReadFile("qel_util.log");
    // A search in an empty log would find no secret and prove nothing, so the log must have
    // content first.
    ASSERT_FALSE(log.empty());
    for (const std::string& secret : {dbRandom, salt, protectedPart, second.key}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(KDTUtilTest, UnusableRecordIsReplacedByNewMaterial) {
    const std::string salt(32, 'A');
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> errors;
    };
    // The expected errors show how far each record gets. Without a bar it fails at the split and
    // logs one error; with a leading bar the protected part has length 0 and the decryption step
    // refuses it; the other two reach the service and fail there.
    const std::vector<Case> cases = {
        {"no bar", "00112233445566778899AABBCCDDEEFF", {"localDBKey error!"}},
        {"leading bar", "|" + salt, {"ciperText length is 0", "DecryptRks dbRandom failed!"}},
        {"unknown protected text",
         "00112233445566778899|" + salt,
         {"kiv_rks_decrypt failed.", "DecryptRks dbRandom failed!"}},
        {"not hex", "XYZ|" + salt, {"kiv_rks_decrypt failed.", "DecryptRks dbRandom failed!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own database directory, so key stores made for one case cannot help to
        // decrypt the record of the next.
        const std::string dbDir = Path(c.name) + "/";
        MakeDir(dbDir);
        ASSERT_TRUE(WriteFile(RecordPath(dbDir), c.record));
        const std::size_t errorsBefore = ErrorTexts().size();

        const Outcome outcome = Bootstrap(dbDir, logDir_);
        EXPECT_EQ(outcome.check, 0);
        EXPECT_EQ(outcome.key.size(), 64u);
        // Comparing vectors checks the order too: "XYZ|" plus the salt must give the service's
        // error first and DecryptRks' second, and nothing after them.
        EXPECT_EQ(NewErrorTexts(errorsBefore), c.errors);
        const std::string record = ReadFile(RecordPath(dbDir));
        EXPECT_TRUE(IsWellFormedRecord(record)) << record;
        EXPECT_NE(record, c.record);
    }
}

TEST_F(KDTUtilTest, DeletedKeyStoresLoseTheMaterial) {
    const Outcome first = Bootstrap();
    ASSERT_EQ(first.check, 0);
    const std::string firstRecord = ReadFile(RecordPath());
    // The record stays and both key stores go, so its protected part can no longer be turned back
    // into the random text.
    ASSERT_EQ(std::remove((dbDir_ + "rksStore.dat").c_str()), 0);
    ASSERT_EQ(std::remove((dbDir_ + "rksStore_bak.dat").c_str()), 0);
    const std::size_t errorsBefore = ErrorTexts().size();

    // The start itself succeeds without the stores. The loss shows when the record is decrypted;
    // it then counts as unusable and is replaced, which gives a different key.
    const Outcome second = Bootstrap();
    EXPECT_EQ(second.start, 0);
    EXPECT_EQ(second.check, 0);
    EXPECT_EQ(NewErrorTexts(errorsBefore),
              (std::vector<std::string>{"kiv_rks_decrypt failed.", "DecryptRks dbRandom failed!"}));
    const std::string record = ReadFile(RecordPath());
    EXPECT_TRUE(IsWellFormedRecord(record)) << record;
    EXPECT_NE(record, firstRecord);
    EXPECT_EQ(second.key.size(), 64u);
    EXPECT_NE(second.key, first.key);
}

// What follows the record's line is read up to the first line end (kept)
// or 639 bytes; it is part of the salt and is written back as read.
TEST_F(KDTUtilTest, RecordTailBecomesPartOfTheSalt) {
    struct Case {
        const char* name;
        std::string tail;
        std::string storedTail;  // "*" for: cut at 639 bytes
    };
    // In "several lines" reading stops after the first line feed, so just that character is kept
    // from the tail. The 700 characters of the last case hold no line end, so the length limit
    // decides.
    const std::vector<Case> cases = {
        {"line feed", "\n", "\n"},
        {"cr lf", "\r\n", "\r\n"},
        {"several lines", "\nsecond line\nthird line", "\n"},
        {"over 639 bytes", std::string(700, 'X'), "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dbDir = Path(c.name) + "/";
        MakeDir(dbDir);
        const Outcome first = Bootstrap(dbDir, logDir_);
        ASSERT_EQ(first.check, 0);
        const std::string record = ReadFile(RecordPath(dbDir));
        ASSERT_TRUE(WriteFile(RecordPath(dbDir), record + c.tail));
        // The limit counts from the start of the record, not of the tail: with a record of 100
        // characters, 539 of the 700 would be kept.
        const std::string expected =
            c.storedTail == "*" ? (record + c.tail).substr(0, 639) : record + c.storedTail;
        const std::size_t errorsBefore = ErrorTexts().size();

        const Outcome second = Bootstrap(dbDir, logDir_);
        EXPECT_EQ(second.check, 0);
        EXPECT_TRUE(NewErrorTexts(errorsBefore).empty());
        EXPECT_EQ(ReadFile(RecordPath(dbDir)), expected);
        EXPECT_EQ(second.key.size(), 64u);
        // The random text is unchanged, but the kept tail makes the salt longer, and that alone
        // changes the derived key.
        EXPECT_NE(second.key, first.key);
    }
}

TEST_F(KDTUtilTest, EmptyDirectoriesGiveBareFileNames) {
    // With an empty directory the names must stay bare. A separator put in front would point to
    // the root directory instead of the working directory, which is the test's temporary one.
    const Outcome outcome = Bootstrap("", "");
    EXPECT_EQ(outcome.start, 0);
    EXPECT_EQ(outcome.check, 0);
    EXPECT_EQ(KDTUtil::getInst().GetKeyRecordPath(), "sdkcache_config.db");
    for (const char* name : {"sdkcache_config.db", "rksStore.dat", "rksStore_bak.dat", "rks_cache.log"}) {
        EXPECT_TRUE(FileExists(Path(name))) << name;
    }
    EXPECT_TRUE(IsWellFormedRecord(ReadFile(Path("sdkcache_config.db"))));
}

// The start joins the store and log names on with the trailing-separator
// rule itself, whatever form the directories were stored in.
TEST_F(KDTUtilTest, StartJoinsTheFileNamesOnWithOneSeparator) {
    // Removes the trailing slash that SetUp added, so the start has to supply the separator
    // itself.
    const std::string dbDir = dbDir_.substr(0, dbDir_.size() - 1);
    const std::string logDir = logDir_.substr(0, logDir_.size() - 1);
    const Outcome outcome = Bootstrap(dbDir, logDir);
    EXPECT_EQ(outcome.start, 0);
    // The complete listing is compared. It names the two stores and no key record, so the
    // separator rule is shown here for the store names.
    EXPECT_EQ(ListDir(dbDir_), (std::vector<std::string>{"rksStore.dat", "rksStore_bak.dat"}));
    EXPECT_EQ(ListDir(logDir_), std::vector<std::string>{"rks_cache.log"});
}

// The backup store's name (16 characters) no longer fits the service's
// 256-byte path from a database directory of 240 characters on: the service
// then refuses to start rather than keep a store under an empty name.
TEST_F(KDTUtilTest, DatabaseDirectoryTooLongForTheBackupStoreRefusesTheStart) {
    // At 239 characters the path takes 239 + 16 + 1 for the terminating zero = 256 bytes and just
    // fits; at 240 it takes 257.
    for (const std::size_t length : {std::size_t{239}, std::size_t{240}}) {
        SCOPED_TRACE(length);
        const bool fits = length < 240;
        std::string dbDir = Path(fits ? "fits" : "long");
        const std::size_t withoutSeparator = length - 1;
        // Leaves room for at least one slash and a name before the final separator, so the loop
        // can reach the exact length.
        ASSERT_LT(dbDir.size() + 2, withoutSeparator);
        while (dbDir.size() < withoutSeparator) {
            // With 250 characters to fill, names of 100, 100 and 47 are added, each with its
            // slash. With 102 left, a name of 100 would leave one character, room for a slash
            // without a name; so 99 is taken and the next step adds a slash and one letter.
            const std::size_t remaining = withoutSeparator - dbDir.size();
            // Each step adds "/" and a name; never leave a single character.
            const std::size_t name = remaining > 101 ? (remaining == 102 ? 99 : 100) : remaining - 1;
            dbDir += "/" + std::string(name, 'd');
        }
        dbDir += "/";
        ASSERT_EQ(dbDir.size(), length);
        MakeDir(dbDir);
        const std::size_t errorsBefore = ErrorTexts().size();
        // What the working directory holds besides the library's own log.
        const auto listing = [this] {
            std::vector<std::string> names = ListDir(Dir());
            // The library's log is taken out because it may appear during the start, which would
            // make the two listings differ for no relevant reason.
            names.erase(std::remove(names.begin(), names.end(), "qel_util.log"), names.end());
            return names;
        };
        // Taken after the case's directory was made, so that directory is part of both listings.
        const std::vector<std::string> listingBefore = listing();

        const Outcome outcome = Bootstrap(dbDir, logDir_);
        const std::vector<std::string> errors = NewErrorTexts(errorsBefore);
        const std::string prefix = "strcpy_s error, err = ";
        std::vector<std::string> copyErrors;
        // Other errors may be logged as well. Just the copy errors are collected, reduced to the
        // number that follows the prefix.
        for (const std::string& text : errors) {
            if (text.compare(0, prefix.size(), prefix) == 0) {
                copyErrors.push_back(text.substr(prefix.size()));
            }
        }
        if (fits) {
            EXPECT_TRUE(copyErrors.empty());
        } else {
            // Must be an ASSERT, since the first element is read next. The number only has to be
            // nonzero, so the test does not depend on a particular error code.
            ASSERT_EQ(copyErrors.size(), 1u);
            EXPECT_NE(std::stoi(copyErrors[0]), 0);
        }
        EXPECT_EQ(outcome.start, fits ? 0 : kiv::kRksErrParam);
        EXPECT_EQ(FileExists(dbDir + "rksStore.dat"), fits);
        EXPECT_EQ(FileExists(dbDir + "rksStore_bak.dat"), fits);
        // Without a started service no key record can be made.
        EXPECT_EQ(outcome.check, fits ? 0 : 1);
        EXPECT_EQ(FileExists(RecordPath(dbDir)), fits);
        // Nothing, not even a temporary file, is left in the working directory.
        EXPECT_EQ(listing(), listingBefore);
    }
}

// A record that exists but cannot be read is not a missing one: no new
// material is made and the record stays as it is. Each case runs in a child
// that would otherwise block for ever on the FIFO.
TEST_F(KDTUtilTest, UnreadableRecordIsKeptAndNoMaterialIsMade) {
    // Lets the user nobody pass through the temporary directory to reach the paths below it.
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    // The link case points here. The content is compared after the loop to show that nothing was
    // written through the link.
    const std::string elsewhere = Path("elsewhere_record");
    struct Case {
        const char* name;
        std::function<void(const std::string& record)> make;
        bool unprivileged;
        int error;  // the errno the open reports
    };
    // Each case puts something unreadable where the record belongs. The one without permission has
    // to run unprivileged, because root can open a file of mode 0.
    const Case cases[] = {
        {"directory", [](const std::string& record) { MakeDir(record + "/inside"); }, false, EISDIR},
        {"fifo", [](const std::string& record) { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, false, EINVAL},
        {"link",
         [&](const std::string& record) {
             ASSERT_TRUE(WriteFile(elsewhere, "A1B2|salt"));
             ASSERT_EQ(symlink(elsewhere.c_str(), record.c_str()), 0);
         },
         false, ELOOP},
        {"no permission",
         [](const std::string& record) {
             ASSERT_TRUE(WriteFile(record, "A1B2|salt"));
             ASSERT_EQ(chmod(record.c_str(), 0), 0);
         },
         true, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = Path(std::string("work_") + c.name);
        const std::string dbDir = Path(std::string("db_") + c.name) + "/";
        MakeDir(work);
        MakeDir(dbDir);
        // The record is made before ownership changes, so the child owns it. An owner is still
        // refused by mode 0, which gives the expected EACCES.
        c.make(RecordPath(dbDir));
        if (c.unprivileged) {
            ASSERT_TRUE(qeltest::ChownTreeToNobody(work));
            ASSERT_TRUE(qeltest::ChownTreeToNobody(dbDir));
        }
        // lstat looks at a link itself and not at its target, so replacing the link by a regular
        // file would be noticed.
        struct stat before {};
        ASSERT_EQ(lstat(RecordPath(dbDir).c_str(), &before), 0);
        const auto body = [&] {
            // Ends a child that hangs in opening the FIFO; without it the test would wait for that
            // child without limit.
            qeltest::DieAfter(20);
            return Bootstrap(dbDir, work + "/").check;
        };
        // The child works in its own directory and so has a log of its own there. The 97 cannot be
        // mistaken for a check result of 0 or 1 when the directory change fails.
        const int check = c.unprivileged ? qeltest::InChildProcessAsNobody(work, body)
                                         : qeltest::InChildProcess([&] {
                                               return chdir(work.c_str()) == 0 ? body() : 97;
                                           });
        EXPECT_EQ(check, 1);
        std::vector<std::string> errors;
        for (const std::string& line : qeltest::ReadCrLfLines(work + "/qel_util.log")) {
            if (line.find("[ERROR]") != std::string::npos) {
                errors.push_back(line.substr(line.find("]} ") + 3));
            }
        }
        EXPECT_EQ(errors, (std::vector<std::string>{"open key record failed, err = " + std::to_string(c.error),
                                                    "key record can not be read, it is kept"}));
        struct stat after {};
        ASSERT_EQ(lstat(RecordPath(dbDir).c_str(), &after), 0);
        // Inode, mode and size together show that the entry was not replaced by a rename, given
        // other rights or truncated.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    EXPECT_EQ(ReadFile(elsewhere), "A1B2|salt");
}

// The key record in a directory that this process may not write: the
// record and the key stores of an earlier start (by root) belong to nobody,
// the directory does not.
class ReadOnlyDirectoryKDTUtilTest : public KDTUtilTest {
protected:
    void SetUp() override {
        KDTUtilTest::SetUp();
        ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
        work_ = Path("work");
        MakeDir(work_);
        // The first start runs in a child, so this process holds no key material that a later
        // child could inherit instead of reading the files.
        ASSERT_EQ(qeltest::InChildProcess([&] {
                      const Outcome first = Bootstrap();
                      return first.check == 0 && WriteFile(Path("first_key"), first.key) ? 0 : 1;
                  }),
                  0);
    }

    // Runs the key-material steps as nobody; the child's result is
    // CheckDBSaltKey's, or 2 when its key is not the first start's.
    int BootstrapAsNobody(bool sameKey) {
        // Ownership is changed file by file and dbDir_ itself is left out. As nobody, the process
        // can read the record and the stores but cannot create a new name beside them, such as the
        // temporary record.
        EXPECT_TRUE(qeltest::ChownTreeToNobody(work_));
        EXPECT_TRUE(qeltest::ChownTreeToNobody(logDir_));
        for (const std::string& name : qeltest::ListDir(dbDir_)) {
            EXPECT_TRUE(qeltest::ChownTreeToNobody(dbDir_ + name));
        }
        // Read before the child gives up its rights; the child gets the value with its copy of the
        // memory.
        const std::string firstKey = ReadFile(Path("first_key"));
        return qeltest::InChildProcessAsNobody(work_, [&] {
            const Outcome outcome = Bootstrap();
            // A failed check is returned as it is. After a successful one, a different key turns 0
            // into 2, but only if sameKey asks for the comparison.
            return outcome.check != 0 || !sameKey || outcome.key == firstKey ? outcome.check : 2;
        });
    }
    std::vector<std::string> ChildErrors() const {
        std::vector<std::string> errors;
        for (const std::string& line : qeltest::ReadCrLfLines(work_ + "/qel_util.log")) {
            if (line.find("[ERROR]") != std::string::npos) {
                errors.push_back(line.substr(line.find("]} ") + 3));
            }
        }
        return errors;
    }

    std::string work_;
};

TEST_F(ReadOnlyDirectoryKDTUtilTest, NewMaterialThatCannotBeStoredFailsAndKeepsTheOldRecord) {
    // Written before BootstrapAsNobody changes the owners, so the unusable record belongs to
    // nobody like the stores do.
    ASSERT_TRUE(WriteFile(RecordPath(), "no bar in this record"));
    EXPECT_EQ(BootstrapAsNobody(false), 1);
    const std::vector<std::string> errors = ChildErrors();
    // The first and last elements are read next, which an empty vector does not allow. The errors
    // between them are left open.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "localDBKey error!");
    EXPECT_EQ(errors.back(), "store key record failed!");
    EXPECT_EQ(ReadFile(RecordPath()), "no bar in this record");
}

TEST_F(ReadOnlyDirectoryKDTUtilTest, FailedRewriteOfLoadedMaterialIsOnlyLogged) {
    const std::string record = ReadFile(RecordPath());
    // The material was loaded from a good record and needs no new file, so the check succeeds with
    // the same key although the rewrite cannot create its temporary file.
    EXPECT_EQ(BootstrapAsNobody(true), 0);
    EXPECT_EQ(ReadFile(RecordPath()), record);
    EXPECT_EQ(ChildErrors(), std::vector<std::string>{"open temporary key record failed, err = 13"});
    int warnings = 0;
    for (const std::string& line : qeltest::ReadCrLfLines(work_ + "/qel_util.log")) {
        // This message is not among the error lines compared above, so the whole log is searched
        // for it.
        warnings += line.find("rewrite key record failed") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(KDTUtilTest, DerivedKeyIsPbkdf2OfTheMaterialInUpperCaseHex) {
    KDTUtil& kdt = KDTUtil::getInst();
    kdt.SetDbDir(dbDir_);
    // The third argument is what goes into the record file, unchanged. No service is started,
    // since the material is passed in directly.
    ASSERT_TRUE(kdt.SetKeyMaterial("00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100", "line"));
    // A fixed result for fixed input. If the derivation changed, the same record would give
    // another key and databases encrypted with the old one could not be opened.
    EXPECT_EQ(kdt.GetPwdKeyFromKIV(), "1117DF0EAFF73416486D37B234CC54AB23FA31A88CFA07CD8EC7FE2DA1D9C692");
    EXPECT_EQ(ReadFile(RecordPath()), "line");

    // The first argument is the index of the first allocation to fail, the second how many fail,
    // so (0, 1) hits the next one and (0, 0) none.
    QMOS_TestFailAllocations(0, 1);
    EXPECT_EQ(kdt.GetPwdKeyFromKIV(), "");
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"pucDerivedKey null!"});
}

// Allocations of the creation, in order: random bytes, their hex, the
// protected form, its hex, salt bytes, their hex.
class KDTUtilAllocationTest : public KDTUtilTest, public ::testing::WithParamInterface<int> {};

TEST_P(KDTUtilAllocationTest, FailedAllocationCreatesNoMaterial) {
    // Indexed by the failing allocation. Entries 0 and 1 return as 4 and 5 because the salt is
    // made by the same two steps as the random text, random bytes and then their hex.
    static const char* const kErrors[] = {
        "pRandBuf is null!",
        "pRandOut is null!",
        "QMOS_MemMallocSetNull pucCipherText failed",
        "ZOLT_MALLOC pcCipherString failed",
        "pRandBuf is null!",
        "pRandOut is null!",
    };
    KDTUtil& kdt = KDTUtil::getInst();
    kdt.SetDbDir(dbDir_);
    kdt.SetLogDir(logDir_);
    // The service is started before failures are armed; its own allocations would otherwise shift
    // the index.
    ASSERT_EQ(kdt.StartRKS(), 0);
    QMOS_TestFailAllocations(GetParam(), 1);
    EXPECT_EQ(SqliteInterfaceManager::getInst().CheckDBSaltKey(), 1);
    // Disarmed before the service is stopped, so the failure stays confined to CheckDBSaltKey.
    QMOS_TestFailAllocations(0, 0);
    kdt.StopRKS();

    EXPECT_EQ(ErrorTexts(), (std::vector<std::string>{"localDBKey is empty!", kErrors[GetParam()],
                                                      "generate random or encrypt failed!"}));
    EXPECT_FALSE(FileExists(RecordPath()));
}

// The upper end is exclusive: the values are 0 to 5, one for each entry of kErrors.
INSTANTIATE_TEST_SUITE_P(EachAllocation, KDTUtilAllocationTest, ::testing::Range(0, 6));

}  // namespace
}  // namespace commonutil
