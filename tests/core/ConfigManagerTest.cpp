/*
 * Exercises ConfigManager against a real directory: settings held in memory are loaded from and
 * saved to config.txt as key=value lines. A test usually initialises on cfg, changes settings
 * through the fixture's helpers, then compares return codes, file text and log lines. Loading has
 * its own line rules, and Set refuses elements that those rules would not read back unchanged.
 * Later tests disturb the surroundings with denied writes, failing reads, links and FIFOs in place
 * of the file, and two writing processes. They check that the old file or a complete new one
 * survives.
 */
#include "core/ConfigManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "QelUtilRecords.h"
#include "os_adapter/os_adapter.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::FileExists;
using qeltest::MakeDir;
using qeltest::ReadFile;
using qeltest::WriteFile;

// Used both as it stands and through Path(), so the tests rely on the working directory being the
// test directory.
constexpr char kFile[] = "cfg/config.txt";

class ConfigManagerTest : public qeltest::TempDirTest {
protected:
    // The tests need this object uninitialised when they start: a second InitConfig returns 1,
    // while InitOnCfg expects 0.
    ConfigManager* config = ConfigManager::getInst();

    // Initialises on "cfg", optionally over an existing file.
    void InitOnCfg(const std::string* existing = nullptr) {
        // The directory has to exist before WriteFile can put the existing text in it, and the
        // text has to be there before InitConfig, which does the first load.
        MakeDir(Path("cfg"));
        if (existing != nullptr) {
            ASSERT_TRUE(WriteFile(kFile, *existing));
        }
        ASSERT_EQ(config->InitConfig("cfg"), 0);
    }

    int Set(const std::vector<ConfigData>& list) {
        return config->SetConfig(list.data(), static_cast<int>(list.size()));
    }

    // The expected 1 is the number of list items used, not of keys found. A missing key therefore
    // passes too and gives "", which cannot be told from an empty value. The key must be neither
    // empty nor contain a comma, as GetConfig takes a comma separated list. EXPECT is used because
    // gtest's ASSERT macros only work in functions returning void.
    std::string Get(const std::string& key) {
        ConfigData out;
        EXPECT_EQ(config->GetConfig(key, &out, 1), 1);
        return out.value;
    }

    // Empties the settings and reads them back from the file as it is now.
    void Reload() {
        // The text must be taken first, because DeleteConfig with type 1 also empties the file.
        // Writing it back afterwards makes LoadConfig the only source of the settings that follow.
        const std::string text = ReadFile(kFile);
        ASSERT_EQ(config->DeleteConfig("", 1), 0);
        ASSERT_TRUE(WriteFile(kFile, text));
        ASSERT_EQ(config->LoadConfig(), 0);
    }
};

struct DirCase {
    const char* name;
    const char* dir;  // below the test directory
    bool absolute;
    // Stays relative to the test directory even when dir is passed as an absolute path.
    const char* file;  // below the test directory
};

// gtest finds this overload by argument-dependent lookup and shows the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class ConfigManagerDirTest : public ConfigManagerTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(ConfigManagerDirTest, FileLiesInTheDirectoryWithOneSeparator) {
    const DirCase& c = GetParam();
    MakeDir(Path("cfg"));
    const std::string dir = c.absolute ? Path(c.dir) : std::string(c.dir);

    ASSERT_EQ(config->InitConfig(dir), 0);
    ASSERT_TRUE(FileExists(Path(c.file)));
    EXPECT_EQ(ReadFile(Path(c.file)), "") << "a missing file is created empty";

    // Given in descending order, so the expected text can only come from sorting by key.
    EXPECT_EQ(Set({{"b", "2"}, {"a", "1"}}), 0);
    EXPECT_EQ(ReadFile(Path(c.file)), "a=1\nb=2\n") << "lines in ascending key order, LF line ends";
}

// An empty directory must give plain config.txt, not /config.txt, and "cfg/" must not give a
// doubled separator. The lambda's names become part of the test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dirs, ConfigManagerDirTest,
                         ::testing::Values(DirCase{"Empty", "", false, "config.txt"},
                                           DirCase{"Relative", "cfg", false, "cfg/config.txt"},
                                           DirCase{"RelativeWithSlash", "cfg/", false, "cfg/config.txt"},
                                           DirCase{"Absolute", "cfg", true, "cfg/config.txt"},
                                           DirCase{"AbsoluteWithSlash", "cfg/", true, "cfg/config.txt"}),
                         [](const ::testing::TestParamInfo<DirCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigManagerTest, InitLoadsTheFileOnceAndASecondInitKeepsIt) {
    // Covers a value containing '=' (split at the first one only, so b gets "x=y"), an empty key,
    // a line without '=' and a repeated key.
    const std::string existing = "a=1\nb=x=y\n=e\njunk\na=2\n";
    InitOnCfg(&existing);

    ConfigData out[4];
    // Four items in "a,b,,zz" use four elements: the empty third item takes up out[2], so zz lands
    // in out[3]. Its value is empty because the key is missing.
    ASSERT_EQ(config->GetConfig("a,b,,zz", out, 4), 4);
    EXPECT_EQ(out[0].value, "1") << "the first of two lines with one key counts";
    EXPECT_EQ(out[1].value, "x=y");
    EXPECT_EQ(out[3].value, "");

    MakeDir(Path("other"));
    EXPECT_EQ(config->InitConfig("other"), 1);
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::InitConfig["), 1);
    EXPECT_EQ(qeltest::CountLogLines("} has inited config!"), 1);

    // Saving shows which directory is in force: the text goes to cfg, and nothing appears in the
    // directory named by the second InitConfig.
    EXPECT_EQ(Set({{"c", "3"}}), 0);
    EXPECT_EQ(ReadFile(kFile), "=e\na=1\nb=x=y\nc=3\n") << "the empty key is kept and junk is gone";
    EXPECT_FALSE(FileExists(Path("other/config.txt")));
}

TEST_F(ConfigManagerTest, LoadReadsEveryLineFormTheFileMayHold) {
    InitOnCfg();
    const std::string longValue(5000, 'x');
    struct Case {
        const char* name;
        std::string file;
        std::string saved;  // the settings, as SaveConfig writes them
    };
    // In the CR case, "a=1\r\r\n" loses one CR and keeps "1\r" as its value, while "b=2\r" at the
    // end of the file has no LF after it and keeps its CR. In the blanks case the key is " a " and
    // the value " 1 ", and the lone "=" is an empty key with an empty value. The NUL case passes
    // the length 6 explicitly, since the literal would otherwise end at the NUL.
    const Case cases[] = {
        {"equals in value, empty key, junk, repeat", "a=1\nb=x=y\n=e\njunk\na=2\n", "=e\na=1\nb=x=y\n"},
        {"CR LF line ends", "b=2\r\na=1\r\n", "a=1\nb=2\n"},
        {"one CR dropped, and only before LF", "a=1\r\r\nb=2\r", "a=1\r\nb=2\r\n"},
        {"last line without line end", "a=1\nb=2", "a=1\nb=2\n"},
        {"blanks kept, empty lines skipped", " a = 1 \n\n=\n", "=\n a = 1 \n"},
        {"long line", "k=" + longValue + "\r\nm=1\n", "k=" + longValue + "\nm=1\n"},
        {"NUL byte in a value", std::string("a=x\0y\n", 6), std::string("a=x\0y\n", 6)},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying comes before WriteFile because it rewrites config.txt and would wipe the case's
        // text. It also keeps settings of the previous case out of the saved result.
        ASSERT_EQ(config->DeleteConfig("", 1), 0);
        ASSERT_TRUE(WriteFile(kFile, c.file));
        EXPECT_EQ(config->LoadConfig(), 0);
        EXPECT_EQ(config->SaveConfig(), 0);
        EXPECT_EQ(ReadFile(kFile), c.saved);
    }
}

TEST_F(ConfigManagerTest, SetReplacesInsertsAndRefusesWhatWouldNotReadBack) {
    InitOnCfg();
    EXPECT_EQ(Set({{"a", "1"}, {"b", "2"}}), 0);
    // Set lets the last duplicate win (a becomes 3, then 4), the reverse of loading, where the
    // first line with a key counts.
    EXPECT_EQ(Set({{"a", "3"}, {"c", "5"}, {"a", "4"}}), 0);
    EXPECT_EQ(ReadFile(kFile), "a=4\nb=2\nc=5\n") << "a later element with the same key wins";

    // Text put on disk behind the manager's back is overwritten, not merged: a save writes what is
    // in memory.
    ASSERT_TRUE(WriteFile(kFile, "stale\n"));
    EXPECT_EQ(config->SetConfig(nullptr, 0), 0);
    EXPECT_EQ(ReadFile(kFile), "a=4\nb=2\nc=5\n") << "an empty batch still rewrites the file";

    struct Case {
        ConfigData data;
        int result;
    };
    // The second row is refused because each element would come back as something else. "k=x" with
    // "v" would load as key k with value "x=v"; "k\nx" would split into a junk line and x=v;
    // "v\nw=1" would add a setting w; "v\r" would lose its CR before the LF. A CR elsewhere, as in
    // "k\r" or "x\ry", survives and is accepted.
    const Case cases[] = {
        {{"", "e"}, 0},        {{"k", "a=b=c"}, 0},  {{"k\r", "v"}, 0},  {{"k", "x\ry"}, 0},
        {{"k=x", "v"}, 1},     {{"k\nx", "v"}, 1},   {{"k", "v\nw=1"}, 1}, {{"k", "v\r"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key '" + c.data.key + "' value '" + c.data.value + "'");
        ASSERT_EQ(config->DeleteConfig("", 1), 0);
        const std::string before = ReadFile(kFile);
        // The case's element comes first, so finding "good" afterwards shows that a refusal does
        // not stop the batch. The result is still 1 if one element was refused.
        EXPECT_EQ(Set({c.data, {"good", "1"}}), c.result);
        const std::string written = ReadFile(kFile);
        Reload();
        EXPECT_EQ(Get("good"), "1") << "the other elements of the batch are set";
        if (c.result == 0) {
            EXPECT_NE(written.find(c.data.key + "=" + c.data.value + "\n"), std::string::npos);
            EXPECT_EQ(config->SaveConfig(), 0);
            EXPECT_EQ(ReadFile(kFile), written) << "reads back as set";
        } else {
            EXPECT_EQ(written, before + "good=1\n") << "the refused element is not written";
        }
    }
    // One log line for each of the four refused cases; the accepted ones add none.
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::SetConfig["), 4);
}

TEST_F(ConfigManagerTest, GetUsesOneElementPerItemOfTheKeyList) {
    InitOnCfg();
    ASSERT_EQ(Set({{"a", "1"}, {"b", "2"}}), 0);
    struct Case {
        const char* keys;
        int room;
        int used;
        std::vector<std::string> out;  // all five elements as key=value; "-=-" is untouched
    };
    // An empty item between or before commas uses an element but leaves it untouched, whereas a
    // trailing comma adds no item: "a,,b" uses 3, "a," uses 1. A missing key has its name filled
    // in with an empty value ("zz="). The room caps the count, so "a,b" with room 1 stops after a.
    const Case cases[] = {
        {"a,,b", 5, 3, {"a=1", "-=-", "b=2", "-=-", "-=-"}},
        {"a,", 5, 1, {"a=1", "-=-", "-=-", "-=-", "-=-"}},
        {"a,b", 1, 1, {"a=1", "-=-", "-=-", "-=-", "-=-"}},
        {",zz", 5, 2, {"-=-", "zz=", "-=-", "-=-", "-=-"}},
        {"", 5, 0, {"-=-", "-=-", "-=-", "-=-", "-=-"}},
        {"a,b", 0, 0, {"-=-", "-=-", "-=-", "-=-", "-=-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys '") + c.keys + "' room " + std::to_string(c.room));
        // Filled with a marker and always five long, so a write to a skipped element or beyond the
        // room shows up in the comparison.
        std::vector<ConfigData> out(5, ConfigData("-", "-"));
        EXPECT_EQ(config->GetConfig(c.keys, out.data(), c.room), c.used);
        std::vector<std::string> seen;
        for (const ConfigData& data : out) {
            seen.push_back(data.key + "=" + data.value);
        }
        EXPECT_EQ(seen, c.out);
    }
}

TEST_F(ConfigManagerTest, DeleteByKeysOrAllRewritesAndOtherTypesChangeNothing) {
    InitOnCfg();
    struct Case {
        const char* keys;
        int type;
        int result;
        std::string file;
    };
    // Type 0 removes the listed keys, ignoring empty and unknown items. Type 1 removes everything
    // whatever the keys say, so "a" leaves an empty file. Other types return 1 and do not touch
    // the file, which keeps "external".
    const Case cases[] = {
        {"a,,zz", 0, 0, "b=2\nc=3\n"},
        {"a,c,", 0, 0, "b=2\n"},
        {"a", 1, 0, ""},
        {"a", 2, 1, "external\n"},
        {"a", -1, 1, "external\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys '") + c.keys + "' type " + std::to_string(c.type));
        // Setting all three keys again undoes the previous case's deletion. It also saves, so the
        // external text has to be written after it.
        ASSERT_EQ(Set({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 0);
        ASSERT_TRUE(WriteFile(kFile, "external\n"));
        EXPECT_EQ(config->DeleteConfig(c.keys, c.type), c.result);
        EXPECT_EQ(ReadFile(kFile), c.file);
        if (c.result != 0) {
            EXPECT_EQ(Get("a"), "1") << "a refused delete keeps the settings";
        }
    }
    EXPECT_EQ(qeltest::CountLogLines("} DeleteConfig end"), 3);
    EXPECT_EQ(qeltest::CountLogLines("} DeleteConfig type is error"), 2);
}

// Without a directory, Set and DeleteConfig still return 0 and act on memory, while LoadConfig
// returns 1. The last checks look for a save that went ahead with an empty path, including its
// possible temporary names.
TEST_F(ConfigManagerTest, BeforeInitSettingsLiveInMemoryOnly) {
    EXPECT_EQ(config->LoadConfig(), 1);
    EXPECT_EQ(Set({{"a", "1"}, {"b", "2"}}), 0);
    EXPECT_EQ(config->DeleteConfig("b", 0), 0);
    EXPECT_EQ(Get("a"), "1");
    EXPECT_EQ(Get("b"), "");
    EXPECT_FALSE(FileExists("config.txt"));
    EXPECT_FALSE(FileExists(".tmp"));
    EXPECT_FALSE(FileExists("config.txt.tmp"));
}

TEST_F(ConfigManagerTest, FailedWriteKeepsTheOldFile) {
    InitOnCfg();
    ASSERT_EQ(Set({{"a", "1"}}), 0);
    const std::string before = ReadFile(kFile);
    // An unprivileged process may read the file but not create anything in
    // its directory, so the save cannot even begin its temporary file.
    constexpr uid_t kNobody = 65534;
    // Handing over the test directory lets the child reach cfg, while cfg itself keeps its owner
    // and gives others only read and search permission. Changing owner and the setuid below need
    // the test to run as root.
    ASSERT_EQ(chown(Dir().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(Path("cfg").c_str(), 0755), 0);
    EXPECT_EQ(qeltest::InChildProcess([this, &before] {
                  // The group must go first: once the user ID is dropped, the process may no
                  // longer change its group. The exit codes 1 to 4 tell the failed checks apart,
                  // and 100 means the setup failed.
                  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                      return 100;
                  }
                  // Set returns 0 even though the save fails; the failure shows only in the log.
                  if (Set({{"k", "v"}}) != 0) {
                      return 1;
                  }
                  if (ReadFile(kFile) != before) {
                      return 2;  // the old text did not survive
                  }
                  if (Get("k") != "v") {
                      return 3;  // the setting is kept in memory
                  }
                  return qeltest::ListDir(Path("cfg")) == std::vector<std::string>{"config.txt"} ? 0 : 4;
              }),
              0);
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::SaveConfig["), 1);
    EXPECT_EQ(qeltest::CountLogLines("} open temporary config file failed, err = 13"), 1);

    // The child's k was set in its own copy of the memory, so the parent sets it again, now with
    // the rights to save.
    ASSERT_EQ(Set({{"k", "v"}}), 0);
    EXPECT_EQ(ReadFile(kFile), before + "k=v\n") << "a write that can begin succeeds";
}

// A load that meets a read error part way takes nothing of the file, and
// no save replaces the file with what was read so far: it stays as it was
// until a load reads it whole.
TEST_F(ConfigManagerTest, ReadErrorPartWayLeavesTheFileAsItWas) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "key" + std::to_string(10000 + i) + "=value " + std::to_string(i) + "\n";
    }
    // The text is about 38 KB. At 4096 bytes a read, the third read still falls inside the file,
    // so the failure comes after some lines have already been read.
    ASSERT_GT(text.size(), 3u * 4096u);
    MakeDir(Path("cfg"));
    ASSERT_TRUE(WriteFile(kFile, text));
    // The third read of the file fails, as a bad sector would.
    QMOS_TestFailReads(2, 1);
    ASSERT_EQ(config->InitConfig("cfg"), 0);
    // Switched off before LoadConfig is called again below, which has to read the whole file.
    QMOS_TestFailReads(0, 0);
    EXPECT_EQ(qeltest::CountLogLines("} read config.txt failed, err = 5; nothing of it is loaded"), 1);
    EXPECT_EQ(Get("key10000"), "") << "nothing half-read is kept";

    EXPECT_EQ(Set({{"new", "1"}}), 0);
    EXPECT_EQ(config->DeleteConfig("key10001", 0), 0);
    // Comparing inside EXPECT_TRUE keeps two texts of this size out of a failure message.
    EXPECT_TRUE(ReadFile(kFile) == text) << "config.txt was rewritten";
    // One line for the Set and one for the DeleteConfig, both of which return 0 although nothing
    // is written.
    EXPECT_EQ(qeltest::CountLogLines("} config.txt was not read whole, not rewritten"), 2);
    EXPECT_EQ(qeltest::ListDir(Path("cfg")), std::vector<std::string>{"config.txt"});

    // Once read whole, the file and the settings made since are saved.
    ASSERT_EQ(config->LoadConfig(), 0);
    EXPECT_EQ(Set({{"new", "2"}}), 0);
    const std::string saved = ReadFile(kFile);
    // This is the last line of the original text, so its presence shows that the load got to the
    // end.
    EXPECT_NE(saved.find("key11999=value 1999\n"), std::string::npos);
    EXPECT_NE(saved.find("new=2\n"), std::string::npos);
}

TEST_F(ConfigManagerTest, SaveLeavesOtherFilesBesideTheFileAlone) {
    InitOnCfg();
    // The fixed temporary name of earlier versions is nobody's now: a link
    // or a leftover there is neither written through nor removed.
    WriteFile("victim", "untouched");
    const std::string link = Path("cfg/config.txt.tmp");
    ASSERT_EQ(symlink(Path("victim").c_str(), link.c_str()), 0);
    ASSERT_TRUE(WriteFile(Path("cfg/config.txt.old"), "left by someone"));
    EXPECT_EQ(Set({{"a", "1"}}), 0);
    EXPECT_EQ(Set({{"b", "2"}}), 0);
    EXPECT_EQ(ReadFile(kFile), "a=1\nb=2\n");
    EXPECT_EQ(ReadFile("victim"), "untouched");
    EXPECT_EQ(ReadFile(Path("cfg/config.txt.old")), "left by someone");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the victim as a regular
    // file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Also rules out that the planted link was renamed over config.txt.
    ASSERT_EQ(lstat(Path(kFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(qeltest::ListDir(Path("cfg")),
              (std::vector<std::string>{"config.txt", "config.txt.old", "config.txt.tmp"}))
        << "no temporary file is left behind";
}

TEST_F(ConfigManagerTest, SaveKeepsTheModeOfTheFile) {
    InitOnCfg();
    ASSERT_EQ(chmod(Path(kFile).c_str(), 0600), 0);
    EXPECT_EQ(Set({{"secret", "1"}}), 0);
    struct stat st {};
    ASSERT_EQ(stat(Path(kFile).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a file only its owner may read stays so";

    // A file that went away is made anew as a plain create makes it.
    ASSERT_EQ(unlink(Path(kFile).c_str()), 0);
    EXPECT_EQ(Set({{"b", "2"}}), 0);
    ASSERT_EQ(stat(Path(kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The secret setting is back although its file was deleted, because the save writes from
    // memory.
    EXPECT_EQ(ReadFile(kFile), "b=2\nsecret=1\n");
}

using qeltest::NotRegular;

// What stands at cfg/config.txt before InitConfig.
struct PlantedCase {
    const char* name;
    NotRegular what;
    // Empty for the kinds that are not links.
    const char* linkTarget;  // below the test directory; "elsewhere/config.txt" exists
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class ConfigManagerPlantedTest : public ConfigManagerTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(ConfigManagerPlantedTest, NotARegularFileIsReportedAndLeftUntouched) {
    MakeDir(Path("cfg"));
    MakeDir(Path("elsewhere"));
    const std::string target = Path("elsewhere/config.txt");
    ASSERT_TRUE(WriteFile(target, "a=outside\n"));
    const std::string file = Path(kFile);
    ASSERT_TRUE(qeltest::MakeNotRegular(file, GetParam().what, Path(GetParam().linkTarget)));
    struct stat before {};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);

    // In a child with a deadline: an open that blocks on the FIFO fails the
    // test instead of hanging the suite.
    EXPECT_EQ(qeltest::InChildProcessWithin(std::chrono::seconds(10),
                                            [this] {
                                                // InitConfig is expected to return 0 even with an
                                                // unusable file; the settings then live in memory,
                                                // as the last check on b confirms.
                                                if (config->InitConfig("cfg") != 0) {
                                                    return 1;
                                                }
                                                if (Get("a") != "") {
                                                    return 2;  // read through the link
                                                }
                                                if (Set({{"b", "2"}}) != 0) {
                                                    return 3;
                                                }
                                                return Get("b") == "2" ? 0 : 4;
                                            }),
              0);
    struct stat after {};
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    // The same inode and file type together show that the save did not rename a new file over the
    // planted one.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the planted thing was replaced";
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(ReadFile(target), "a=outside\n");
    // An open that creates through the dangling link would have made this file.
    EXPECT_FALSE(FileExists(Path("elsewhere/missing")));
    EXPECT_EQ(qeltest::ListDir(Path("cfg")), std::vector<std::string>{"config.txt"});
    // One line for the start (the load or the create) and one for the save.
    EXPECT_EQ(qeltest::CountLogLines(
                  "} config.txt is not a regular file (a link, directory, FIFO or device), left untouched"),
              2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConfigManagerPlantedTest,
                         ::testing::Values(PlantedCase{"Fifo", NotRegular::kFifo, ""},
                                           PlantedCase{"LinkToFile", NotRegular::kLink, "elsewhere/config.txt"},
                                           PlantedCase{"DanglingLink", NotRegular::kLink, "elsewhere/missing"},
                                           PlantedCase{"Directory", NotRegular::kDirectory, ""}),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigManagerTest, TwoProcessesSavingAtOnceEachLeaveAWholeFile) {
    MakeDir(Path("cfg"));
    ASSERT_TRUE(WriteFile(kFile, ""));
    constexpr int kSaves = 100;
    // Both writers wait until the pipe closes, then save in turns with the
    // other; every read between saves must find one writer's whole text.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers;
    for (char mark : {'x', 'y'}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A read sees the end of the pipe only when every copy of the write end is closed.
            // Each child must drop its own copy, or both would wait forever; the parent's copy
            // holds them back until both are forked.
            close(go[1]);
            char unused;
            (void)read(go[0], &unused, 1);
            if (config->InitConfig("cfg") != 0) {
                _exit(100);
            }
            int torn = 0;
            for (int i = 0; i < kSaves; ++i) {
                // The length grows with each save and the letter names the writer, so files from
                // different saves differ in size and content.
                const std::string value(64 * 1024 + i, mark);
                Set({{"k", value}});
                const std::string text = ReadFile(kFile);
                // Whole means "k=", then one repeated letter up to the final LF. In "k=xxyy\n" the
                // search stops at the first y, before the last position, so it counts as torn.
                // Either letter is accepted, since the other process may have saved last.
                const bool whole = text.size() > 3 && text.compare(0, 2, "k=") == 0 && text.back() == '\n' &&
                                   text.find_first_not_of(text[2], 2) == text.size() - 1;
                torn += whole ? 0 : 1;
            }
            // An exit status holds only 8 bits and 100 already stands for a failed InitConfig, so
            // the count is capped at 99. _exit ends the child without running the rest of the test
            // or the fixture's clean-up, which belong to the parent.
            _exit(torn < 100 ? torn : 99);
        }
        writers.push_back(pid);
    }
    close(go[0]);
    // Closing the last write end releases both writers at about the same time. It must come before
    // waitpid, or the parent would wait for children that never start.
    close(go[1]);
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reads that found a torn or mixed file";
    }
    EXPECT_EQ(qeltest::ListDir(Path("cfg")), std::vector<std::string>{"config.txt"});
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::SaveConfig["), 0) << "every save succeeded";
}

}  // namespace
}  // namespace commonutil
