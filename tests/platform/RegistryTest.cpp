#include "registry/registry.h"

#include "os_adapter/os_adapter.h"
#include "support/LockHolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace win32;
using qeltest::FileExists;
using qeltest::ListDir;
using qeltest::MakeDir;
using qeltest::ReadFile;
using qeltest::WriteFile;

// Under HKEY_CURRENT_USER the named values of this key are kept as autostart entries; only its
// default value goes into the JSON store.
constexpr char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// String data as Windows callers pass it, with the terminating NUL counted in the size: "/opt/b"
// becomes 7 bytes.
std::string Text(const char* text) { return std::string(text) + '\0'; }

// StoreFile and EntryDir name the places where the registry is expected to write, so tests can
// look at the files directly. The other helpers shorten the calls and, apart from Create, hand the
// error code back for the test to judge.
class RegistryTest : public qeltest::TempDirTest {
protected:
    std::string StoreFile(const std::string& hive = "HKCU.json") const { return Path("registry/" + hive); }
    std::string EntryDir() const { return Path(".config/autostart"); }

    // Also used to open a key that exists already. A failure is recorded without ending the test,
    // and the handle returned is then 0.
    static HKEY Create(HKEY parent, const char* path) {
        HKEY key = 0;
        EXPECT_EQ(RegCreateKeyA(parent, path, &key), ERROR_SUCCESS) << path;
        return key;
    }
    static long Open(HKEY parent, const char* path, HKEY* key) {
        return RegOpenKeyExA(parent, path, 0, KEY_ALL_ACCESS, key);
    }
    // Passes exactly the bytes of data, so a missing terminator or an embedded NUL reaches the
    // registry as written in the test. A null name is handed through and means the default value.
    static long Set(HKEY key, const char* name, const std::string& data, std::uint32_t type = REG_SZ) {
        return RegSetValueExA(key, name, 0, type, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<std::uint32_t>(data.size()));
    }
    // Reads into a buffer of `room` bytes; *data gets the bytes read.
    static long Query(HKEY key, const char* name, std::string* data, std::uint32_t room = 1024,
                      std::uint32_t* type = nullptr) {
        // Filled with 'x' so that bytes the call claims to have written, but did not, show up in
        // the comparison. On failure *data is emptied, so a result of an earlier query cannot be
        // mistaken for this one.
        std::string buffer(room, 'x');
        std::uint32_t size = room;
        const long rc = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<unsigned char*>(&buffer[0]), &size);
        data->assign(rc == ERROR_SUCCESS ? buffer.substr(0, size) : std::string());
        return rc;
    }
    // Opens the key anew for each query, so the answer does not depend on a handle the test still
    // holds. An error comes back as its number in angle brackets, such as "<2>" for
    // ERROR_FILE_NOT_FOUND, which a plain string comparison can check.
    static std::string QueryRun(const char* name) {
        HKEY run = Create(HKEY_CURRENT_USER, kRun);
        std::string data;
        const long rc = Query(run, name, &data);
        RegCloseKey(run);
        return rc == ERROR_SUCCESS ? data : "<" + std::to_string(rc) + ">";
    }
};

// The strict settings reject input that jsoncpp would otherwise tolerate, such as comments, so a
// store that parses here is plain JSON.
Json::Value ParseStrict(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    return root;
}

TEST_F(RegistryTest, ValuesKeepTheirExactBytesAndMatchWithoutCase) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Qel\\Demo");
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty. The bytes include ones that are not valid text or need escaping in JSON.
    const std::string blob("\x00\xff\x01 \"\\\n", 7);
    EXPECT_EQ(Set(key, "Name", Text("/opt/a")), ERROR_SUCCESS);
    EXPECT_EQ(Set(key, "Blob", blob, 3), ERROR_SUCCESS);
    // A null name and an empty name address the same default value: this one is read back below
    // with "". Its data has no NUL, and none may be added.
    EXPECT_EQ(Set(key, nullptr, "unterminated"), ERROR_SUCCESS);
    // Differs from "Name" only in case, so it must replace that value and not create a second one.
    EXPECT_EQ(Set(key, "NAME", Text("/opt/b")), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    ASSERT_EQ(Open(HKEY_CURRENT_USER, "software\\QEL\\demo", &key), ERROR_SUCCESS);
    std::string data;
    std::uint32_t type = 0;
    EXPECT_EQ(Query(key, "name", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text("/opt/b"));
    EXPECT_EQ(Query(key, "BLOB", &data, 1024, &type), ERROR_SUCCESS);
    EXPECT_EQ(data, blob);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(Query(key, "", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "unterminated");

    // Too small a buffer is left alone and told the size needed; a null one
    // only asks for the size.
    unsigned char small[4] = {'x', 'x', 'x', 'x'};
    std::uint32_t size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    // "/opt/b" has 6 characters and its NUL makes 7, which does not fit the 4-byte buffer.
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "xxxx");
    // With a null buffer a size of 0 going in is not an error: the call succeeds, where the short
    // buffer above got ERROR_MORE_DATA.
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);

    EXPECT_EQ(Query(key, "Missing", &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(key, "nAmE"), ERROR_SUCCESS);
    EXPECT_EQ(Query(key, "Name", &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(key, "Name"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    // The first writer's spelling stays; a key belongs to its hive.
    const Json::Value root = ParseStrict(ReadFile(StoreFile()));
    EXPECT_EQ(root["keys"].getMemberNames(), std::vector<std::string>({"Software\\Qel\\Demo"}));
    // "Name" is gone after the deletion. The default value is stored under the empty member name,
    // which sorts first.
    EXPECT_EQ(root["keys"]["Software\\Qel\\Demo"].getMemberNames(), std::vector<std::string>({"", "Blob"}));
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Qel\\Demo", &key), ERROR_FILE_NOT_FOUND);
}

// Pins the file format in both directions: a compact file written by hand must be readable, and
// the next write must produce the exact text below, with the older key still in it. Any change to
// the layout or the encoding shows up here.
TEST_F(RegistryTest, StoreFileKeepsItsLayout) {
    MakeDir(Path("registry"));
    ASSERT_TRUE(WriteFile(StoreFile("HKLM.json"),
                          "{\"format\":1,\"keys\":{\"Software\\\\Old\":{\"v\":{\"data\":\"6f6c6400\",\"type\":1}}}}"));
    HKEY old = 0;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Old", &old), ERROR_SUCCESS);
    std::string data;
    EXPECT_EQ(Query(old, "V", &data), ERROR_SUCCESS);
    // The data is stored as two hex digits per byte: 6f 6c 64 00 is "old" with its NUL.
    EXPECT_EQ(data, Text("old"));
    RegCloseKey(old);

    HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Qel");
    // The length of 4 keeps the embedded NUL. The bytes 61 00 c3 a9 must appear as "6100c3a9",
    // while the UTF-8 letter in the name is written as it is, not as an escape.
    EXPECT_EQ(Set(key, "N\xc3\xa4me", std::string("a\0\xc3\xa9", 4), 3), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(ReadFile(StoreFile("HKLM.json")),
              "{\n"
              "   \"format\" : 1,\n"
              "   \"keys\" : \n"
              "   {\n"
              "      \"Software\\\\Old\" : \n"
              "      {\n"
              "         \"v\" : \n"
              "         {\n"
              "            \"data\" : \"6f6c6400\",\n"
              "            \"type\" : 1\n"
              "         }\n"
              "      },\n"
              "      \"Software\\\\Qel\" : \n"
              "      {\n"
              "         \"N\xc3\xa4me\" : \n"
              "         {\n"
              "            \"data\" : \"6100c3a9\",\n"
              "            \"type\" : 3\n"
              "         }\n"
              "      }\n"
              "   }\n"
              "}\n");
    // Writes to one hive must not create the file of the other.
    EXPECT_FALSE(FileExists(StoreFile("HKCU.json")));
}

// The places are tried in order: QEL_UTILS_REGISTRY_DIR, then XDG_CONFIG_HOME, then .config under
// HOME. The first case sets both of the first two, so it also proves which one wins. As the
// variables change within one process, the location must be looked up anew and not remembered.
TEST_F(RegistryTest, StoreDirectoryFollowsTheEnvironment) {
    struct Case {
        const char* registryDir;
        const char* configHome;
        const char* expected;
    };
    const Case cases[] = {
        {"own/reg", "cfg1", "own/reg/HKCU.json"},
        {nullptr, "cfg2", "cfg2/qel_utils/registry/HKCU.json"},
        {nullptr, nullptr, ".config/qel_utils/registry/HKCU.json"},
    };
    for (const Case& c : cases) {
        if (c.registryDir != nullptr) {
            setenv("QEL_UTILS_REGISTRY_DIR", Path(c.registryDir).c_str(), 1);
        } else {
            unsetenv("QEL_UTILS_REGISTRY_DIR");
        }
        if (c.configHome != nullptr) {
            setenv("XDG_CONFIG_HOME", Path(c.configHome).c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        HKEY key = Create(HKEY_CURRENT_USER, "Software\\Qel");
        // Each store receives its own path as the value, so that a later read tells which of the
        // files was consulted.
        EXPECT_EQ(Set(key, "v", Text(c.expected)), ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_TRUE(FileExists(Path(c.expected))) << c.expected;
    }
    // A relative XDG_CONFIG_HOME is not valid and falls back to HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Qel");
    std::string data;
    EXPECT_EQ(Query(key, "v", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text(".config/qel_utils/registry/HKCU.json"));
    RegCloseKey(key);

    // Without HOME there is no place to guess: every write fails.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Other", &key), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, "v", Text("x")), ERROR_REGISTRY_IO_FAILED);
    // Creating the Run key succeeds even without any place to write to; only storing a value under
    // it fails, and the value then cannot be read back either.
    key = Create(HKEY_CURRENT_USER, kRun);
    EXPECT_EQ(Set(key, "Tool", Text("/t")), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(Query(key, "Tool", &data), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// A store that cannot be understood reads as if it had no keys, but each change to it is refused
// with ERROR_REGISTRY_CORRUPT. Writing a fresh file instead would destroy data that might still be
// recovered by hand.
TEST_F(RegistryTest, DamagedStoreReadsEmptyAndIsNeverReplaced) {
    // In order: text cut off before its closing braces, a root that is not an object, format 2,
    // hex data with an odd number of digits, and a negative type. A single bad value is enough to
    // reject the whole store.
    const std::vector<std::string> contents = {
        "{\"format\":1,\"keys\":{\"Software\\\\Qel\":{\"v\":{\"data\":\"6100\",\"type\":1}}",
        "[]",
        "{\"format\":2,\"keys\":{\"Software\\\\Qel\":{}}}",
        "{\"format\":1,\"keys\":{\"Software\\\\Qel\":{\"v\":{\"data\":\"6\",\"type\":1}}}}",
        "{\"format\":1,\"keys\":{\"Software\\\\Qel\":{\"v\":{\"data\":\"61\",\"type\":-1}}}}",
        "",  // stands for a directory in place of the file
    };
    MakeDir(Path("registry"));
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        // Clears what the previous round left, since the last case needs the path free for a
        // directory.
        std::remove(StoreFile().c_str());
        if (content.empty()) {
            MakeDir(StoreFile());
        } else {
            ASSERT_TRUE(WriteFile(StoreFile(), content));
        }
        HKEY key = 0;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, "Software\\Qel", &key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Qel", &key), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(Set(HKEY_CURRENT_USER, "v", Text("b")), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(RegDeleteValueA(HKEY_CURRENT_USER, "v"), ERROR_REGISTRY_CORRUPT);
        if (!content.empty()) {
            EXPECT_EQ(ReadFile(StoreFile()), content);
        }
        // The other hive and the autostart entries still work.
        EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, "v", Text("b")), ERROR_SUCCESS);
        HKEY run = Create(HKEY_CURRENT_USER, kRun);
        EXPECT_EQ(Set(run, "Tool", Text("/t")), ERROR_SUCCESS);
        RegCloseKey(run);
    }
    // HKCU.json is here the directory from the last round. The refused writes leave a lock file
    // beside it, but no temporary file.
    EXPECT_EQ(ListDir(Path("registry")),
              std::vector<std::string>({"HKCU.json", "HKCU.json.lock", "HKLM.json", "HKLM.json.lock"}));
}

// Uses lstat, so a link is described itself and not its target. The mask drops the file type and
// keeps the permission bits; a missing path gives 0, which no expected mode equals.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(RegistryTest, NewFilesGetTheirModeAndReplacedFilesKeepTheirs) {
    HKEY run = Create(HKEY_CURRENT_USER, kRun);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, "v", Text("1")), ERROR_SUCCESS);
    ASSERT_EQ(Set(run, "Tool", Text("/t1")), ERROR_SUCCESS);
    const std::string entry = EntryDir() + "/Tool.desktop";
    EXPECT_EQ(ModeOf(StoreFile()), 0600u);
    EXPECT_EQ(ModeOf(entry), 0644u);

    // Both modes are changed to something other than the default for new files, so the second
    // write shows whether it keeps the mode it finds or applies the default again.
    ASSERT_EQ(chmod(StoreFile().c_str(), 0640), 0);
    ASSERT_EQ(chmod(entry.c_str(), 0600), 0);
    EXPECT_EQ(Set(HKEY_CURRENT_USER, "v", Text("2")), ERROR_SUCCESS);
    EXPECT_EQ(Set(run, "Tool", Text("/t2")), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(StoreFile()), 0640u);
    EXPECT_EQ(ModeOf(entry), 0600u);
    EXPECT_EQ(QueryRun("Tool"), Text("/t2"));
    // Exact listings, so that a temporary file left behind by a write would be noticed. The store
    // has a lock file next to it, the autostart directory has none.
    EXPECT_EQ(ListDir(Path("registry")), std::vector<std::string>({"HKCU.json", "HKCU.json.lock"}));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"Tool.desktop"}));
    RegCloseKey(run);
}

// Puts a FIFO or a symbolic link where the store or an entry belongs. A store of this kind counts
// as damaged, while an entry counts as belonging to another program, so the expected error codes
// differ between the two.
TEST_F(RegistryTest, StoreOrEntryThatIsNotARegularFileIsNeitherWaitedOnNorFollowedNorReplaced) {
    MakeDir(Path("registry"));
    MakeDir(EntryDir());
    MakeDir(Path("elsewhere"));
    const std::string stored = "{\"format\":1,\"keys\":{\"Software\\\\Qel\":{\"v\":{\"data\":\"6100\",\"type\":1}}}}";
    // An entry as this registry writes it, but behind a link.
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Tool\nExec=\"/t\"\nX-QelUtils-Path=/t\n";
    ASSERT_TRUE(WriteFile(Path("elsewhere/store"), stored));
    ASSERT_TRUE(WriteFile(Path("elsewhere/entry"), foreign));
    struct Case {
        const char* name;
        std::string path;
        bool fifo;  // else a link to the file in "elsewhere"
        std::string target;
    };
    const Case cases[] = {
        {"FIFO store", StoreFile(), true, ""},
        {"linked store", StoreFile(), false, Path("elsewhere/store")},
        {"FIFO entry", EntryDir() + "/Tool.desktop", true, ""},
        {"linked entry", EntryDir() + "/Tool.desktop", false, Path("elsewhere/entry")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qeltest::NotRegular what = c.fifo ? qeltest::NotRegular::kFifo : qeltest::NotRegular::kLink;
        ASSERT_TRUE(qeltest::MakeNotRegular(c.path, what, c.target));
        // Taken with lstat, so the inode is that of the FIFO or link. Finding the same inode and
        // file type afterwards shows that the object was neither replaced nor removed.
        struct stat before {};
        ASSERT_EQ(lstat(c.path.c_str(), &before), 0);
        // In a child with a deadline, so that a read that waits on the FIFO
        // fails here instead of hanging the suite.
        const bool isStore = c.path == StoreFile();
        // The child answers 0 or the number of the step that failed, 1 to 3 for the store and 4 to
        // 6 for the entry, since its own checks would not be seen by the parent.
        EXPECT_EQ(qeltest::InChildProcessWithin(std::chrono::seconds(10), [isStore] {
                      HKEY key = 0;
                      std::string data;
                      if (isStore) {
                          if (Open(HKEY_CURRENT_USER, "Software\\Qel", &key) != ERROR_FILE_NOT_FOUND) {
                              return 1;
                          }
                          if (Set(HKEY_CURRENT_USER, "v", Text("b")) != ERROR_REGISTRY_CORRUPT) {
                              return 2;
                          }
                          return RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Qel", &key) == ERROR_REGISTRY_CORRUPT
                                     ? 0
                                     : 3;
                      }
                      // Not an entry of this registry: another program's.
                      HKEY run = Create(HKEY_CURRENT_USER, kRun);
                      if (Query(run, "Tool", &data) != ERROR_FILE_NOT_FOUND) {
                          return 4;
                      }
                      if (Set(run, "Tool", Text("/mine")) != ERROR_ACCESS_DENIED) {
                          return 5;
                      }
                      return RegDeleteValueA(run, "Tool") == ERROR_FILE_NOT_FOUND ? 0 : 6;
                  }),
                  0);
        struct stat after {};
        ASSERT_EQ(lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        // Two cases share each path, so it must be free again before the next round.
        ASSERT_EQ(unlink(c.path.c_str()), 0);
    }
    EXPECT_EQ(ReadFile(Path("elsewhere/store")), stored);
    EXPECT_EQ(ReadFile(Path("elsewhere/entry")), foreign);
    // Only the lock file of the writes that were refused.
    EXPECT_EQ(ListDir(Path("registry")), std::vector<std::string>({"HKCU.json.lock"}));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
}

// A directory that cannot be made is ERROR_REGISTRY_IO_FAILED, not ERROR_REGISTRY_CORRUPT: no
// store was found damaged. The file in the way must keep its content.
TEST_F(RegistryTest, UnwritableStoreDirectoryFailsTheWrite) {
    ASSERT_TRUE(WriteFile(Path("registry"), "a file where the directory belongs"));
    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Qel", &key), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(Set(HKEY_CURRENT_USER, "v", Text("b")), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(ReadFile(Path("registry")), "a file where the directory belongs");
}

// Every write has to read the store, change it and write it back under a lock. If two threads
// could overlap in that, one would drop the other's value and the final counts would be too low.
TEST_F(RegistryTest, ParallelWritersKeepEveryValueAndAValidStore) {
    constexpr int kThreads = 8;
    constexpr int kValues = 20;
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, start] {
            // Holds each thread until the whole group has been started, so that the writes really
            // compete.
            start.wait();
            const std::string own = "Software\\Qel\\T" + std::to_string(t);
            HKEY shared = Create(HKEY_CURRENT_USER, "Software\\Qel\\Shared");
            HKEY mine = Create(HKEY_CURRENT_USER, own.c_str());
            for (int i = 0; i < kValues; ++i) {
                // Thread and counter together make each name unique, such as "3-7", so no thread
                // overwrites another's value in the shared key.
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(Set(shared, name.c_str(), Text(name.c_str())), ERROR_SUCCESS);
                EXPECT_EQ(Set(mine, name.c_str(), Text(name.c_str())), ERROR_SUCCESS);
                std::string data;
                EXPECT_EQ(Query(shared, name.c_str(), &data), ERROR_SUCCESS);
            }
            RegCloseKey(mine);
            RegCloseKey(shared);
        });
    }
    go.set_value();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Json::Value root = ParseStrict(ReadFile(StoreFile()));
    // 8 * 20 = 160 values in the shared key, and 9 keys in all: one for each thread and the shared
    // one.
    EXPECT_EQ(root["keys"]["Software\\Qel\\Shared"].size(), static_cast<unsigned>(kThreads * kValues));
    EXPECT_EQ(root["keys"].size(), static_cast<unsigned>(kThreads + 1));
    EXPECT_EQ(ListDir(Path("registry")), std::vector<std::string>({"HKCU.json", "HKCU.json.lock"}));
}

// The same check between processes, where a lock held only in memory would not help. The children
// return a number for the step that failed, because their gtest results would be lost with them.
TEST_F(RegistryTest, WritersInTwoProcessesKeepEachOthersValues) {
    constexpr int kWriters = 2;
    constexpr int kValues = 40;
    // Both processes start writing at once: each waits for a byte on the pipe.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<qeltest::ForkedChild> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w, &go] {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) {
                return 2;
            }
            HKEY shared = 0;
            if (RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Qel\\Shared", &shared) != ERROR_SUCCESS) {
                return 3;
            }
            for (int i = 0; i < kValues; ++i) {
                const std::string name = std::to_string(w) + "-" + std::to_string(i);
                if (Set(shared, name.c_str(), Text(name.c_str())) != ERROR_SUCCESS) {
                    return 4;
                }
            }
            return 0;
        });
    }
    // One byte per writer: each child reads exactly one and goes on. The text must therefore be at
    // least kWriters characters long, and the call comes after both children have been forked.
    ASSERT_EQ(write(go[1], "gg", kWriters), kWriters);
    for (qeltest::ForkedChild& writer : writers) {
        EXPECT_EQ(writer.Wait(), 0);
    }
    close(go[0]);
    close(go[1]);
    const Json::Value root = ParseStrict(ReadFile(StoreFile()));
    EXPECT_EQ(root["keys"]["Software\\Qel\\Shared"].size(), static_cast<unsigned>(kWriters * kValues));
}

TEST_F(RegistryTest, RunValuesAreAutostartEntries) {
    HKEY run = Create(HKEY_CURRENT_USER, kRun);
    // Contains the characters that need care in a desktop entry: a space, a double quote, a dollar
    // sign, a backslash, a percent sign and a backtick.
    const std::string path = R"(/opt/My App/a"b$c\d%e`.exe)";
    EXPECT_EQ(Set(run, "Tool", Text(path.c_str())), ERROR_SUCCESS);
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"Tool.desktop"}));
    EXPECT_EQ(ReadFile(EntryDir() + "/Tool.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tool\n"
              R"(Exec="/opt/My App/a\\"b\\$c\\\\d%%e\\`.exe")" "\n"
              R"(X-QelUtils-Path=/opt/My App/a"b$c\\d%e`.exe)" "\n");
    std::string data;
    std::uint32_t type = 0;
    EXPECT_EQ(Query(run, "TOOL", &data, 1024, &type), ERROR_SUCCESS);
    EXPECT_EQ(data, Text(path.c_str()));
    EXPECT_EQ(type, REG_SZ);

    // Another spelling replaces the same entry; data without its NUL and a
    // leading space come back exactly.
    EXPECT_EQ(Set(run, "tOOL", " /new"), ERROR_SUCCESS);
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"Tool.desktop"}));
    const std::string entry = ReadFile(EntryDir() + "/Tool.desktop");
    // A leading space would be lost after the equals sign, so it is written as \s. The extra line
    // records that the data came without a NUL; the first value had one, and its entry has no such
    // line.
    EXPECT_NE(entry.find("X-QelUtils-Path=\\s/new\nX-QelUtils-Unterminated=true\n"), std::string::npos) << entry;
    EXPECT_EQ(QueryRun("tool"), " /new");

    // The default value stays in the store.
    EXPECT_EQ(Set(run, "", Text("/default")), ERROR_SUCCESS);
    EXPECT_EQ(QueryRun(""), Text("/default"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"Tool.desktop"}));
    EXPECT_TRUE(ParseStrict(ReadFile(StoreFile()))["keys"][kRun].isMember(""));

    EXPECT_EQ(RegDeleteValueA(run, "TooL"), ERROR_SUCCESS);
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
    // A second deletion finds nothing, which shows that the first one matched the entry regardless
    // of case and removed the value completely.
    EXPECT_EQ(RegDeleteValueA(run, "Tool"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QueryRun("Tool"), "<2>");
    RegCloseKey(run);
}

TEST_F(RegistryTest, RunEntriesRefuseWhatWouldBreakOrLeaveTheirDirectory) {
    struct Case {
        std::string name;
        std::string data;
        std::uint32_t type;
    };
    const Case refused[] = {
        {"../evil", Text("/x"), REG_SZ},
        {"a/b", Text("/x"), REG_SZ},
        {"line\nExec=/bin/evil", Text("/x"), REG_SZ},
        {"Tool", Text("/x\nExec=/bin/evil"), REG_SZ},
        {"Tool", Text("/x\t"), REG_SZ},
        {"Tool", std::string("/x\0/y\0", 6), REG_SZ},
        {"Tool", Text("/x"), 2},
        // Not UTF-8: a stray byte, a cut character, an overlong form, a
        // surrogate.
        {"Tool", Text("/opt/\xff.exe"), REG_SZ},
        {"T\xc3", Text("/x"), REG_SZ},
        {"Tool", Text("/x\xc0\xaf"), REG_SZ},
        {"Tool", Text("/x\xed\xa0\x80"), REG_SZ},
    };
    HKEY run = Create(HKEY_CURRENT_USER, kRun);
    for (const Case& c : refused) {
        EXPECT_EQ(Set(run, c.name.c_str(), c.data, c.type), ERROR_INVALID_PARAMETER) << c.name;
    }
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
    EXPECT_FALSE(FileExists(Path(".config/evil.desktop")));
    std::string data;
    EXPECT_EQ(Query(run, "../evil", &data), ERROR_FILE_NOT_FOUND);

    // "." and ".." only begin a file name inside the directory.
    EXPECT_EQ(Set(run, ".", Text("/dot")), ERROR_SUCCESS);
    EXPECT_EQ(Set(run, "..", Text("/dotdot")), ERROR_SUCCESS);
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"...desktop", "..desktop"}));
    EXPECT_EQ(QueryRun(".."), Text("/dotdot"));
    EXPECT_EQ(Set(run, "Caf\xc3\xa9", Text("/opt/\xe2\x82\xac/\xf0\x9f\x98\x80.exe")), ERROR_SUCCESS);
    RegCloseKey(run);
}

// An entry without the X-QelUtils-Path line that this registry writes is not treated as a value:
// it reads as missing and cannot be deleted. Setting a value of that name is refused, since it
// would overwrite the other program's file.
TEST_F(RegistryTest, EntriesOfOtherProgramsAreLeftAlone) {
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
    MakeDir(EntryDir());
    ASSERT_TRUE(WriteFile(EntryDir() + "/Other.desktop", foreign));
    HKEY run = Create(HKEY_CURRENT_USER, kRun);
    std::string data;
    EXPECT_EQ(Query(run, "Other", &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Set(run, "Other", Text("/mine")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(run, "other"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile(EntryDir() + "/Other.desktop"), foreign);
    RegCloseKey(run);
}

TEST_F(RegistryTest, MachineGuidComesFromTheMachineIdUnlessStored) {
    struct Case {
        const char* content;  // null: no file
        const char* expected; // null: not found
    };
    // A valid id has 32 hex digits. They are lowered and grouped 8-4-4-4-12. The other cases have
    // 31 digits, a letter that is no hex digit, and no file; each counts as no value at all.
    const Case cases[] = {
        {"0123456789ABCDEF0123456789abcdef\n", "01234567-89ab-cdef-0123-456789abcdef"},
        {"0123456789abcdef0123456789abcde\n", nullptr},
        {"0123456789abcdef0123456789abcdeg\n", nullptr},
        {nullptr, nullptr},
    };
    const std::string idFile = Path("machine-id");
    kiv_registry_TestSetMachineIdPath(idFile.c_str());
    HKEY key = 0;
    // Opened, not created: the key must exist although nothing is stored under it. The flag for
    // the 64-bit view is accepted along with the read right.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
                            &key),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        // The handle stays open while the file changes, so each query has to read the file again.
        std::remove(idFile.c_str());
        if (c.content != nullptr) {
            ASSERT_TRUE(WriteFile(idFile, c.content));
        }
        std::string data;
        std::uint32_t type = 0;
        const long rc = Query(key, "MachineGuid", &data, 1024, &type);
        if (c.expected != nullptr) {
            EXPECT_EQ(rc, ERROR_SUCCESS);
            EXPECT_EQ(data, Text(c.expected));
            EXPECT_EQ(type, REG_SZ);
        } else {
            EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << (c.content != nullptr ? c.content : "no file");
        }
    }
    EXPECT_EQ(Set(key, "MachineGuid", Text("stored")), ERROR_SUCCESS);
    // A valid id is put back on purpose: without the stored value the query would now succeed with
    // a different text, so the check proves which source comes first.
    ASSERT_TRUE(WriteFile(idFile, "0123456789abcdef0123456789abcdef\n"));
    std::string data;
    EXPECT_EQ(Query(key, "machineguid", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text("stored"));
    RegCloseKey(key);
}

TEST_F(RegistryTest, MachineIdThatIsNoRegularFileGivesNoValueAndDoesNotBlock) {
    const std::string idFile = Path("machine-id");
    ASSERT_TRUE(WriteFile(Path("real-id"), "0123456789abcdef0123456789abcdef\n"));
    for (const qeltest::NotRegular kind : {qeltest::NotRegular::kFifo, qeltest::NotRegular::kLink}) {
        std::remove(idFile.c_str());
        ASSERT_TRUE(qeltest::MakeNotRegular(idFile, kind, Path("real-id")));
        const int rc = qeltest::InChildProcessWithin(std::chrono::seconds(10), [&] {
            kiv_registry_TestSetMachineIdPath(idFile.c_str());
            HKEY key = 0;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography", 0, KEY_READ, &key) !=
                ERROR_SUCCESS) {
                return 1;
            }
            std::string data;
            return Query(key, "MachineGuid", &data) == ERROR_FILE_NOT_FOUND ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << (kind == qeltest::NotRegular::kFifo ? "fifo" : "link");
    }
}

TEST_F(RegistryTest, StoreNestedBeyondTheReaderLimitReadsEmptyAndNoCallThrows) {
    MakeDir(Path("registry"));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ASSERT_TRUE(WriteFile(StoreFile("HKLM.json"), deep));
    ASSERT_TRUE(WriteFile(StoreFile("HKCU.json"), deep));
    const std::string idFile = Path("machine-id");
    ASSERT_TRUE(WriteFile(idFile, "0123456789abcdef0123456789abcdef\n"));
    kiv_registry_TestSetMachineIdPath(idFile.c_str());
    HKEY crypto = 0;
    HKEY run = 0;
    std::string data;
    EXPECT_NO_THROW({
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Cryptography", &crypto), ERROR_SUCCESS);
        EXPECT_EQ(Query(crypto, "MachineGuid", &data), ERROR_SUCCESS);
        EXPECT_EQ(data, Text("01234567-89ab-cdef-0123-456789abcdef"));
        run = Create(HKEY_CURRENT_USER, kRun);
        EXPECT_EQ(Query(run, "", &data), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Set(run, "", Text("/opt/x/.exe")), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(RegDeleteValueA(run, ""), ERROR_REGISTRY_CORRUPT);
        HKEY other = 0;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, "Software\\Qel", &other), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Qel", &other), ERROR_REGISTRY_CORRUPT);
    });
    EXPECT_EQ(ReadFile(StoreFile("HKCU.json")), deep);
    RegCloseKey(crypto);
    RegCloseKey(run);
}

// Whether this process has the file at `path` open.
bool HasOpen(const std::string& path) {
    for (const std::string& fd : ListDir("/proc/self/fd")) {
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
            return true;
        }
    }
    return false;
}

TEST_F(RegistryTest, StoreLockHeldByAnotherProcessFailsTheChangeAndHoldsUpNoOtherCall) {
    MakeDir(Path("registry"));
    const std::string lockFile = StoreFile() + ".lock";
    qeltest::LockHolder holder(lockFile);
    ASSERT_TRUE(holder.Holding());
    HKEY run = Create(HKEY_CURRENT_USER, kRun);
    ASSERT_EQ(Set(run, "Tool", Text("/opt/tool")), ERROR_SUCCESS);

    // The change waits at most the bound for other processes (5 s, scaled
    // here to 50 ms), then fails and changes nothing.
    QMOS_TestSetSleepScale(0.01);
    auto bounded = std::async(std::launch::async, [run] { return Set(run, "", Text("/opt/x/.exe")); });
    ASSERT_EQ(bounded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(bounded.get(), ERROR_LOCK_VIOLATION);
    EXPECT_FALSE(FileExists(StoreFile()));

    // While a change waits (with a bound far beyond this test's deadline),
    // queries, entries and handles of other threads go on.
    QMOS_TestSetSleepScale(1000.0);
    auto waiting = std::async(std::launch::async, [run] { return Set(run, "", Text("/opt/x/.exe")); });
    ASSERT_TRUE(qeltest::WaitUntil([&] { return HasOpen(lockFile); }));
    auto others = std::async(std::launch::async, [run] {
        std::string data;
        HKEY key = 0;
        return Query(run, "Tool", &data) == ERROR_SUCCESS && data == Text("/opt/tool") &&
               Set(run, "Other", Text("/opt/other")) == ERROR_SUCCESS &&
               RegOpenKeyExA(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) == ERROR_SUCCESS &&
               RegCloseKey(key) == ERROR_SUCCESS;
    });
    const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_TRUE(answered) << "a call waited behind the change that waits for the lock";
    EXPECT_EQ(waiting.get(), ERROR_SUCCESS);
    EXPECT_TRUE(others.get());
    QMOS_TestSetSleepScale(1.0);
    EXPECT_EQ(QueryRun(""), Text("/opt/x/.exe"));
    RegCloseKey(run);
}

TEST_F(RegistryTest, ProxyValuesComeFromTheEnvironmentUnlessStored) {
    struct Case {
        const char* httpProxy;
        const char* expected;  // null: not found
    };
    // Only host and port remain. The scheme is dropped, then the user part up to the last @, so a
    // password may hold an @ or a slash, and then the path. The brackets of an IPv6 address stay,
    // and a missing port is not filled in. An empty variable counts as unset.
    const Case cases[] = {
        {"http://proxy.corp:3128/", "proxy.corp:3128"},
        {"http://user:pa/ss@10.0.0.1:8080", "10.0.0.1:8080"},
        {"user:p@ss@proxy:80", "proxy:80"},
        {"https://[::1]:3128/path?q", "[::1]:3128"},
        {"proxy.corp", "proxy.corp"},
        {"", nullptr},
        {nullptr, nullptr},
    };
    HKEY key = 0;
    // The key can be opened without having been created, as its values may come from the
    // environment.
    ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", &key),
              ERROR_SUCCESS);
    std::string data;
    for (const Case& c : cases) {
        if (c.httpProxy != nullptr) {
            setenv("http_proxy", c.httpProxy, 1);
        } else {
            unsetenv("http_proxy");
        }
        const long rc = Query(key, "ProxyServer", &data);
        if (c.expected != nullptr) {
            EXPECT_EQ(rc, ERROR_SUCCESS);
            EXPECT_EQ(data, Text(c.expected));
        } else {
            EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << (c.httpProxy != nullptr ? c.httpProxy : "unset");
        }
    }
    unsetenv("no_proxy");
    EXPECT_EQ(Query(key, "ProxyOverride", &data), ERROR_FILE_NOT_FOUND);
    setenv("no_proxy", "localhost, .corp ,,10.0.0.0/8", 1);
    EXPECT_EQ(Query(key, "proxyoverride", &data), ERROR_SUCCESS);
    // The list is split at commas, blanks around the parts are trimmed, the empty part is dropped,
    // and the rest is joined with semicolons.
    EXPECT_EQ(data, Text("localhost;.corp;10.0.0.0/8"));

    // Set to a different proxy, so that the result shows that the stored value takes precedence.
    setenv("http_proxy", "http://env:1", 1);
    EXPECT_EQ(Set(key, "ProxyServer", Text("stored:2")), ERROR_SUCCESS);
    EXPECT_EQ(Query(key, "ProxyServer", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text("stored:2"));
    RegCloseKey(key);
}

// A closed handle must be refused by each further call, including a second close, instead of
// reaching the key it once stood for. Closing the child leaves the parent handle usable.
TEST_F(RegistryTest, HandlesAreCheckedAndSubkeysOpenRelativeToThem) {
    HKEY parent = Create(HKEY_CURRENT_USER, "Software\\Qel");
    HKEY child = Create(parent, "Child");
    EXPECT_EQ(Set(child, "v", Text("c")), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);
    std::string data;
    EXPECT_EQ(Query(child, "v", &data), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Set(child, "v", Text("d")), ERROR_INVALID_HANDLE);
    HKEY again = 0;
    // Reaches by its full path the key that was created relative to parent, which shows that both
    // ways lead to the same one. The value set before the close is still there, and the refused
    // write of "d" has not changed it.
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "Software\\Qel\\CHILD", &again), ERROR_SUCCESS);
    EXPECT_EQ(Query(again, "v", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text("c"));
    RegCloseKey(again);
    EXPECT_EQ(Open(parent, "Missing", &again), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);
}

}  // namespace
