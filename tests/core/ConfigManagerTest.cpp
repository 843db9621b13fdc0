#include "core/ConfigManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "QelUtilRecords.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::FileExists;
using qeltest::MakeDir;
using qeltest::ReadFile;
using qeltest::WriteFile;

constexpr char kFile[] = "cfg/config.txt";

class ConfigManagerTest : public qeltest::TempDirTest {
protected:
    ConfigManager* config = ConfigManager::getInst();

    // Initialises on "cfg", optionally over an existing file.
    void InitOnCfg(const std::string* existing = nullptr) {
        MakeDir(Path("cfg"));
        if (existing != nullptr) {
            ASSERT_TRUE(WriteFile(kFile, *existing));
        }
        ASSERT_EQ(config->InitConfig("cfg"), 0);
    }

    int Set(const std::vector<ConfigData>& list) {
        return config->SetConfig(list.data(), static_cast<int>(list.size()));
    }

    std::string Get(const std::string& key) {
        ConfigData out;
        EXPECT_EQ(config->GetConfig(key, &out, 1), 1);
        return out.value;
    }

    // Empties the settings and reads them back from the file as it is now.
    void Reload() {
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
    const char* file;  // below the test directory
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class ConfigManagerDirTest : public ConfigManagerTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(ConfigManagerDirTest, FileLiesInTheDirectoryWithOneSeparator) {
    const DirCase& c = GetParam();
    MakeDir(Path("cfg"));
    const std::string dir = c.absolute ? Path(c.dir) : std::string(c.dir);

    ASSERT_EQ(config->InitConfig(dir), 0);
    ASSERT_TRUE(FileExists(Path(c.file)));
    EXPECT_EQ(ReadFile(Path(c.file)), "") << "a missing file is created empty";

    EXPECT_EQ(Set({{"b", "2"}, {"a", "1"}}), 0);
    EXPECT_EQ(ReadFile(Path(c.file)), "a=1\nb=2\n") << "lines in ascending key order, LF line ends";
}

INSTANTIATE_TEST_SUITE_P(Dirs, ConfigManagerDirTest,
                         ::testing::Values(DirCase{"Empty", "", false, "config.txt"},
                                           DirCase{"Relative", "cfg", false, "cfg/config.txt"},
                                           DirCase{"RelativeWithSlash", "cfg/", false, "cfg/config.txt"},
                                           DirCase{"Absolute", "cfg", true, "cfg/config.txt"},
                                           DirCase{"AbsoluteWithSlash", "cfg/", true, "cfg/config.txt"}),
                         [](const ::testing::TestParamInfo<DirCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigManagerTest, InitLoadsTheFileOnceAndASecondInitKeepsIt) {
    const std::string existing = "a=1\nb=x=y\n=e\njunk\na=2\n";
    InitOnCfg(&existing);

    ConfigData out[4];
    ASSERT_EQ(config->GetConfig("a,b,,zz", out, 4), 4);
    EXPECT_EQ(out[0].value, "1") << "the first of two lines with one key counts";
    EXPECT_EQ(out[1].value, "x=y");
    EXPECT_EQ(out[3].value, "");

    MakeDir(Path("other"));
    EXPECT_EQ(config->InitConfig("other"), 1);
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::InitConfig["), 1);
    EXPECT_EQ(qeltest::CountLogLines("} has inited config!"), 1);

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
    EXPECT_EQ(Set({{"a", "3"}, {"c", "5"}, {"a", "4"}}), 0);
    EXPECT_EQ(ReadFile(kFile), "a=4\nb=2\nc=5\n") << "a later element with the same key wins";

    ASSERT_TRUE(WriteFile(kFile, "stale\n"));
    EXPECT_EQ(config->SetConfig(nullptr, 0), 0);
    EXPECT_EQ(ReadFile(kFile), "a=4\nb=2\nc=5\n") << "an empty batch still rewrites the file";

    struct Case {
        ConfigData data;
        int result;
    };
    const Case cases[] = {
        {{"", "e"}, 0},        {{"k", "a=b=c"}, 0},  {{"k\r", "v"}, 0},  {{"k", "x\ry"}, 0},
        {{"k=x", "v"}, 1},     {{"k\nx", "v"}, 1},   {{"k", "v\nw=1"}, 1}, {{"k", "v\r"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("key '" + c.data.key + "' value '" + c.data.value + "'");
        ASSERT_EQ(config->DeleteConfig("", 1), 0);
        const std::string before = ReadFile(kFile);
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
    const Case cases[] = {
        {"a,,zz", 0, 0, "b=2\nc=3\n"},
        {"a,c,", 0, 0, "b=2\n"},
        {"a", 1, 0, ""},
        {"a", 2, 1, "external\n"},
        {"a", -1, 1, "external\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys '") + c.keys + "' type " + std::to_string(c.type));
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
    // A directory that cannot be removed stands where the temporary file
    // goes.
    const std::string temporary = Path("cfg/config.txt.tmp");
    MakeDir(temporary);
    WriteFile(temporary + "/x", "");
    EXPECT_EQ(Set({{"k", "v"}}), 0);
    EXPECT_EQ(ReadFile(kFile), before) << "the old text survives";
    EXPECT_EQ(Get("k"), "v") << "the setting is kept in memory";
    EXPECT_EQ(qeltest::CountLogLines("{commonutil::ConfigManager::SaveConfig["), 1);

    ASSERT_EQ(unlink((temporary + "/x").c_str()), 0);
    ASSERT_EQ(rmdir(temporary.c_str()), 0);
    EXPECT_EQ(config->SaveConfig(), 0);
    EXPECT_EQ(ReadFile(kFile), before + "k=v\n") << "the next write succeeds";
    EXPECT_FALSE(FileExists(temporary));
}

TEST_F(ConfigManagerTest, SaveNeverWritesThroughALinkOrALeftover) {
    InitOnCfg();
    WriteFile("victim", "untouched");
    const std::string temporary = Path("cfg/config.txt.tmp");
    ASSERT_EQ(symlink(Path("victim").c_str(), temporary.c_str()), 0);
    EXPECT_EQ(Set({{"a", "1"}}), 0);
    EXPECT_EQ(ReadFile("victim"), "untouched");
    EXPECT_EQ(ReadFile(kFile), "a=1\n");
    struct stat st {};
    ASSERT_EQ(lstat(Path(kFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    WriteFile(temporary, "left by an interrupted save");
    EXPECT_EQ(Set({{"b", "2"}}), 0);
    EXPECT_EQ(ReadFile(kFile), "a=1\nb=2\n");
    EXPECT_FALSE(FileExists(temporary));
}

}  // namespace
}  // namespace commonutil
