// The file side of the Jotter loggers: path resolution and its fallbacks,
// rotation into numbered copies, files that other processes write and
// rotate too or that are refused when a logger (re)opens them, writes that
// end short, and the text conversions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/Jotter.h"
#include "log/JotterFiles.h"
#include "log/JotterText.h"
#include "os_adapter/os_adapter.h"
#include "support/LogLineShape.h"
#include "support/TestSupport.h"

namespace {

using qeltest::FileExists;
using qeltest::ForkedChild;
using qeltest::ListDir;
using qeltest::MakeDir;
using qeltest::ReadCrLfLines;
using qeltest::ReadFile;
using qeltest::WriteFile;

// Relative names start from the working directory, which is the test's temporary one. `maxFiles`
// limits how many numbered copies a rotation keeps, and a null `fallbackName` leaves MyLog.log as
// the fallback. The returned id is positive on success.
int Create(const std::string& name, int maxFiles = 0, const char* fallbackName = nullptr) {
    const jotter::LogConfig config{name.c_str(), 0, maxFiles, 3, fallbackName};
    return jotter::CreateLog(&config);
}

// With these arguments the file receives just the formatted text, with no prefix, so tests can
// compare whole lines.
void Plain(int id, const char* format, ...) {
    va_list args;
    va_start(args, format);
    jotter::WriteLog(id, "", 2, "", "", 0, format, args);
    va_end(args);
}

// Header and the given lines, as a logger writes a fresh file.
::testing::AssertionResult HoldsLines(const std::string& path, const std::vector<std::string>& expected) {
    const std::vector<std::string> lines = ReadCrLfLines(path);
    // The emptiness test guards `lines[0]` when the file is missing or blank.
    if (lines.empty() || !qeltest::IsJotterHeader(lines[0])) {
        return ::testing::AssertionFailure() << path << " has no header: " << ReadFile(path);
    }
    // Compares everything after the header, so an extra, missing or reordered line fails as well.
    if (std::vector<std::string>(lines.begin() + 1, lines.end()) != expected) {
        return ::testing::AssertionFailure() << path << " holds: " << ReadFile(path);
    }
    return ::testing::AssertionSuccess();
}

class JotterFilesTest : public qeltest::TempDirTest {
protected:
    struct Resolved {
        std::string dir;
        std::string file;
    };
    static Resolved Resolve(const std::string& name) {
        // Both buffers start with junk so that an empty result proves the call cleared them
        // instead of leaving them untouched.
        char dir[jotter::kPathMax] = "junk";
        char file[jotter::kPathMax] = "junk";
        jotter::ResolveLogPath(name.c_str(), dir, file);
        return {dir, file};
    }
};

TEST_F(JotterFilesTest, ResolvesNamesIntoDirectoryAndFile) {
    MakeDir(Path("d"));
    // A regular file where a directory is needed makes creating anything below it fail.
    WriteFile(Path("blocker"), "a regular file");
    struct Case {
        std::string name;
        std::string dir;  // below the working directory
        std::string file;
    };
    // Backslashes count as separators, and dot segments are folded: in "./p/../q//a.log" the "."
    // vanishes, ".." cancels "p" and the double slash collapses, which leaves "q/". A name ending
    // in a separator gives an empty file part.
    const std::vector<Case> cases = {
        {Path("abs/dir/a.log"), "abs/dir/", "a.log"},
        {Path("abs2") + "\\sub/a.log", "abs2/sub/", "a.log"},
        {"logs/a.log", "logs/", "a.log"},
        {"logs\\x\\a.log", "logs/x/", "a.log"},
        {"./p/../q//a.log", "q/", "a.log"},
        {"a.log", "", "a.log"},
        {"", "", ""},
        {"d/", "d/", ""},
        // A directory that cannot be made: the fallback location.
        {"blocker/sub/a.log", "Log/", "MyLog.log"},
        {"blocker/a.log", "Log/", "MyLog.log"},
        {Path("blocker") + "/a.log", "Log/", "MyLog.log"},
    };
    for (const Case& c : cases) {
        const Resolved r = Resolve(c.name);
        // The resolved directory is absolute and ends with a slash, so a bare "a.log" yields the
        // working directory plus "/".
        EXPECT_EQ(r.dir, Dir() + "/" + c.dir) << c.name;
        EXPECT_EQ(r.file, c.file) << c.name;
        // Resolving also creates the directory; most of these did not exist before the call.
        EXPECT_TRUE(FileExists(r.dir)) << c.name;
    }
}

TEST_F(JotterFilesTest, DotDotClimbsUntilTheRoot) {
    MakeDir(Path("sub"));
    // Relative names now start from "sub", so a single ".." leads back to the temporary directory.
    ASSERT_EQ(chdir(Path("sub").c_str()), 0);
    const Resolved parent = Resolve("../a.log");
    EXPECT_EQ(parent.dir, Dir() + "/");
    EXPECT_EQ(parent.file, "a.log");

    // The temporary directory lies two levels below the root: climbing three
    // levels from its subdirectory would reach the root.
    const Resolved aboveRoot = Resolve("../../../a.log");
    // Only the directory falls back here: the file name is kept, whereas a directory that cannot
    // be created also changes the name to MyLog.log.
    EXPECT_EQ(aboveRoot.dir, Path("sub/Log/"));
    EXPECT_EQ(aboveRoot.file, "a.log");
    EXPECT_TRUE(FileExists(Path("sub/Log")));
}

TEST_F(JotterFilesTest, NamesThatDoNotFitAreUnresolved) {
    const std::string longName(300, 'n');
    // Fits 260 bytes itself, but not once joined to the working directory.
    const std::string longResolved = "d/" + std::string(250, 'r') + ".log";
    for (const std::string& name : {longName, longResolved}) {
        const Resolved r = Resolve(name);
        EXPECT_EQ(r.dir, "");
        EXPECT_EQ(r.file, "");
    }
    // The length has to be checked before any directory is made, or a rejected name would leave
    // "d" behind.
    EXPECT_FALSE(FileExists(Path("d")));
}

TEST_F(JotterFilesTest, LinesLandInTheResolvedOrFallbackFile) {
    // Here the path resolves and only opening the file fails, which is a different fallback from
    // an unusable directory.
    MakeDir(Path("d/a.log"));  // a directory named like the file refuses it
    WriteFile(Path("blocker"), "a regular file");
    struct Case {
        std::string name;
        const char* fallbackName;
        std::string expected;
    };
    // The place of the fallback depends on what failed. A file that cannot be opened is replaced
    // within its own directory, a directory that cannot be made leads to "Log/", and an empty or
    // overlong name leads to the working directory.
    const std::vector<Case> cases = {
        {"a.log", nullptr, "a.log"},
        {"", nullptr, "MyLog.log"},
        {"d/a.log", nullptr, "d/MyLog.log"},
        {"blocker/sub/a.log", nullptr, "Log/MyLog.log"},
        {std::string(300, 'n'), nullptr, "MyLog.log"},
        // A logger's own fallback name serves every fallback.
        {"b.log", "own.log", "b.log"},
        {"", "own.log", "own.log"},
        {"d/a.log", "own.log", "d/own.log"},
        {"blocker/sub/a.log", "own.log", "Log/own.log"},
        {std::string(300, 'n'), "own.log", "own.log"},
    };
    for (const auto& [name, fallbackName, expected] : cases) {
        const int id = Create(name, 0, fallbackName);
        ASSERT_GT(id, 0);
        Plain(id, "to %s", expected.c_str());
        jotter::CloseLog(id);
        const std::vector<std::string> lines = ReadCrLfLines(Path(expected));
        // The empty and the overlong name share one fallback file, which may already hold the
        // earlier case's line. Hence a minimum of header plus one line, and a look at the last
        // line only.
        ASSERT_GE(lines.size(), 2u) << name;
        EXPECT_EQ(lines.back(), "to " + expected) << name;
    }
}

TEST_F(JotterFilesTest, FallbackFileInTheWorkingDirectoryRotatesToo) {
    const int id = Create(std::string(300, 'n'), 1);
    // With a limit of 0, any file that already holds a line is due for rotation: "one" goes into a
    // fresh file, and "two" first moves that file to copy 1.
    jotter::SetLogMaxSize(id, 0);
    Plain(id, "one");
    Plain(id, "two");
    // The copy is numbered after the fallback file's name, not after the overlong name that was
    // asked for.
    EXPECT_EQ(ListDir(Dir()), (std::vector<std::string>{"MyLog.log", "MyLog_1.log"}));
    EXPECT_TRUE(HoldsLines(Path("MyLog.log"), {"two"}));
    EXPECT_TRUE(HoldsLines(Path("MyLog_1.log"), {"one"}));
}

TEST_F(JotterFilesTest, SplitPathTakesTheLastSeparator) {
    char exe[jotter::kPathMax];
    jotter::GetExecutableDir(exe);
    // An empty directory would turn the last case's expectation into a plain "/" and hide the
    // failure.
    ASSERT_STRNE(exe, "");
    // Unlike ResolveLogPath, a bare file name is placed in the executable's directory, not the
    // working directory. The directory comes back without a trailing slash, except for the root,
    // which would otherwise be empty.
    const std::vector<std::vector<std::string>> cases = {
        {"x/net_io.cpp", "x", "net_io.cpp"},
        {"a\\b/c.txt", "a/b", "c.txt"},
        {"/a.log", "/", "a.log"},
        {"a.log", std::string(exe) + "/", "a.log"},
    };
    for (const auto& c : cases) {
        char dir[jotter::kPathMax];
        char file[jotter::kPathMax];
        jotter::SplitPath(c[0].c_str(), dir, file);
        EXPECT_EQ(dir, c[1]) << c[0];
        EXPECT_EQ(file, c[2]) << c[0];
    }
}

// ---- Rotation -------------------------------------------------------------

// Content markers: "<first>" is a fresh file with the line "first".
TEST_F(JotterFilesTest, RotationMovesNumberedCopiesUp) {
    struct Case {
        int maxFiles;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;  // besides qel_util.log
    };
    // Names that resemble copies but must survive untouched: a number above the limit of 2, a
    // non-number, no number, zero, a missing extension and another base name.
    const std::map<std::string, std::string> strangers = {{"qel_util_5.log", "5"},
                                                          {"qel_util_x.log", "x"},
                                                          {"qel_util_.log", "_"},
                                                          {"qel_util_0.log", "0"},
                                                          {"qel_util_1", "no extension"},
                                                          {"other_1.log", "other"}};
    std::map<std::string, std::string> twoCopiesAfter = strangers;
    // One rotation with two copies allowed: the old copy 2 ("two") is dropped, copy 1 ("one")
    // becomes copy 2, and the current file with "first" becomes copy 1.
    twoCopiesAfter.insert({{"qel_util_1.log", "<first>"}, {"qel_util_2.log", "one"}});
    std::map<std::string, std::string> twoCopiesBefore = strangers;
    twoCopiesBefore.insert({{"qel_util_1.log", "one"}, {"qel_util_2.log", "two"}});
    // The last two cases show that "01" and a ".txt" ending both count as copy 1, and that moving
    // up rewrites the name in the regular form, qel_util_2.log.
    const std::vector<Case> cases = {
        {2, twoCopiesBefore, twoCopiesAfter},
        {1, {{"qel_util_1.log", "one"}}, {{"qel_util_1.log", "<first>"}}},
        {2, {{"qel_util_01.log", "zero one"}}, {{"qel_util_1.log", "<first>"}, {"qel_util_2.log", "zero one"}}},
        {2, {{"qel_util_1.txt", "txt"}}, {{"qel_util_1.log", "<first>"}, {"qel_util_2.log", "txt"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string sub = "case" + std::to_string(i);
        MakeDir(Path(sub));
        for (const auto& [name, content] : c.before) {
            WriteFile(Path(sub + "/" + name), content);
        }
        const int id = Create(sub + "/qel_util.log", c.maxFiles);
        // Together with the two lines below, this causes exactly one rotation: the first line
        // finds no file to move.
        jotter::SetLogMaxSize(id, 0);
        Plain(id, "first");
        Plain(id, "second");

        std::vector<std::string> expectedNames = {"qel_util.log"};
        for (const auto& entry : c.after) {
            expectedNames.push_back(entry.first);
        }
        // The map is ordered already, but the current file's name was put in front, and
        // "other_1.log" sorts before it.
        std::sort(expectedNames.begin(), expectedNames.end());
        // Comparing the full listing also catches leftovers and copies under unexpected names.
        EXPECT_EQ(ListDir(Path(sub)), expectedNames) << sub;
        EXPECT_TRUE(HoldsLines(Path(sub + "/qel_util.log"), {"second"})) << sub;
        for (const auto& [name, content] : c.after) {
            const std::string path = Path(sub + "/" + name);
            // Files written by the logger start with a header, so they are checked by lines;
            // planted files must match byte for byte.
            if (content == "<first>") {
                EXPECT_TRUE(HoldsLines(path, {"first"})) << sub;
            } else {
                EXPECT_EQ(ReadFile(path), content) << sub << " " << name;
            }
        }
    }
}

TEST_F(JotterFilesTest, FailedRenameKeepsTheCurrentFile) {
    // A non-empty directory where the copy belongs can be neither removed nor
    // replaced by the rename.
    MakeDir(Path("qel_util_1.log"));
    // The file inside is what makes the directory impossible to remove or replace; an empty one
    // could give way.
    WriteFile(Path("qel_util_1.log/keep"), "kept");
    const int id = Create("qel_util.log", 1);
    jotter::SetLogMaxSize(id, 0);
    Plain(id, "one");
    Plain(id, "two");
    // The second and third lines each meet a file over the limit, so the failed rename is met
    // twice and neither line may be lost.
    Plain(id, "three");

    EXPECT_TRUE(HoldsLines(Path("qel_util.log"), {"one", "two", "three"}));
    EXPECT_EQ(ReadFile(Path("qel_util_1.log/keep")), "kept");
    EXPECT_EQ(ListDir(Dir()), (std::vector<std::string>{"qel_util.log", "qel_util_1.log"}));
}

// A rename replaces what stands at its target, so a copy that cannot move
// up (a directory where it belongs) stops the rotation: no lower copy moves
// onto it and the current file keeps growing. Every kept copy stays byte
// for byte.
TEST_F(JotterFilesTest, CopyThatCannotMoveUpStopsTheRotationAndNoCopyIsOverwritten) {
    struct Case {
        int maxFiles;
        std::vector<std::string> copies;  // files, named by their content
        std::string planted;              // a non-empty directory
    };
    // At the oldest number, which can be neither removed nor replaced.
    const std::vector<Case> cases = {
        {2, {"qel_util_1.log"}, "qel_util_2.log"},
        {3, {"qel_util_1.log", "qel_util_2.log"}, "qel_util_3.log"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string sub = "case" + std::to_string(i) + "/";
        // Creates the case directory along with the planted one.
        MakeDir(Path(sub + c.planted));
        WriteFile(Path(sub + c.planted + "/keep"), "planted");
        for (const std::string& copy : c.copies) {
            // Each copy's content carries its own name, so a swap or an overwrite shows up in the
            // comparison.
            WriteFile(Path(sub + copy), "kept " + copy);
        }
        const int id = Create(sub + "qel_util.log", c.maxFiles);
        jotter::SetLogMaxSize(id, 0);
        Plain(id, "one");
        Plain(id, "two");
        Plain(id, "three");

        EXPECT_TRUE(HoldsLines(Path(sub + "qel_util.log"), {"one", "two", "three"})) << sub;
        for (const std::string& copy : c.copies) {
            EXPECT_EQ(ReadFile(Path(sub + copy)), "kept " + copy) << sub;
        }
        EXPECT_EQ(ReadFile(Path(sub + c.planted + "/keep")), "planted") << sub;
        std::vector<std::string> names = c.copies;
        names.push_back(c.planted);
        names.push_back("qel_util.log");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(ListDir(Path(sub)), names) << sub;
    }
}

// Two entries that count as copy 1: one of them moves up, and whichever
// order the directory lists them in, the other one is never replaced and
// no line is lost.
TEST_F(JotterFilesTest, CopiesSharingANumberAreNeverOverwritten) {
    WriteFile(Path("qel_util_1.log"), "kept 1");
    WriteFile(Path("qel_util_01.log"), "kept 01");
    // The limit of 3 leaves room for both old copies and the rotated file, so nothing has to be
    // dropped for age.
    const int id = Create("qel_util.log", 3);
    jotter::SetLogMaxSize(id, 0);
    Plain(id, "one");
    Plain(id, "two");

    // Which entry moves up depends on the listing order, so the test joins all contents and
    // searches them instead of expecting fixed names.
    std::string all;
    for (const std::string& name : ListDir(Dir())) {
        all += ReadFile(Path(name)) + "|";
    }
    // The "|" marks the end of a file, so a planted text matches only if nothing was written after
    // it. The leading line break makes "one" and "two" whole lines below a header.
    for (const char* part : {"kept 1|", "kept 01|", "\r\none\r\n", "\r\ntwo\r\n"}) {
        EXPECT_NE(all.find(part), std::string::npos) << part << " is lost: " << all;
    }
}

TEST_F(JotterFilesTest, FileWithoutExtensionKeepsWritingWithoutRotating) {
    const int id = Create("nodot", 2);
    // For a name with an extension, this limit and two allowed copies would rotate on the second
    // and the third line.
    jotter::SetLogMaxSize(id, 0);
    Plain(id, "one");
    Plain(id, "two");
    Plain(id, "three");

    EXPECT_TRUE(HoldsLines(Path("nodot"), {"one", "two", "three"}));
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"nodot"});
}

// ---- Text conversions ---------------------------------------------------------

int CreateSized(const std::string& name, int maxSizeKB, int maxFiles) {
    const int id = Create(name, maxFiles);
    jotter::SetLogMaxSize(id, maxSizeKB);
    return id;
}

// A line of 100 bytes with its CR LF: `tag` and number, padded with dots.
std::string LineOf(const std::string& tag, int n) {
    std::string text = tag + "-" + std::to_string(n) + " ";
    text.resize(98, '.');
    return text;
}

// Every line of the log files (the numbered copies included) in `dir`.
std::vector<std::string> AllLines(const std::string& dir) {
    std::vector<std::string> all;
    for (const std::string& name : ListDir(dir)) {
        const std::vector<std::string> lines = ReadCrLfLines(dir + "/" + name);
        all.insert(all.end(), lines.begin(), lines.end());
    }
    return all;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) {
        n += l == line ? 1 : 0;
    }
    return n;
}

// A byte over a pipe: one side waits until the other has got somewhere.
struct Signal {
    int fds[2] = {-1, -1};
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal() {
        close(fds[0]);
        close(fds[1]);
    }
    void Post() const { (void)!write(fds[1], "x", 1); }
    bool Wait() const {
        char c = 0;
        return read(fds[0], &c, 1) == 1;
    }
};

// ---- Files shared with other processes -----------------------------------

using SharedLogFilesTest = qeltest::TempDirTest;

TEST_F(SharedLogFilesTest, QuietProcessKeepsItsLinesWhenAnotherRotatesTheFileAway) {
    const std::string path = Path("logs/qel_util.log");
    Signal firstLogged;
    Signal othersDone;
    ForkedChild quiet([&] {
        const int id = CreateSized(path, 1, 2);
        Plain(id, "%s", LineOf("quiet", 0).c_str());
        firstLogged.Post();
        if (!othersDone.Wait()) {
            return 1;
        }
        for (int i = 1; i <= 5; ++i) {
            Plain(id, "%s", LineOf("quiet", i).c_str());
        }
        return 0;
    });
    ASSERT_TRUE(firstLogged.Wait());
    // Enough for three rotations of a 1 KB file with two copies: the file
    // the quiet process opened is renamed twice and then removed.
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  const int id = CreateSized(path, 1, 2);
                  for (int i = 0; i < 40; ++i) {
                      Plain(id, "%s", LineOf("busy", i).c_str());
                  }
                  return 0;
              }),
              0);
    othersDone.Post();
    ASSERT_EQ(quiet.Wait(), 0);

    const std::vector<std::string> all = AllLines(Path("logs"));
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(Count(all, LineOf("quiet", i)), 1) << "quiet line " << i << " is in no log file";
    }
}

TEST_F(SharedLogFilesTest, FourProcessesKeepTheSizeLimitAndEveryLine) {
    const std::string path = Path("logs/qel_util.log");
    constexpr int kProcesses = 4;
    constexpr int kLines = 200;
    constexpr int kMaxKB = 64;
    {
        std::vector<std::unique_ptr<ForkedChild>> children;
        for (int p = 0; p < kProcesses; ++p) {
            children.push_back(std::make_unique<ForkedChild>([&, p] {
                const int id = CreateSized(path, kMaxKB, 2);
                for (int i = 0; i < kLines; ++i) {
                    Plain(id, "%s", LineOf("p" + std::to_string(p), i).c_str());
                }
                return 0;
            }));
        }
        for (auto& child : children) {
            ASSERT_EQ(child->Wait(), 0);
        }
    }
    // Each process alone writes 20 KB; together they fill the 64 KB file
    // once. A file may pass the limit by one line of each writing process
    // (and a header of each that opened it).
    const long bound = kMaxKB * 1024 + kProcesses * (100 + 64);
    for (const std::string& name : ListDir(Path("logs"))) {
        struct stat st {};
        ASSERT_EQ(stat(Path("logs/" + name).c_str(), &st), 0);
        EXPECT_LE(st.st_size, bound) << name;
    }
    EXPECT_TRUE(qeltest::FileExists(Path("logs/qel_util_1.log")));
    const std::vector<std::string> all = AllLines(Path("logs"));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(Count(all, LineOf("p" + std::to_string(p), i)), 1) << "process " << p << " line " << i;
        }
    }
}

TEST_F(SharedLogFilesTest, LineAfterAShortWriteStartsOnALineOfItsOwn) {
    const std::string path = Path("qel_util.log");
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  const int id = CreateSized(path, 1024, 1);
                  Plain(id, "first");
                  struct stat st {};
                  if (stat(path.c_str(), &st) != 0) {
                      return 1;
                  }
                  // A file size limit ends the next write short, as a full
                  // disk does.
                  signal(SIGXFSZ, SIG_IGN);
                  struct rlimit limit {};
                  getrlimit(RLIMIT_FSIZE, &limit);
                  const rlim_t old = limit.rlim_cur;
                  limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 20;
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                      return 2;
                  }
                  Plain(id, "%s", LineOf("cut", 0).c_str());
                  limit.rlim_cur = old;
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                      return 3;
                  }
                  Plain(id, "after");
                  return 0;
              }),
              0);
    const std::vector<std::string> lines = ReadCrLfLines(path);
    ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
    EXPECT_EQ(lines[1], "first");
    EXPECT_EQ(lines[2], LineOf("cut", 0).substr(0, 20));
    EXPECT_EQ(lines[3], "after");
}

// A tmpfs with few inodes: a rotation renames the full file and then finds
// no inode for the fresh one.
class NoInodeAtRotationTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        mount_ = Path("tmpfs");
        qeltest::MakeDir(mount_);
        if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m,nr_inodes=32") != 0) {
            mount_.clear();
            GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
        }
    }
    void TearDown() override {
        QMOS_TestSetSleepScale(1.0);
        if (!mount_.empty()) {
            EXPECT_EQ(umount2(mount_.c_str(), MNT_DETACH), 0);
        }
        TempDirTest::TearDown();
    }
    std::string mount_;
};

TEST_F(NoInodeAtRotationTest, FailedCreateIsTriedAgainAtALaterLine) {
    // The retry waits a second, scaled: with a scale of 0 every later line
    // tries again.
    QMOS_TestSetSleepScale(0.0);
    const std::string path = mount_ + "/qel_util.log";
    const int id = CreateSized(path, 1, 1);
    for (int i = 0; i < 10; ++i) {  // the header and 1000 bytes: full
        Plain(id, "%s", LineOf("before", i).c_str());
    }
    std::vector<std::string> fillers;
    for (int i = 0;; ++i) {
        const std::string filler = mount_ + "/filler" + std::to_string(i);
        const int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
        fillers.push_back(filler);
    }
    ASSERT_FALSE(fillers.empty());
    Plain(id, "dropped");  // rotates: the full file becomes the copy, no new one
    ASSERT_FALSE(qeltest::FileExists(path));
    for (const std::string& filler : fillers) {
        ASSERT_EQ(unlink(filler.c_str()), 0);
    }
    Plain(id, "back");
    const std::vector<std::string> lines = ReadCrLfLines(path);
    ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
    EXPECT_TRUE(qeltest::IsJotterHeader(lines[0]));
    EXPECT_EQ(lines[1], "back");
    EXPECT_EQ(ReadCrLfLines(mount_ + "/qel_util_1.log").back(), LineOf("before", 9));
}

TEST_F(SharedLogFilesTest, LinkOrFifoAtTheLogFileGoesToTheFallback) {
    const std::string victim = Path("victim");
    ASSERT_TRUE(WriteFile(victim, "precious"));
    const std::string dir = Path("logs");
    qeltest::MakeDir(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const std::string path = dir + "/qel_util.log";
    struct Case {
        const char* what;
        qeltest::NotRegular kind;
        bool atReopen;  // planted after the logger opened the file
    };
    const Case cases[] = {
        {"link", qeltest::NotRegular::kLink, false},
        {"fifo", qeltest::NotRegular::kFifo, false},
        {"link at a reopen", qeltest::NotRegular::kLink, true},
    };
    for (const Case& c : cases) {
        for (const std::string& name : ListDir(dir)) {
            unlink((dir + "/" + name).c_str());
        }
        if (!c.atReopen) {
            ASSERT_TRUE(qeltest::MakeNotRegular(path, c.kind, victim)) << c.what;
        }
        // A reader keeps a FIFO open, so that only a full pipe could block.
        const int reader = c.kind == qeltest::NotRegular::kFifo ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const int rc = qeltest::InChildProcessWithin(std::chrono::seconds(10), [&] {
            const int id = CreateSized(path, 1, 1);
            if (c.atReopen) {
                for (int i = 0; i < 10; ++i) {  // the header and 1000 bytes: full
                    Plain(id, "%s", LineOf("opened", i).c_str());
                }
                // Another process rotates the full file away; a link takes its name.
                if (rename(path.c_str(), (dir + "/qel_util_1.log").c_str()) != 0 ||
                    !qeltest::MakeNotRegular(path, c.kind, victim)) {
                    return 1;
                }
            }
            for (int i = 0; i < 1000; ++i) {
                Plain(id, "%s", LineOf("line", i).c_str());
            }
            return 0;
        });
        if (reader >= 0) {
            close(reader);
        }
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_TRUE(ReadFile(victim) == "precious") << c.what << ": the planted file was written through";
        const std::vector<std::string> fallback = ReadCrLfLines(dir + "/MyLog.log");
        EXPECT_TRUE(!fallback.empty() && fallback.back() == LineOf("line", 999)) << c.what;
    }
}

TEST(JotterTextTest, ConvertsBetweenUtf8AndWideTexts) {
    // One character of each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes. In UTF-16 the last one needs a
    // surrogate pair, which gives 1 + 1 + 1 + 2 = 5 units.
    const char* text = "a\u00e9\u4e2d\U0001F600";
    int needed = -1;
    // A null buffer asks for the size only; `needed` starts at -1 to show that the call sets it.
    EXPECT_EQ(jotter::Utf8ToWide(text, nullptr, &needed), 5);
    EXPECT_EQ(needed, 5);
    char16_t wide[8] = {};
    // Goes in as the buffer's capacity in units, not bytes.
    int size = 8;
    ASSERT_EQ(jotter::AnsiToWide(text, wide, &size), 5);
    EXPECT_EQ(std::u16string(wide, 5), u"a\u00e9\u4e2d\U0001F600");
    // One unit short of the five needed: the call reports 0 rather than a truncated count.
    int tooSmall = 4;
    EXPECT_EQ(jotter::Utf8ToWide(text, wide, &tooSmall), 0);

    char narrow[16];
    // The returned 10 counts bytes without the terminator.
    EXPECT_EQ(jotter::WideToAnsi(L"a\u00e9\u4e2d\U0001F600", narrow, sizeof narrow), 10);
    EXPECT_STREQ(narrow, text);
    // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, three bytes, so "x"
    // plus the replacement makes 4.
    const wchar_t lone[] = {L'x', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(jotter::WideToAnsi(lone, narrow, sizeof narrow), 4);
    EXPECT_STREQ(narrow, "x\xEF\xBF\xBD");
    // Two characters of three bytes fill all 6 bytes and leave no room for the terminator. This
    // direction reports -1, not 0, and leaves an empty string instead of a partial one.
    EXPECT_EQ(jotter::WideToAnsi(L"\u4e2d\u4e2d", narrow, 6), -1);
    EXPECT_STREQ(narrow, "");
}

}  // namespace
