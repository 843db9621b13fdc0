/*
 * Checks Win32-style functions running on Linux against the system's own answers, such as gettid,
 * lstat and /proc/self/exe. Text conversion goes through two helpers that ask for the size first
 * and then convert, so the tables of valid and malformed input also check that both calls agree.
 * The file tests create entries through Path and mostly name them relatively in the calls, which
 * relies on the temporary directory being the current one. Where GetLastError is checked, it is
 * read straight after the failing call and compared with an errno value.
 */
#include "win32/win32.h"

#include "os_adapter/os_adapter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

using qeltest::TempDirTest;

class Win32Test : public TempDirTest {};

// The first call, without a destination, returns the number of units needed, and the second must
// write exactly that many. A result of 0 means failure or empty input, so the second call is
// skipped and the string stays empty.
std::u16string ToUtf16(const std::string& text, unsigned int codePage = win32::CP_UTF8) {
    const int n = static_cast<int>(text.size());
    const int needed = win32::MultiByteToWideChar(codePage, 0, text.data(), n, nullptr, 0);
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    if (needed > 0) {
        EXPECT_EQ(win32::MultiByteToWideChar(codePage, 0, text.data(), n, &out[0], needed), needed);
    }
    return out;
}

// Works in the same two steps as ToUtf16, counting bytes instead of units. The last two arguments,
// the default character and its flag, stay null, as Windows demands for UTF-8.
std::string ToUtf8(const std::u16string& text) {
    const int n = static_cast<int>(text.size());
    const int needed = win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(needed), '\0');
    if (needed > 0) {
        EXPECT_EQ(win32::WideCharToMultiByte(win32::CP_UTF8, 0, text.data(), n, &out[0], needed, nullptr, nullptr),
                  needed);
    }
    return out;
}

// Holds whole string objects rather than pointers, because the embedded NUL row needs an explicit
// length.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST_F(Win32Test, Utf8ToUtf16) {
    // Each longest run that could still begin a valid sequence becomes one U+FFFD. E4 B8 before
    // "A" is such a run and gives one, but in E0 80 AF the 80 may not follow E0, so each byte
    // gives its own. Literals such as "a\x80" "b" are split because a hex escape would otherwise
    // swallow the following b as another digit.
    const Utf8Case cases[] = {
        {"ascii", "Hello, 1", u"Hello, 1"},
        {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
        {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"four bytes", "a\xF0\x9F\x98\x80" "b", u"a\U0001F600b"},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
        {"bad lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated then ascii", "\xE4\xB8" "A", u"\uFFFDA"},
        {"truncated at end", "x\xF0\x9F\x98", u"x\uFFFD"},
        {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         u"\u0061\uFFFD\uFFFD\uFFFD\u0062\uFFFD\u0063\uFFFD\uFFFD\u0064"},
        {"highest code points", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUtf16(c.utf8), c.utf16);
        // CP_ACP must act as UTF-8 here, malformed input included.
        EXPECT_EQ(ToUtf16(c.utf8, win32::CP_ACP), c.utf16);
    }
}

struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

TEST_F(Win32Test, Utf16ToUtf8) {
    // Every unpaired surrogate becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD. A
    // reversed pair is two unpaired units and so gives it twice.
    const Utf16Case cases[] = {
        {"ascii and more", u"a\u00E9\u4E2D\U0001F600", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string{0xD800, u'A'}, "\xEF\xBF\xBD" "A"},
        {"lone low surrogate", std::u16string{u'A', 0xDC00}, "A\xEF\xBF\xBD"},
        {"high surrogate at end", std::u16string{0xD83D}, "\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Utf16Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
    }

    // Mixes sequences of one, two, three and four bytes, so the round trip passes through every
    // UTF-8 length.
    const std::string mixed = "Zhang \xE5\xBC\xA0\xE4\xB8\x89 \xF0\x9F\x8E\x89 caf\xC3\xA9";
    EXPECT_EQ(ToUtf8(ToUtf16(mixed)), mixed);
}

TEST_F(Win32Test, ConversionSizesAndFailures) {
    using win32::CP_UTF8;
    const char* text = "\xE4\xB8\xAD" "a";  // two units, four bytes
    // srcLen -1 converts the terminating NUL too.
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), 3);
    // Starts out non-zero, so the final NUL compared below must really have been written.
    char16_t wide[3] = {1, 1, 1};
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 3), 3);
    EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"\u4E2Da\0", 3));
    // With an explicit length no NUL is added, so two units fill the two places exactly. The next
    // call uses -1 and needs a third place for the NUL, so it fails with 0.
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, text, 4, wide, 2), 2);
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 2), 0);
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);  // pair needs 2
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, text, 0, wide, 3), 0);
    EXPECT_EQ(win32::MultiByteToWideChar(CP_UTF8, 0, nullptr, 4, wide, 3), 0);
    // Code pages 936 and 1252 are refused, even when only the size is asked for.
    EXPECT_EQ(win32::MultiByteToWideChar(936, 0, text, 4, wide, 3), 0);
    EXPECT_EQ(win32::MultiByteToWideChar(1252, 0, text, 4, nullptr, 0), 0);

    const char16_t* wtext = u"\u4E2Da";  // five bytes and the NUL
    // U+4E2D takes 3 bytes, 'a' takes 1 and the NUL 1, which makes 5.
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, wtext, -1, nullptr, 0, nullptr, nullptr), 5);
    char narrow[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, wtext, -1, narrow, 5, nullptr, nullptr), 5);
    EXPECT_EQ(std::string(narrow, 5), std::string("\xE4\xB8\xAD" "a\0", 5));
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, wtext, -1, narrow, 4, nullptr, nullptr), 0);
    // The first unit alone needs 3 bytes, so 2 are too few and the call returns 0.
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, wtext, 1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(win32::WideCharToMultiByte(win32::CP_ACP, 0, wtext, 2, narrow, 4, nullptr, nullptr), 4);
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, wtext, 0, narrow, 5, nullptr, nullptr), 0);
    EXPECT_EQ(win32::WideCharToMultiByte(CP_UTF8, 0, nullptr, 2, narrow, 5, nullptr, nullptr), 0);
    EXPECT_EQ(win32::WideCharToMultiByte(936, 0, wtext, 2, narrow, 5, nullptr, nullptr), 0);
}

TEST_F(Win32Test, LocalTimeFields) {
    win32::SYSTEMTIME now{};
    ASSERT_TRUE(win32::GetLocalTime(&now));
    const std::time_t seconds = std::time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&seconds, &local), nullptr);
    // The two clocks are read one after the other, so the year may turn in between. The other
    // fields are checked only for their range for the same reason.
    EXPECT_LE(std::abs(now.wYear - (local.tm_year + 1900)), 1);
    EXPECT_GE(now.wMonth, 1);
    EXPECT_LE(now.wMonth, 12);
    EXPECT_LE(now.wDayOfWeek, 6);
    EXPECT_GE(now.wDay, 1);
    EXPECT_LE(now.wDay, 31);
    EXPECT_LE(now.wHour, 23);
    EXPECT_LE(now.wMinute, 59);
    EXPECT_LE(now.wSecond, 59);
    EXPECT_LE(now.wMilliseconds, 999);
    EXPECT_FALSE(win32::GetLocalTime(nullptr));
}

TEST_F(Win32Test, ThreadAndProcessIds) {
    const std::uint32_t mainId = win32::GetCurrentThreadId();
    EXPECT_EQ(mainId, static_cast<std::uint32_t>(gettid()));
    EXPECT_EQ(win32::GetCurrentThreadId(), mainId);
    EXPECT_EQ(win32::GetCurrentProcessId(), static_cast<std::uint32_t>(getpid()));

    // Carries both ids out of the second thread, so that the function's answer is compared with
    // gettid from the same thread.
    std::promise<std::pair<std::uint32_t, std::uint32_t>> other;
    std::thread thread([&other] {
        other.set_value({win32::GetCurrentThreadId(), static_cast<std::uint32_t>(gettid())});
    });
    // Blocks until the thread has set its value, so the ids are complete before the join.
    const auto ids = other.get_future().get();
    thread.join();
    EXPECT_NE(ids.first, mainId);
    EXPECT_EQ(ids.first, ids.second);

    // A forked child must not report the thread id cached by its parent.
    EXPECT_EQ(qeltest::InChildProcess(
                  [] { return win32::GetCurrentThreadId() == static_cast<std::uint32_t>(gettid()) ? 0 : 1; }),
              0);
}

TEST_F(Win32Test, ModuleFileName) {
    char path[4096];
    const std::uint32_t n = win32::GetModuleFileNameA(nullptr, path, sizeof path);
    ASSERT_GT(n, 0u);
    const std::string full(path);
    // The returned length does not count the NUL.
    EXPECT_EQ(full.size(), n);
    EXPECT_EQ(full.front(), '/');
    EXPECT_TRUE(qeltest::FileExists(full));
    EXPECT_EQ(full, std::filesystem::read_symlink("/proc/self/exe").string());

    // Exactly fitting, then one too small: cut to size - 1, result size.
    EXPECT_EQ(win32::GetModuleFileNameA(nullptr, path, n + 1), n);
    EXPECT_EQ(std::string(path), full);
    // A size of n leaves room for n - 1 characters and the NUL. Returning the full size, rather
    // than the length written, is how a caller recognises a cut path; size 5 likewise gives 4
    // characters and returns 5.
    EXPECT_EQ(win32::GetModuleFileNameA(nullptr, path, n), n);
    EXPECT_EQ(std::string(path), full.substr(0, n - 1));
    EXPECT_EQ(win32::GetModuleFileNameA(nullptr, path, 5), 5u);
    EXPECT_EQ(std::string(path), full.substr(0, 4));

    EXPECT_EQ(win32::GetModuleFileNameA(nullptr, path, 0), 0u);
    EXPECT_EQ(win32::GetModuleFileNameA(nullptr, nullptr, 10), 0u);
    // The buffer serves merely as some non-null module handle, which must be refused.
    EXPECT_EQ(win32::GetModuleFileNameA(path, path, sizeof path), 0u);
}

TEST_F(Win32Test, AccessAndLastError) {
    ASSERT_TRUE(qeltest::WriteFile(Path("here.txt"), "x"));
    // Mode 0 asks only whether the file exists.
    EXPECT_EQ(win32::_access("here.txt", 0), 0);
    EXPECT_EQ(win32::_access(Path("here.txt").c_str(), 0), 0);
    EXPECT_EQ(win32::_access("gone.txt", 0), -1);
    EXPECT_EQ(win32::GetLastError(), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(win32::_access(nullptr, 0), -1);
}

TEST_F(Win32Test, FileAttributesReadOnlyBitAndDelete) {
    ASSERT_TRUE(qeltest::WriteFile(Path("f.db"), "12345"));
    win32::WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(win32::GetFileAttributesExA("f.db", win32::GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, win32::FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(data.nFileSizeLow, 5u);

    ASSERT_TRUE(win32::SetFileAttributesA("f.db", win32::FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(win32::GetFileAttributesExA("f.db", win32::GetFileExInfoStandard, &data));
    EXPECT_NE(data.dwFileAttributes & win32::FILE_ATTRIBUTE_READONLY, 0u);
    // Clears one bit and passes the other attributes back as they were read, the usual way to make
    // a file writable again.
    ASSERT_TRUE(win32::SetFileAttributesA("f.db", data.dwFileAttributes & ~win32::FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(win32::GetFileAttributesExA("f.db", win32::GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes & win32::FILE_ATTRIBUTE_READONLY, 0u);

    qeltest::MakeDir(Path("sub"));
    ASSERT_TRUE(win32::GetFileAttributesExA("sub", win32::GetFileExInfoStandard, &data));
    EXPECT_NE(data.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY, 0u);

    EXPECT_FALSE(win32::GetFileAttributesExA("gone.db", win32::GetFileExInfoStandard, &data));
    EXPECT_EQ(win32::GetLastError(), static_cast<std::uint32_t>(ENOENT));
    EXPECT_FALSE(win32::SetFileAttributesA("gone.db", 0));

    EXPECT_EQ(win32::DeleteFileA("f.db"), 1);
    EXPECT_FALSE(qeltest::FileExists(Path("f.db")));
    // The file is already gone, so a second delete reports failure.
    EXPECT_EQ(win32::DeleteFileA("f.db"), 0);
    EXPECT_EQ(win32::DeleteFileA(nullptr), 0);
}

// What stands in place of a file is described itself and never changed or
// deleted: the target of a link keeps its mode and stays, a FIFO does not
// block and stays.
TEST_F(Win32Test, AttributesAndDeleteDoNotFollowLinksOrTouchFifos) {
    ASSERT_TRUE(qeltest::WriteFile(Path("target.db"), "12345"));
    // Mode 0400 makes a followed link visible: setting attributes 0 through the link would make
    // the target writable and change this mode.
    ASSERT_EQ(chmod(Path("target.db").c_str(), 0400), 0);
    ASSERT_EQ(symlink(Path("target.db").c_str(), Path("link.db").c_str()), 0);
    // The target does not exist, so a call that followed this link would fail to describe it, or
    // might create the file.
    ASSERT_EQ(symlink(Path("nowhere.db").c_str(), Path("dangling.db").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.db").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::uint32_t attributes;
    };
    const Case cases[] = {
        {"link.db", win32::FILE_ATTRIBUTE_REPARSE_POINT},
        {"dangling.db", win32::FILE_ATTRIBUTE_REPARSE_POINT},
        {"fifo.db", win32::FILE_ATTRIBUTE_NORMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        struct stat before {};
        // Uses lstat, because stat would describe the link's target and fail for the dangling one.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        win32::WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(win32::GetFileAttributesExA(c.name, win32::GetFileExInfoStandard, &data));
        EXPECT_EQ(data.dwFileAttributes, c.attributes);
        // Both clearing and setting the read-only bit must fail. For the FIFO, a plain blocking
        // open would also hang here, as nothing has the other end open.
        EXPECT_FALSE(win32::SetFileAttributesA(c.name, 0));
        EXPECT_FALSE(win32::SetFileAttributesA(c.name, win32::FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(win32::DeleteFileA(c.name), 0);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // The mode includes the file type, so together with the inode number it shows that the
        // same entry is still in place.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    struct stat target {};
    ASSERT_EQ(stat(Path("target.db").c_str(), &target), 0);
    // The mask drops the file type and leaves the permission bits.
    EXPECT_EQ(target.st_mode & 07777, 0400u);
    EXPECT_EQ(qeltest::ReadFile(Path("target.db")), "12345");
    EXPECT_FALSE(qeltest::FileExists(Path("nowhere.db")));

    // A directory keeps its attributes and is not deleted either.
    qeltest::MakeDir(Path("sub"));
    // Unlike a link or FIFO, a directory accepts the call.
    ASSERT_TRUE(win32::SetFileAttributesA("sub", 0));
    EXPECT_EQ(win32::DeleteFileA("sub"), 0);
    EXPECT_EQ(win32::GetLastError(), static_cast<std::uint32_t>(EISDIR));
}

TEST_F(Win32Test, CaseInsensitiveCompare) {
    // The compared function takes unsigned bytes, so plain literals need this cast.
    auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    EXPECT_EQ(win32::_mbsicmp(u("/opt/App/Host"), u("/OPT/app/HOST")), 0);
    // Case must be folded before ordering: by raw bytes 'a' (97) would sort after 'A' (65) and
    // turn the sign round.
    EXPECT_LT(win32::_mbsicmp(u("abc"), u("ABD")), 0);
    EXPECT_GT(win32::_mbsicmp(u("abcd"), u("ABC")), 0);
}

TEST_F(Win32Test, SleepGoesThroughTheSeam) {
    // A scale of 0 shrinks the wait to nothing. There is no assertion, since a Sleep that ignored
    // the scale would show itself by holding up the test for an hour.
    QMOS_TestSetSleepScale(0.0);
    win32::Sleep(3600000);  // would be an hour
}

}  // namespace
