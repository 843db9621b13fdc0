/*
 * Runs the QMOS functions against the real operating system: files, locks, directories, threads,
 * semaphores, sleeps, allocation and strings. The file tests work in a temporary directory that is
 * also the working directory, so "a.txt" and Path("a.txt") name the same file; direct calls such
 * as lstat, chmod and mkfifo set up cases and check results independently of QMOS. The QMOS_Test
 * functions change state that outlives the call, so each test that uses one either resets it or
 * makes enough calls to use up the failures it asked for. The tests that hand files to another
 * user with chown need the privilege to do so.
 */
#include "os_adapter/os_adapter.h"

#include "support/TestSupport.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <future>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace {

using qeltest::TempDirTest;

class OsAdapterTest : public TempDirTest {};

TEST_F(OsAdapterTest, FileRoundTrip) {
    QMOS_FILE* out = QMOS_Fopen("a.txt", "wb");
    ASSERT_NE(out, nullptr);
    const char data[] = "first line\n";
    // Passing an item size of 1 makes the returned item count equal the number of bytes, so it can
    // be compared with strlen directly.
    EXPECT_EQ(QMOS_Fwrite(data, 1, std::strlen(data), out), std::strlen(data));
    EXPECT_GT(QMOS_Fprintf(out, "%s-%d\n", "second", 2), 0);
    EXPECT_EQ(QMOS_Fflush(out), 0);
    EXPECT_EQ(QMOS_Fclose(out), 0);

    QMOS_FILE* append = QMOS_Fopen("a.txt", "ab+");
    ASSERT_NE(append, nullptr);
    QMOS_Fprintf(append, "%s", "third\n");
    // Origin 2 is the end of the file. The 26 bytes expected next are 11 for "first line\n", 9 for
    // "second-2\n" and 6 for "third\n", which shows that append mode kept the first two lines.
    ASSERT_EQ(QMOS_Fseek(append, 0, 2), 0);
    EXPECT_EQ(QMOS_Ftell(append), 26);
    EXPECT_EQ(QMOS_Fclose(append), 0);

    QMOS_FILE* in = QMOS_Fopen("a.txt", "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(QMOS_Fseek(in, 0, 2), 0);
    EXPECT_EQ(QMOS_Ftell(in), 26);
    // Origin 0 is the start of the file. Without this step the stream would still be at its end
    // and the loop below would read no lines.
    ASSERT_EQ(QMOS_Fseek(in, 0, 0), 0);
    std::vector<std::string> lines;
    char buffer[640];
    // Each call gives one line with its newline kept, and null at the end of the file ends the
    // loop. The buffer is far longer than any line here, so no line is split over two reads.
    while (QMOS_Fgets(buffer, sizeof buffer, in) != nullptr) {
        lines.emplace_back(buffer);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second-2\n", "third\n"}));
    EXPECT_EQ(QMOS_Fclose(in), 0);

    // "w" truncates.
    QMOS_FILE* again = QMOS_Fopen("a.txt", "w");
    ASSERT_NE(again, nullptr);
    QMOS_Fprintf(again, "%s", "x");
    QMOS_Fclose(again);
    EXPECT_EQ(qeltest::ReadFile("a.txt"), "x");
}

// Names in dir other than those given: temporary files left behind.
std::vector<std::string> OtherNames(const std::string& dir, const std::set<std::string>& known) {
    std::vector<std::string> others;
    QMOS_DIR* listing = QMOS_OpenDir(dir.c_str());
    QMOS_DirEntry buffer;
    QMOS_DirEntry* entry = nullptr;
    while (listing != nullptr && QMOS_ReadDir_S(listing, &buffer, &entry) == 0) {
        // The name is copied because the entry lies in buffer, which the next read fills again.
        const std::string name = entry->name;
        // The "." and ".." entries are part of every listing and would otherwise count as
        // leftovers.
        if (name != "." && name != ".." && known.count(name) == 0) {
            others.push_back(name);
        }
    }
    QMOS_CloseDir(listing);
    return others;
}

// Uses lstat so that a link is described itself and not its target. The mask keeps the permission,
// set-id and sticky bits and drops the file type. A path that can't be examined gives 0, which
// matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(OsAdapterTest, ReplaceFileSwapsTheWholeFileOrNothing) {
    using qeltest::MakeDir;
    using qeltest::ReadFile;
    using qeltest::WriteFile;
    const std::string file = Path("f");

    // A new file takes the mode asked for; a replaced one keeps its own.
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "new", 3), QMOS_REPLACE_DONE);
    EXPECT_EQ(ReadFile(file), "new");
    // No mode was passed, so this checks the default of 0600.
    EXPECT_EQ(ModeOf(file), 0600u);
    // 0640 differs both from the default and from the 0644 passed next, so the mode found
    // afterwards shows which of the three was used.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "second", 6, 0644), QMOS_REPLACE_DONE);
    EXPECT_EQ(ReadFile(file), "second");
    EXPECT_EQ(ModeOf(file), 0640u);
    // Zero bytes is a valid content: the file is still created, with the mode asked for.
    EXPECT_EQ(QMOS_ReplaceFile(Path("g").c_str(), "", 0, 0644), QMOS_REPLACE_DONE);
    EXPECT_EQ(ModeOf(Path("g")), 0644u);
    // The fixed name an earlier writer used is nobody's business now.
    ASSERT_TRUE(WriteFile(file + ".tmp", "someone else's"));
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "third", 5), QMOS_REPLACE_DONE);
    EXPECT_EQ(ReadFile(file + ".tmp"), "someone else's");
    EXPECT_TRUE(OtherNames(Dir(), {"f", "g", "f.tmp"}).empty());

    // Anything but a regular file is left as it is: a link (and its
    // target), a directory, a FIFO.
    ASSERT_TRUE(WriteFile(Path("victim"), "untouched"));
    // The link points at a real file, so a write that followed it would show up as changed text in
    // "victim".
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("link").c_str()), 0);
    const std::string dir = Path("d");
    MakeDir(dir);
    ASSERT_TRUE(WriteFile(dir + "/inside", "kept"));
    // The FIFO has no reader. A plain blocking open for writing would hang the test here instead
    // of failing it.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "d", "fifo"}) {
        SCOPED_TRACE(name);
        // Cleared in each round, so the EINVAL checked below can't be left over from the round
        // before.
        errno = 0;
        EXPECT_EQ(QMOS_ReplaceFile(Path(name).c_str(), "lost", 4), QMOS_REPLACE_NOT_REGULAR);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ReadFile(Path("victim")), "untouched");
    EXPECT_EQ(ReadFile(dir + "/inside"), "kept");
    EXPECT_EQ(QMOS_GetFileKind(Path("link").c_str()), QMOS_FILE_OTHER);
    EXPECT_EQ(QMOS_GetFileKind(Path("fifo").c_str()), QMOS_FILE_OTHER);

    // The parent directory doesn't exist, so no new file can be created beside the target. This is
    // reported as a result of its own, apart from the refusal of a target that isn't a regular
    // file.
    EXPECT_EQ(QMOS_ReplaceFile(Path("missing/f").c_str(), "x", 1), QMOS_REPLACE_OPEN_FAILED);
    EXPECT_TRUE(OtherNames(Dir(), {"f", "g", "f.tmp", "victim", "link", "d", "fifo"}).empty());
}

// What another user put at the path never receives what is written: the
// new file is the caller's. FIXED_MODE ignores the old mode, OWNED_ONLY
// leaves another user's file as it is.
TEST_F(OsAdapterTest, ReplacedFileIsTheCallersAndOptionsFixTheModeOrKeepOffOthersFiles) {
    using qeltest::ReadFile;
    using qeltest::WriteFile;
    const std::string file = Path("planted");
    // Puts a file owned by another user at the path, with mode 0640. It runs again before each
    // case because a successful replace leaves a file owned by the caller. A failed ASSERT in here
    // ends just the lambda, not the test around it.
    const auto plant = [&file] {
        ASSERT_TRUE(WriteFile(file, "planted"));
        ASSERT_EQ(chown(file.c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    };
    struct stat st {};

    plant();
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "mine", 4), QMOS_REPLACE_DONE);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the file was handed to the planted file's owner";
    EXPECT_EQ(st.st_gid, getegid());
    // Without a flag the new file takes the planted file's 0640, though not its owner or group.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    plant();
    // Same planted 0640, but with the fixed-mode flag the 0600 argument wins.
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "mine", 4, 0600, QMOS_REPLACE_FIXED_MODE), QMOS_REPLACE_DONE);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    plant();
    errno = 0;
    EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), "mine", 4, 0600, QMOS_REPLACE_OWNED_ONLY), QMOS_REPLACE_NOT_OWNED);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, qeltest::kNobody);
    EXPECT_EQ(ReadFile(file), "planted");
    // The refused replace must leave no temporary file either: the directory holds the planted
    // file and nothing else.
    EXPECT_EQ(qeltest::ListDir(Dir()), std::vector<std::string>{"planted"});
}

// The owner checks that key material relies on, each through a descriptor
// or a look that never follows a link or blocks.
TEST_F(OsAdapterTest, OwnerChecksOfFilesAndDirectories) {
    using qeltest::ReadFile;
    using qeltest::WriteFile;
    using qeltest::MakeDir;
    ASSERT_TRUE(WriteFile(Path("mine"), "mine"));
    ASSERT_TRUE(WriteFile(Path("theirs"), "theirs"));
    ASSERT_EQ(chown(Path("theirs").c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
    ASSERT_EQ(symlink(Path("mine").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    MakeDir(Path("dir"));

    QMOS_FILE* mine = QMOS_FopenOwned(Path("mine").c_str(), "rb");
    EXPECT_NE(mine, nullptr);
    QMOS_Fclose(mine);
    struct Case {
        const char* name;
        int error;
    };
    // Each name fails for a different reason and has its own errno, and the loop expects the same
    // value from opening and from removing. "link" gives ELOOP although its target belongs to the
    // caller, so the link itself is refused.
    const Case refused[] = {{"theirs", EPERM}, {"link", ELOOP}, {"fifo", EINVAL}, {"dir", EISDIR}, {"absent", ENOENT}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(QMOS_FopenOwned(Path(c.name).c_str(), "rb"), nullptr);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(QMOS_RemoveOwnedFile(Path(c.name).c_str()), -1);
        EXPECT_EQ(errno, c.error);
    }
    // The refused removal must have left the other user's file in place with its content.
    EXPECT_EQ(ReadFile(Path("theirs")), "theirs");
    EXPECT_EQ(QMOS_GetFileKind(Path("link").c_str()), QMOS_FILE_OTHER);
    EXPECT_EQ(QMOS_GetFileKind(Path("fifo").c_str()), QMOS_FILE_OTHER);
    // With mode 0 the owner has no read permission, so a removal that first opened the file for
    // reading could fail for an ordinary user.
    ASSERT_EQ(chmod(Path("mine").c_str(), 0), 0);
    EXPECT_EQ(QMOS_RemoveOwnedFile(Path("mine").c_str()), 0) << "removal needs no read permission";
    EXPECT_FALSE(qeltest::FileExists(Path("mine")));

    struct DirCase {
        const char* name;
        unsigned int mode;
        bool nobodys;
        int trust;
    };
    // Write permission for the group is accepted (0775), but for others it is not (0757). The
    // sticky bit makes no difference: 01777 is still reported as writable by others.
    const DirCase dirs[] = {
        {"private", 0700, false, QMOS_DIR_TRUSTED},
        {"group-writable", 0775, false, QMOS_DIR_TRUSTED},
        {"others-writable", 0757, false, QMOS_DIR_OTHERS_WRITABLE},
        {"sticky-others-writable", 01777, false, QMOS_DIR_OTHERS_WRITABLE},
        {"another user's", 0755, true, QMOS_DIR_FOREIGN_OWNER},
    };
    for (const DirCase& c : dirs) {
        SCOPED_TRACE(c.name);
        const std::string dir = Path(std::string("d-") + c.name);
        MakeDir(dir);
        // Sets the exact mode after creation, since the process umask can take bits away from the
        // mode given to a newly made directory.
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.nobodys) {
            ASSERT_EQ(chown(dir.c_str(), qeltest::kNobody, qeltest::kNobodyGroup), 0);
        }
        // Start values that differ from the expected ones: no case uses mode 0, and a run as root
        // expects owner 0. The checks below then show that the call really filled both in.
        unsigned int owner = 1;
        unsigned int mode = 0;
        EXPECT_EQ(QMOS_CheckDirTrust(dir.c_str(), &owner, &mode), c.trust);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(owner, c.nobodys ? qeltest::kNobody : geteuid());
    }
    EXPECT_EQ(QMOS_CheckDirTrust(Path("theirs").c_str()), QMOS_DIR_NOT_A_DIRECTORY);
    // The trailing slash makes the system look the name up as a directory, which fails for a plain
    // file. The answer must be the same as without the slash, not the unknown result.
    EXPECT_EQ(QMOS_CheckDirTrust((Path("theirs") + "/").c_str()), QMOS_DIR_NOT_A_DIRECTORY);
    errno = 0;
    EXPECT_EQ(QMOS_CheckDirTrust(Path("absent").c_str()), QMOS_DIR_UNKNOWN);
    EXPECT_EQ(errno, ENOENT);
    // Root's directory is trusted by every user.
    ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
    EXPECT_EQ(qeltest::InChildProcessAsNobody(Dir(), [this] { return QMOS_CheckDirTrust(Dir().c_str()); }),
              QMOS_DIR_TRUSTED);
}

TEST_F(OsAdapterTest, FailReadsFailsTheChosenReadsAsAnIoError) {
    ASSERT_TRUE(qeltest::WriteFile(Path("f"), "abcdef"));
    QMOS_FILE* file = QMOS_FopenRegular(Path("f").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Lets one read pass, then fails one. Of the three reads below, the first returns "ab", the
    // second fails and the third works again.
    QMOS_TestFailReads(1, 1);
    char buffer[4] = {};
    EXPECT_EQ(QMOS_Fread(buffer, 1, 2, file), 2u);
    EXPECT_EQ(QMOS_Ferror(file), 0);
    errno = 0;
    EXPECT_EQ(QMOS_Fread(buffer, 1, 2, file), 0u);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(QMOS_Ferror(file), 0);
    EXPECT_EQ(QMOS_Fread(buffer, 1, 2, file), 2u) << "only the chosen read fails";
    EXPECT_NE(QMOS_Ferror(file), 0) << "the error stays with the stream";
    QMOS_Fclose(file);
    // A fresh stream starts without the error mark. Reading 6 bytes in steps of 4 gives 4 and then
    // 2, so a short count alone doesn't mean failure; the error mark tells the two apart.
    file = QMOS_FopenRegular(Path("f").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(QMOS_Fread(buffer, 1, 4, file), 4u);
    EXPECT_EQ(QMOS_Fread(buffer, 1, 4, file), 2u);
    EXPECT_EQ(QMOS_Ferror(file), 0) << "the end of the file is no error";
    QMOS_Fclose(file);
}

// Four threads replace the same file 50 times each, 200 replaces in all, and each thread writes
// 4096 copies of its own letter. Any mixture of two writers would show as two letters or a wrong
// size.
TEST_F(OsAdapterTest, ConcurrentReplacesLeaveOneWholeFile) {
    const std::string file = Path("shared");
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The path is shared by reference, which holds because all threads are joined before it
        // goes out of scope.
        writers.emplace_back([&file, w] {
            const std::string text(4096, static_cast<char>('a' + w));
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(QMOS_ReplaceFile(file.c_str(), text.data(), text.size()), QMOS_REPLACE_DONE);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    const std::string text = qeltest::ReadFile(file);
    ASSERT_EQ(text.size(), 4096u);
    // Whichever writer came last is acceptable, so the first character picks the letter that the
    // other 4095 must match. The size check before it ensures that there is a first character.
    EXPECT_EQ(text, std::string(4096, text[0]));
    EXPECT_TRUE(OtherNames(Dir(), {"shared"}).empty());
}

TEST_F(OsAdapterTest, FopenRegularOpensOnlyRegularFilesAndNeverBlocks) {
    using qeltest::ReadFile;
    using qeltest::WriteFile;
    ASSERT_TRUE(WriteFile(Path("plain"), "content"));
    ASSERT_TRUE(WriteFile(Path("target"), "target"));
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    qeltest::MakeDir(Path("dir"));

    QMOS_FILE* in = QMOS_FopenRegular(Path("plain").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(QMOS_Fread(buffer, 1, sizeof buffer, in), 7u);
    QMOS_Fclose(in);

    struct Case {
        const char* name;
        int error;
    };
    // The refusals must be the same for reading, truncating, appending and updating. With the
    // FIFO, a blocking open would hang in some of these modes.
    for (const char* mode : {"rb", "wb", "ab", "r+"}) {
        for (const Case& c : {Case{"link", ELOOP}, Case{"fifo", EINVAL}, Case{"dir", EISDIR}}) {
            SCOPED_TRACE(std::string(mode) + " " + c.name);
            errno = 0;
            EXPECT_EQ(QMOS_FopenRegular(Path(c.name).c_str(), mode), nullptr);
            EXPECT_EQ(errno, c.error);
        }
    }
    // The "wb" round aimed at the link, so this shows that its target was not truncated.
    EXPECT_EQ(ReadFile(Path("target")), "target");
    errno = 0;
    EXPECT_EQ(QMOS_FopenRegular(Path("absent").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // "w" truncates only a file it has found regular; "x" creates only.
    QMOS_FILE* out = QMOS_FopenRegular(Path("plain").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    QMOS_Fprintf(out, "%s", "new");
    QMOS_Fclose(out);
    EXPECT_EQ(ReadFile(Path("plain")), "new");
    // "plain" exists, so exclusive creation must fail; the next line passes a mode that doesn't
    // start with a known letter.
    EXPECT_EQ(QMOS_FopenRegular(Path("plain").c_str(), "wbx"), nullptr);
    EXPECT_EQ(QMOS_FopenRegular(Path("plain").c_str(), "q"), nullptr);
}

TEST_F(OsAdapterTest, LockFileExcludesAnotherProcessUntilReleased) {
    const std::string lockPath = Path("dir.lock");
    const int lock = QMOS_LockFile(lockPath.c_str());
    ASSERT_GE(lock, 0);
    EXPECT_EQ(ModeOf(lockPath), 0600u);

    // A child process waits for the lock, then writes its mark.
    const std::string mark = Path("mark");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int childLock = QMOS_LockFile(lockPath.c_str());
        const bool written = childLock >= 0 && qeltest::WriteFile(mark, "child");
        QMOS_UnlockFile(childLock);
        // _exit leaves the child at once, without running the exit handlers or flushing the output
        // buffers it copied from the parent, which could print test output twice. The exit status
        // carries the result: 0 if the lock was taken and the mark written.
        _exit(written ? 0 : 1);
    }
    // The child cannot get past the lock while this process holds it.
    int status = 0;
    for (int i = 0; i < 20; ++i) {
        // WNOHANG returns 0 while the child is still running. Twenty rounds of 5 ms watch it for
        // at least 100 ms, and a child that got past the lock would end and be noticed.
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(qeltest::FileExists(mark));
    // Must come before the blocking waitpid below: the child waits for this lock, and the parent
    // would be waiting for the child.
    QMOS_UnlockFile(lock);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(qeltest::ReadFile(mark), "child");

    // The lock file is opened as a regular file only.
    ASSERT_EQ(mkfifo(Path("fifo.lock").c_str(), 0600), 0);
    EXPECT_EQ(QMOS_LockFile(Path("fifo.lock").c_str()), -1);
    EXPECT_EQ(QMOS_LockFile(""), -1);
}

TEST_F(OsAdapterTest, LockFileHeldForEverFailsOnceItsWaitRunsOut) {
    // flock conflicts between two open files of one process as between two
    // processes, so the holder here stands for a process that never lets go.
    const std::string lockPath = Path("held.lock");
    const int holder = QMOS_LockFile(lockPath.c_str());
    ASSERT_GE(holder, 0);
    // A wait of 0 makes an attempt without waiting and 30 waits briefly; both must end with the
    // same error.
    for (const unsigned int waitMs : {0u, 30u}) {
        errno = 0;
        EXPECT_EQ(QMOS_LockFile(lockPath.c_str(), waitMs), -1) << waitMs;
        EXPECT_EQ(errno, ETIMEDOUT) << waitMs;
    }
    // The default bound follows the sleep scale, as every other wait does.
    QMOS_TestSetSleepScale(0.01);
    EXPECT_EQ(QMOS_LockFile(lockPath.c_str()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    QMOS_TestSetSleepScale(1.0);
    QMOS_UnlockFile(holder);
    // A wait of 0 still succeeds when the lock is free, so the limit applies to waiting and not to
    // the first attempt.
    const int again = QMOS_LockFile(lockPath.c_str(), 0);
    EXPECT_GE(again, 0);
    QMOS_UnlockFile(again);
}

TEST_F(OsAdapterTest, FsyncWritesBufferedDataThrough) {
    QMOS_FILE* out = QMOS_Fopen("s.txt", "wb");
    ASSERT_NE(out, nullptr);
    const char data[] = "buffered";
    ASSERT_EQ(QMOS_Fwrite(data, 1, std::strlen(data), out), std::strlen(data));
    EXPECT_EQ(QMOS_Fsync(out), 0);
    // Still open: the data has left the stream's buffer.
    EXPECT_EQ(qeltest::ReadFile("s.txt"), "buffered");
    EXPECT_EQ(QMOS_Fclose(out), 0);

    errno = 0;
    EXPECT_EQ(QMOS_Fsync(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(OsAdapterTest, FopenFailsWithNull) {
    qeltest::MakeDir(Path("dir"));
    for (const char* mode : {"rb", "ab+", "w", "wb"}) {
        SCOPED_TRACE(mode);
        // Fails even for reading, although the C library's own fopen can open a directory with
        // "rb" on Linux.
        EXPECT_EQ(QMOS_Fopen("dir", mode), nullptr);
        EXPECT_EQ(QMOS_Fopen("missing/a.txt", mode), nullptr);
        EXPECT_EQ(QMOS_Fopen(nullptr, mode), nullptr);
    }
    EXPECT_EQ(QMOS_Fopen("absent.txt", "rb"), nullptr);
    EXPECT_FALSE(qeltest::FileExists(Path("absent.txt")));
}

TEST_F(OsAdapterTest, PathOperations) {
    errno = 0;
    // Mode 0 asks just whether the path exists, without testing any permission.
    EXPECT_EQ(QMOS_Access("nothing", 0), -1);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_EQ(QMOS_MkDir("sub", 0755), 0);
    EXPECT_EQ(QMOS_Access("sub", 0), 0);
    EXPECT_EQ(QMOS_MkDir("sub", 0755), -1);
    EXPECT_EQ(QMOS_MkDir("missing/deeper", 0755), -1);

    ASSERT_TRUE(qeltest::WriteFile(Path("old.txt"), "data"));
    QMOS_Rename("old.txt", "sub/new.txt");
    EXPECT_EQ(qeltest::ReadFile(Path("sub/new.txt")), "data");
    QMOS_Remove("sub/new.txt");
    EXPECT_FALSE(qeltest::FileExists(Path("sub/new.txt")));

    char cwd[260];
    ASSERT_NE(QMOS_GetCwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), Dir());
    // Two bytes hold nothing longer than "/" and its terminator, so the call must fail instead of
    // cutting the path short.
    char tiny[2];
    EXPECT_EQ(QMOS_GetCwd(tiny, sizeof tiny), nullptr);
}

TEST_F(OsAdapterTest, DirectoryListing) {
    qeltest::MakeDir(Path("list"));
    // 255 bytes is the longest file name on common Linux file systems, so this checks that an
    // entry has room for it and its terminator.
    const std::string longName(255, 'n');
    for (const std::string& name : {std::string("a.log"), std::string("b.log"), longName}) {
        ASSERT_TRUE(qeltest::WriteFile(Path("list/" + name), ""));
    }
    QMOS_DIR* dir = QMOS_OpenDir("list");
    ASSERT_NE(dir, nullptr);
    std::set<std::string> names;
    QMOS_DirEntry buffer;
    QMOS_DirEntry* entry = nullptr;
    while (QMOS_ReadDir_S(dir, &buffer, &entry) == 0) {
        // The entry points into the caller's own buffer, so each name has to be copied out before
        // the next read. At the end of the listing the pointer is set to null, as checked after
        // the loop.
        ASSERT_EQ(entry, &buffer);
        names.insert(entry->name);
    }
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(QMOS_CloseDir(dir), 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.log", "b.log", longName}));

    EXPECT_EQ(QMOS_OpenDir("absent"), nullptr);
    EXPECT_EQ(QMOS_OpenDir(nullptr), nullptr);
}

// One mutex and the plain counter it guards, shared by all threads of the test. The counter isn't
// atomic, so its final value is exact only if the mutex really excludes.
struct CounterState {
    QMOS_Mutex mutex;
    long counter = 0;
};

unsigned int IncrementMany(void* arg) {
    CounterState* state = static_cast<CounterState*>(arg);
    for (int i = 0; i < 10000; ++i) {
        QMOS_MutexLock(&state->mutex);
        QMOS_MutexLock(&state->mutex);  // recursive: the owner takes it again
        ++state->counter;
        // Two locks need two unlocks. After the first the thread still owns the mutex, and the
        // second lets another thread in.
        QMOS_MutexUnLock(&state->mutex);
        QMOS_MutexUnLock(&state->mutex);
    }
    return 0;
}

TEST_F(OsAdapterTest, RecursiveMutexKeepsCounterExact) {
    CounterState state;
    ASSERT_EQ(QMOS_MutexInitRecursive(&state.mutex, 0), 0);
    constexpr int kThreads = 8;
    QMOS_PthreadT threads[kThreads];
    for (QMOS_PthreadT& thread : threads) {
        ASSERT_EQ(QMOS_PthreadCreate(&thread, nullptr, &IncrementMany, &state), 0);
    }
    for (QMOS_PthreadT thread : threads) {
        EXPECT_EQ(QMOS_PthreadJoin(thread, nullptr), 0);
    }
    // 8 threads with 10000 rounds each give 80000; a lost update would leave less.
    EXPECT_EQ(state.counter, kThreads * 10000L);
    QMOS_MutexDestroy(&state.mutex);
}

unsigned int ReturnArgument(void* arg) { return *static_cast<unsigned int*>(arg) * 2u; }

TEST_F(OsAdapterTest, JoinDeliversResult) {
    // The largest value doubles to 0xFFFFFFFE, so the full unsigned range has to come back through
    // join. The thread reads the loop variable by address, which works because it is joined within
    // the same round.
    for (unsigned int value : {0u, 21u, 0x7FFFFFFFu}) {
        QMOS_PthreadT thread = 0;
        ASSERT_EQ(QMOS_PthreadCreate(&thread, nullptr, &ReturnArgument, &value), 0);
        // Starts at 1 because every expected result is even, so a join that stored nothing would
        // be noticed.
        unsigned int result = 1;
        ASSERT_EQ(QMOS_PthreadJoin(thread, &result), 0);
        EXPECT_EQ(result, value * 2u);
    }
    QMOS_PthreadT thread = 0;
    int attr = 0;
    // An attribute that isn't null and a missing start function are both refused. No thread may
    // start here, since ReturnArgument would read through the null argument.
    EXPECT_NE(QMOS_PthreadCreate(&thread, &attr, &ReturnArgument, nullptr), 0);
    EXPECT_NE(QMOS_PthreadCreate(&thread, nullptr, nullptr, nullptr), 0);
}

// Two semaphores that pass the turn back and forth: request wakes the worker, reply wakes the
// test.
struct PingPong {
    QMOS_Sem request;
    QMOS_Sem reply;
    int rounds = 0;  // written by the worker between the two semaphores
};

unsigned int Answer(void* arg) {
    PingPong* state = static_cast<PingPong*>(arg);
    for (int i = 0; i < 100; ++i) {
        QMOS_SemWait(&state->request);
        ++state->rounds;
        QMOS_SemPost(&state->reply);
    }
    return 0;
}

TEST_F(OsAdapterTest, SemaphoreHandsOffBetweenThreads) {
    PingPong state;
    ASSERT_EQ(QMOS_SemInit(&state.request, 0, 0), 0);
    ASSERT_EQ(QMOS_SemInit(&state.reply, 0, 0), 0);
    QMOS_PthreadT thread = 0;
    ASSERT_EQ(QMOS_PthreadCreate(&thread, nullptr, &Answer, &state), 0);
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(QMOS_SemPost(&state.request), 0);
        ASSERT_EQ(QMOS_SemWait(&state.reply), 0);
        // Reading the plain int here is sound because the worker raised it before posting reply,
        // and won't touch it again until the next request.
        ASSERT_EQ(state.rounds, i);
    }
    // The worker stops after 100 rounds, matching the loop above. It has to be gone before the
    // counting check, or it could take posts meant for this thread.
    ASSERT_EQ(QMOS_PthreadJoin(thread, nullptr), 0);

    // Counting: posts made before the waits are all taken.
    for (int i = 0; i < 3; ++i) {
        QMOS_SemPost(&state.request);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QMOS_SemWait(&state.request), 0);
    }
    QMOS_SemDestroy(&state.request);
    QMOS_SemDestroy(&state.reply);
    // A nonzero second argument is refused.
    EXPECT_NE(QMOS_SemInit(&state.request, 1, 0), 0);
}

TEST_F(OsAdapterTest, SleepScale) {
    EXPECT_EQ(QMOS_TestGetSleepScale(), 1.0);
    QMOS_TestSetSleepScale(0.0);
    EXPECT_EQ(QMOS_TestGetSleepScale(), 0.0);
    QMOS_SleepMs(3600000);  // an hour: returns at once under scale 0
    QMOS_TestSetSleepScale(1e-9);
    QMOS_SleepMs(3600000);  // 3.6 microseconds
    QMOS_TestSetSleepScale(1.0);
    QMOS_SleepMs(0);
}

TEST_F(OsAdapterTest, FailAllocations) {
    std::vector<void*> blocks;
    // Lets two calls pass, then fails three: calls 0 and 1 succeed, 2 to 4 return null, 5 and 6
    // succeed again.
    QMOS_TestFailAllocations(2, 3);
    for (int i = 0; i < 7; ++i) {
        blocks.push_back(QMOS_MemMallocS(16, 0, __LINE__, __FILE__));
    }
    const std::vector<bool> expected{true, true, false, false, false, true, true};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(blocks[i] != nullptr, expected[i]) << "call " << i;
    }
    for (void* block : blocks) {
        // Three of the blocks are null, so this also checks that freeing null is accepted.
        QMOS_MemFreeD(block, __LINE__, __FILE__);
    }

    QMOS_TestFailAllocations(0, 1);
    QMOS_TestFailAllocations(0, 0);  // turns the seam off again
    // Would return null if the failure set up two lines above were still active. A size of 0 must
    // give a real block too, so null means failure even for an empty request.
    void* block = QMOS_MemMallocS(0, 0, __LINE__, __FILE__);
    EXPECT_NE(block, nullptr);
    // Frees through the address of the pointer and sets it to null, which makes the repeated call
    // below harmless. A null address is accepted as well.
    QMOS_MemFreeSetNullD(&block, __LINE__, __FILE__);
    EXPECT_EQ(block, nullptr);
    QMOS_MemFreeSetNullD(&block, __LINE__, __FILE__);
    QMOS_MemFreeSetNullD(nullptr, __LINE__, __FILE__);
}

// The number travels inside the pointer itself, so nothing has to stay alive for the thread to
// read.
unsigned int ReturnArg(void* arg) { return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(arg)); }

TEST_F(OsAdapterTest, FailThreadStartsFailsTheChosenStartsOnly) {
    // Start 0 works, 1 and 2 fail, 3 works. The failure arrives as the return value EAGAIN, and
    // the threads that did start return 7 and 10.
    QMOS_TestFailThreadStarts(1, 2);
    const std::vector<bool> expected{true, false, false, true};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QMOS_PthreadT thread = 0;
        const int rc = QMOS_PthreadCreate(&thread, nullptr, &ReturnArg, reinterpret_cast<void*>(i + 7));
        ASSERT_EQ(rc == 0, expected[i]) << "start " << i;
        if (rc == 0) {
            unsigned int result = 0;
            EXPECT_EQ(QMOS_PthreadJoin(thread, &result), 0);
            EXPECT_EQ(result, i + 7);
        } else {
            EXPECT_EQ(rc, EAGAIN);
        }
    }
}

TEST_F(OsAdapterTest, HeldSleepsBeginOnlyWhenReleased) {
    QMOS_TestHoldSleeps(true);
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread sleeper([&] {
        QMOS_SleepMs(0);
        finished.set_value();
    });
    // Held: not even a sleep of 0 ms returns. The wait is a bound, not a
    // measurement: a working seam always lets it expire.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Has to come before join, since the sleeper can't finish while sleeps are held.
    QMOS_TestHoldSleeps(false);
    sleeper.join();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    QMOS_SleepMs(0);  // released: returns at once

    // Only sleeps of at least the given length wait.
    QMOS_TestSetSleepScale(0.0);
    QMOS_TestHoldSleeps(true, 1000);
    // Just below the limit of 1000, so it returns. If it were held the test would hang, because
    // the release comes later on this same thread.
    QMOS_SleepMs(999);
    QMOS_TestHoldSleeps(false);
    QMOS_TestSetSleepScale(1.0);
}

TEST_F(OsAdapterTest, GetEnvReadsTheEnvironment) {
    // The value contains '=' and a space: only the first '=' of an environment entry ends the
    // name, and the rest must come back unchanged.
    ASSERT_EQ(setenv("QEL_OS_ADAPTER_TEST_VALUE", "a=b c", 1), 0);
    EXPECT_EQ(QMOS_GetEnv("QEL_OS_ADAPTER_TEST_VALUE"), "a=b c");
    ASSERT_EQ(unsetenv("QEL_OS_ADAPTER_TEST_VALUE"), 0);
    // An unset variable and a null name both read as empty, so callers can't tell unset from
    // empty.
    EXPECT_EQ(QMOS_GetEnv("QEL_OS_ADAPTER_TEST_VALUE"), "");
    EXPECT_EQ(QMOS_GetEnv(nullptr), "");
}

// Counts its failed allocations in a local variable and stores the total once at the end, in an
// int that belongs to this thread alone.
unsigned int AllocateMany(void* arg) {
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        void* block = QMOS_MemMallocS(8, 0, __LINE__, __FILE__);
        failures += block == nullptr ? 1 : 0;
        QMOS_MemFreeD(block, __LINE__, __FILE__);
    }
    *static_cast<int*>(arg) = failures;
    return 0;
}

TEST_F(OsAdapterTest, FailAllocationsCountsExactlyAcrossThreads) {
    // Four threads make 4000 allocations, more than the 500 that pass first plus the 1000 that
    // fail. The whole range is therefore used, and the failures over all threads must add up to
    // exactly 1000, however they are divided.
    QMOS_TestFailAllocations(500, 1000);
    constexpr int kThreads = 4;
    int failures[kThreads] = {};
    QMOS_PthreadT threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(QMOS_PthreadCreate(&threads[i], nullptr, &AllocateMany, &failures[i]), 0);
    }
    int total = 0;
    for (int i = 0; i < kThreads; ++i) {
        QMOS_PthreadJoin(threads[i], nullptr);
        total += failures[i];
    }
    EXPECT_EQ(total, 1000);
}

TEST_F(OsAdapterTest, RandomVariesAndClockIsWallTime) {
    std::set<std::uint32_t> values;
    for (int i = 0; i < 64; ++i) {
        values.insert(QMOS_Random());
    }
    // Allows up to three repeats among 64 values. With 32-bit numbers spread evenly even one
    // repeat is very unlikely, so a failure points to a poor source.
    EXPECT_GT(values.size(), 60u);

    // time() drops the fraction of a second, so the lower bound is rounded down and the upper one
    // gets a full second added. At 12.345 s the bounds are 12000 and 13000, and the clock should
    // give about 12345 ms.
    const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000u;
    const std::uint64_t now = QMOS_GetSystemTime();
    const std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr)) * 1000u + 1000u;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST_F(OsAdapterTest, NullCountsAsEmpty) {
    EXPECT_EQ(QMOS_StrLen(nullptr), 0u);
    EXPECT_EQ(QMOS_StrLen("abc"), 3u);

    EXPECT_EQ(QMOS_StrCmp(nullptr, nullptr), 0);
    EXPECT_EQ(QMOS_StrCmp(nullptr, ""), 0);
    EXPECT_LT(QMOS_StrCmp(nullptr, "a"), 0);
    EXPECT_GT(QMOS_StrCmp("a", nullptr), 0);
    EXPECT_EQ(QMOS_StrCmp("abc", "abc"), 0);
    EXPECT_LT(QMOS_StrCmp("abc", "abd"), 0);

    const char* text = "a/b/c.log";
    // "b/" starts at index 2 of "a/b/c.log", and the last '/' is at index 3. Results point into
    // the given text, so they are compared as addresses.
    EXPECT_EQ(QMOS_StrStr(text, "b/"), text + 2);
    EXPECT_EQ(QMOS_StrStr(text, "x"), nullptr);
    // A null search text counts as empty, and the empty text is found at the very start.
    EXPECT_EQ(QMOS_StrStr(text, nullptr), text);
    EXPECT_EQ(QMOS_StrStr(nullptr, "a"), nullptr);

    EXPECT_EQ(QMOS_StrrChr(text, '/'), text + 3);
    EXPECT_EQ(QMOS_StrrChr(text, '#'), nullptr);
    EXPECT_EQ(QMOS_StrrChr(nullptr, '/'), nullptr);
}

}  // namespace
