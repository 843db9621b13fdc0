#include "log/UtilLogger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/LogLineShape.h"
#include "support/TestSupport.h"
#include "win32/win32.h"

namespace commonutil {
namespace {

using qeltest::FileExists;
using qeltest::ReadCrLfLines;
using qeltest::StampLength;
using qeltest::WriteFile;

// The id is padded to five columns: 42 gives "[T:   42]", nine characters, while a six-digit id
// makes the field longer. Tests therefore measure this text and do not count on a fixed width.
std::string ThreadField(std::uint32_t tid) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[T:%5d]", static_cast<int>(tid));
    return buf;
}

// The lines of a log file after its header, which must be the first line.
std::vector<std::string> Body(const std::string& path) {
    std::vector<std::string> lines = ReadCrLfLines(path);
    // The header check and the erase below need a first line, so a missing file has to stop here.
    // The failure is recorded, and the empty result goes back to the caller.
    if (lines.empty()) {
        ADD_FAILURE() << path << " is missing or empty";
        return lines;
    }
    // EXPECT and not ASSERT: gtest's fatal macros return without a value, which does not compile
    // in a function that returns one.
    EXPECT_TRUE(qeltest::IsJotterHeader(lines[0])) << lines[0];
    lines.erase(lines.begin());
    return lines;
}

// The text of a line behind its stamp and tag.
std::string TextOf(const std::string& line, const std::string& tag) {
    // The stamp covers date, time and the thread field, so the tag has to begin exactly where it
    // ends. A length of 0 means that no stamp was recognised.
    const std::size_t stamp = StampLength(line);
    if (stamp == 0 || line.compare(stamp, tag.size(), tag) != 0) {
        ADD_FAILURE() << "not a " << tag << " line: " << line;
        return std::string();
    }
    return line.substr(stamp + tag.size());
}

// "{" site "[" line "]} " at the start of text: the site, or "" when the
// text does not start so; the rest goes to *rest.
std::string SiteOf(const std::string& text, std::string* rest) {
    const std::size_t open = text.find('[');
    // Without a '[' this wraps to 0, which does no harm because open is tested before pos is used.
    // Traced on "{f[12]} hi": '[' is at 2, pos starts at 3, moves to 5 past the number and to 8
    // past "]} ", so the site is "f" and the rest is "hi".
    std::size_t pos = open + 1;
    if (text.empty() || text[0] != '{' || open == std::string::npos || !qeltest::EatNumber(text, pos) ||
        !qeltest::EatShape(text, pos, "]} ")) {
        // *rest keeps its old content when the shape does not match.
        return std::string();
    }
    *rest = text.substr(pos);
    return text.substr(1, open - 1);
}

// The message of every line of `path` after its header: the text behind
// stamp, tag and site, prefixed with the tag.
std::vector<std::string> MessagesOf(const std::string& path) {
    std::vector<std::string> messages;
    for (const std::string& line : Body(path)) {
        const std::size_t stamp = StampLength(line);
        // The search starts behind the stamp because the thread field ends in ']' too. In "[T:
        // 42][ INFO]{f[7]} hi" it must find the bracket of the tag.
        const std::size_t tagEnd = line.find(']', stamp);
        std::string rest;
        if (stamp == 0 || tagEnd == std::string::npos || SiteOf(line.substr(tagEnd + 1), &rest).empty()) {
            ADD_FAILURE() << "not a log statement's line: " << line;
            continue;
        }
        // The site is checked but left out of the result, as in "[ INFO]info", since its line
        // number would shift whenever this source is edited.
        messages.push_back(line.substr(stamp, tagEnd + 1 - stamp) + rest);
    }
    return messages;
}

using UtilLoggerTest = qeltest::TempDirTest;

TEST_F(UtilLoggerTest, StatementWritesStampThreadIdTagAndSite) {
    std::promise<std::uint32_t> tid;
    int line = 0;
    // Logging from a second thread shows that the stamp carries the id of the thread that logs,
    // not that of the thread that runs the test. The join also makes it sound to read line
    // afterwards.
    std::thread([&] {
        tid.set_value(win32::GetCurrentThreadId());
        // The log statement must stay on the very next source line, or the expected number in the
        // site no longer matches.
        line = __LINE__ + 1;
        QEL_LOG_INFO("commonutil::Sample::Run") << "hello " << 42;
    }).join();

    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& written = lines[0];
    ASSERT_NE(StampLength(written), 0u) << written;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    ASSERT_EQ(std::sscanf(written.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &ms),
              7);
    EXPECT_GE(year, 2020);
    // A second of 60 is accepted because a clock may report a leap second.
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60)
        << written;
    const std::string thread = ThreadField(tid.get_future().get());
    // 23 is the length of "2020-06-06 14:27:33.123", so the thread field starts there with no
    // blank before it.
    EXPECT_EQ(written.substr(23, thread.size()), thread);
    EXPECT_EQ(TextOf(written, "[ INFO]"), "{commonutil::Sample::Run[" + std::to_string(line) + "]} hello 42");
}

// Every level through its macro; std::nullopt keeps the initial threshold.
class UtilLoggerThresholdTest : public qeltest::TempDirTest,
                                public ::testing::WithParamInterface<std::optional<int>> {};

TEST_P(UtilLoggerThresholdTest, MainLogKeepsLevelsUpToThresholdAndFatalLogTakesFatal) {
    // The threshold must be set before the first statement below. Once the logger is in use,
    // SetLogParam takes effect only with the next SetLogPath, as a later test shows.
    if (GetParam()) {
        UtilLogger::SetLogParam("", *GetParam(), 5120, 2);
    }
    const int threshold = GetParam().value_or(2);
    QEL_LOG_ERROR("ns::C::E") << "e";
    QEL_LOG_WARN("ns::C::W") << "w";
    QEL_LOG_INFO("ns::C::I") << "i";
    QEL_LOG_DEBUG("ns::C::D") << "d";
    QEL_LOG_FATAL("ns::C::F") << "f";

    // The position in this list is the level number, from 0 for errors to 3 for debug. Fatal is
    // left out on purpose: a fatal line in the main log would make the comparison fail.
    const std::vector<std::pair<std::string, std::string>> levels = {
        {"[ERROR]", "ns::C::E"}, {"[ WARN]", "ns::C::W"}, {"[ INFO]", "ns::C::I"}, {"[DEBUG]", "ns::C::D"}};
    std::vector<std::string> expected;
    // Threshold 0 expects just "[ERROR]ns::C::E", and the initial threshold of 2 expects the first
    // three. The bound of 4 keeps the index inside the list.
    for (int level = 0; level <= threshold && level < 4; ++level) {
        expected.push_back(levels[level].first + levels[level].second);
    }
    std::vector<std::string> written;
    for (const std::string& line : Body("qel_util.log")) {
        const std::size_t stamp = StampLength(line);
        const std::size_t tagEnd = line.find(']', stamp);
        ASSERT_TRUE(stamp != 0 && tagEnd != std::string::npos) << line;
        std::string rest;
        const std::string site = SiteOf(line.substr(tagEnd + 1), &rest);
        // The messages above are one letter long, so a longer rest means that something was added
        // behind the site.
        EXPECT_EQ(rest.size(), 1u) << line;
        written.push_back(line.substr(stamp, tagEnd + 1 - stamp) + site);
    }
    EXPECT_EQ(written, expected);

    const std::vector<std::string> fatal = Body("utilfatal.log");
    ASSERT_EQ(fatal.size(), 1u);
    std::string rest;
    EXPECT_EQ(SiteOf(TextOf(fatal[0], "[ FATAL]"), &rest), "ns::C::F") << fatal[0];
    EXPECT_EQ(rest, "f");
}

// The three values are the initial threshold, the lowest level and the highest one.
INSTANTIATE_TEST_SUITE_P(Thresholds, UtilLoggerThresholdTest,
                         ::testing::Values(std::nullopt, std::optional<int>(0), std::optional<int>(3)));

// The insertion is what makes a line, even when the inserted text is empty. Of the five statements
// here, only the last two may leave a trace.
TEST_F(UtilLoggerTest, StatementWithoutInsertionWritesNothingAndEmptyInsertionWritesStampAndTag) {
    UtilLogger::getInst()->Error();
    UtilLogger::getInst()->Info();
    UtilLogger::getInst()->Fatal();
    UtilLogger::getInst()->Info() << "";
    UtilLogger::getInst()->Warn() << std::string();

    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(StampLength(lines[0])), "[ INFO]") << lines[0];
    EXPECT_EQ(lines[1].substr(StampLength(lines[1])), "[ WARN]") << lines[1];
    EXPECT_NE(StampLength(lines[1]), 0u);
    // Both a missing fatal log and one that holds nothing but its header are accepted.
    EXPECT_FALSE(FileExists("utilfatal.log") && ReadCrLfLines("utilfatal.log").size() > 1);
}

TEST_F(UtilLoggerTest, MarkersAreRemovedAndTextIsWrittenVerbatim) {
    // Markers go only when an opening and a closing one are both present, in either order:
    // "x]]y[[z" becomes "xyz" but "a[[b" stays. The last case shows that the text is not used as a
    // format string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[abc]]", "abc"},
        {"x]]y[[z", "xyz"},
        {"a[[b]]c[[d]]e", "abcde"},
        {"a[[b", "a[[b"},
        {"]]", "]]"},
        {"[[]]", ""},
        // The tag ends in "]": a leading "]" must not pair with it.
        {"]x[[y", "]x[[y"},
        {"]a[[b]]", "]ab"},
        {"sip:[[user@host]] conf", "sip:user@host conf"},
        {"100% done %s %d %n %%", "100% done %s %d %n %%"},
    };
    for (const auto& c : cases) {
        UtilLogger::getInst()->Info() << c.first;
    }
    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(TextOf(lines[i], "[ INFO]"), cases[i].second) << "input " << cases[i].first;
    }
    EXPECT_EQ(RemoveLogMarkers("p[[q]]r"), "pqr");
}

TEST_F(UtilLoggerTest, LongLineIsWrittenInSlicesOf3000) {
    // With a thread id of up to five digits the prefix is 23 + 9 + 7 = 39 characters. The text
    // then has 6461, which makes 6500 in total and slices of 3000, 3000 and 500.
    const std::size_t prefix = std::string("2020-06-06 14:27:33.123").size() +
                               ThreadField(win32::GetCurrentThreadId()).size() + std::string("[ INFO]").size();
    std::string text;
    for (std::size_t i = 0; text.size() < 6500 - prefix; ++i) {
        // The running alphabet gives the text a position: 2961 characters fit in the first slice,
        // so the second begins with 'x' and a lost or repeated character shows in the comparison.
        text += static_cast<char>('a' + i % 26);
    }
    UtilLogger::getInst()->Info() << text;

    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 3000u);
    EXPECT_EQ(lines[1].size(), 3000u);
    EXPECT_EQ(lines[2].size(), 500u);
    // The prefix stands in the first slice alone, so the slices have to be joined before TextOf
    // can read them.
    EXPECT_EQ(TextOf(lines[0] + lines[1] + lines[2], "[ INFO]"), text);
    EXPECT_EQ(lines[1].find("[ INFO]"), std::string::npos);
}

// True when text is well-formed UTF-8 (no cut or stray sequence).
bool IsUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

TEST_F(UtilLoggerTest, SlicesEndOnCharacterBoundaries) {
    const std::size_t prefix = std::string("2020-06-06 14:27:33.123").size() +
                               ThreadField(win32::GetCurrentThreadId()).size() + std::string("[ INFO]").size();
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // shift 0: a character starts at the slice boundary; 1 and 2: the
    // boundary falls inside one.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        std::string text(3000 - prefix - shift, 'a');
        while (text.size() < 7000) {
            text += euro;
        }
        UtilLogger::getInst()->Info() << text;
    }
    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), 9u);
    for (std::size_t shift = 0; shift < 3; ++shift) {
        std::string joined;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string& slice = lines[3 * shift + k];
            EXPECT_TRUE(IsUtf8(slice)) << "shift " << shift << " slice " << k;
            EXPECT_LE(slice.size(), 3000u);
            joined += slice;
        }
        EXPECT_EQ(lines[3 * shift].size(), 3000 - shift) << "shift " << shift;
        std::string text(3000 - prefix - shift, 'a');
        while (text.size() < 7000) {
            text += euro;
        }
        EXPECT_EQ(TextOf(joined, "[ INFO]"), text) << "shift " << shift;
    }
}

TEST_F(UtilLoggerTest, ControlCharactersCannotStartALineOfTheirOwn) {
    const std::string forged = "2000-01-01 00:00:00.000[T:    1][ERROR]{forged::Line[1]} FORGED";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key\r\n" + forged, "key\\r\\n" + forged},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"tab\tstays", "tab\tstays"},
        {"\xE2\x82\xAC and \\n", "\xE2\x82\xAC and \\n"},
    };
    for (const auto& c : cases) {
        QEL_LOG_INFO("commonutil::Cache::Add") << "key=" << c.first;
    }
    const std::vector<std::string> messages = MessagesOf("qel_util.log");
    ASSERT_EQ(messages.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(messages[i], "[ INFO]key=" + cases[i].second);
    }
}

TEST_F(UtilLoggerTest, ValueKindsAreWrittenByStreamInsertion) {
    char buffer[256] = "buffer";
    const char* cstr = "cstr";
    Json::Value json;
    json["a"] = 1;
    UtilLogger::getInst()->Info() << -5 << "|" << 4000000000u << "|" << 7ul << "|" << true << false << "|"
                                  << reinterpret_cast<void*>(0x1234) << "|" << std::string("str") << "|" << cstr
                                  << "|" << buffer << "|" << json;
    const std::vector<std::string> lines = Body("qel_util.log");
    ASSERT_EQ(lines.size(), 1u);
    // The styled JSON's line feeds are escaped: the value stays on its line.
    EXPECT_EQ(TextOf(lines[0], "[ INFO]"), "-5|4000000000|7|10|0x1234|str|cstr|buffer|{\\n\t\"a\" : 1\\n}");
}

TEST_F(UtilLoggerTest, DefaultDirectoryIsTheWorkingDirectory) {
    QEL_LOG_INFO("f") << "main";
    QEL_LOG_FATAL("f") << "fatal";
    ASSERT_EQ(Body(Path("qel_util.log")).size(), 1u);
    ASSERT_EQ(Body(Path("utilfatal.log")).size(), 1u);
    // The exact listing also proves that no other file or directory was made beside the two logs.
    EXPECT_EQ(qeltest::ListDir(Dir()), (std::vector<std::string>{"qel_util.log", "utilfatal.log"}));
}

TEST_F(UtilLoggerTest, SetLogParamAfterFirstUseWaitsForSetLogPath) {
    QEL_LOG_INFO("f") << "before";
    const int mainId = UtilLogger::getInst()->MainLogId();
    const int fatalId = UtilLogger::getInst()->FatalLogId();
    // The logger is already running, so neither the level 3 nor the directory given here may show
    // yet: the debug line is dropped and "param" is not created.
    UtilLogger::SetLogParam(Path("param").c_str(), 3, 5120, 2);
    QEL_LOG_DEBUG("f") << "debug dropped";
    QEL_LOG_INFO("f") << "still here";
    EXPECT_EQ(Body("qel_util.log").size(), 2u);
    EXPECT_FALSE(FileExists(Path("param")));

    // This call applies the waiting level, which is why the debug line below is written. Its own
    // directory replaces the waiting one, so "param" stays absent to the end.
    UtilLogger::SetLogPath(Path("moved"));
    EXPECT_NE(UtilLogger::getInst()->MainLogId(), 0);
    EXPECT_NE(UtilLogger::getInst()->FatalLogId(), 0);
    // New ids show that both logs were opened again and that the old handles are not in use any
    // more.
    EXPECT_NE(UtilLogger::getInst()->MainLogId(), mainId);
    EXPECT_NE(UtilLogger::getInst()->FatalLogId(), fatalId);
    QEL_LOG_DEBUG("f") << "debug now";
    QEL_LOG_FATAL("f") << "fatal moved";

    EXPECT_EQ(Body("qel_util.log").size(), 2u);
    // Body reports a missing file as a failure, so existence is tested first.
    EXPECT_FALSE(FileExists("utilfatal.log") && Body("utilfatal.log").size() > 0);
    const std::vector<std::string> moved = Body(Path("moved/qel_util.log"));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("[DEBUG]{f["), std::string::npos) << moved[0];
    const std::vector<std::string> fatal = Body(Path("moved/utilfatal.log"));
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].find("[ FATAL]{f["), std::string::npos) << fatal[0];
    EXPECT_FALSE(FileExists(Path("param")));
}

TEST_F(UtilLoggerTest, SetLogPathBeforeFirstUseOnlyStoresTheDirectory) {
    UtilLogger::SetLogPath(Path("early"));
    EXPECT_TRUE(qeltest::ListDir(Dir()).empty());
    QEL_LOG_INFO("f") << "first";
    // The directory comes into being with the first statement, not with the call that names it.
    EXPECT_EQ(Body(Path("early/qel_util.log")).size(), 1u);
    EXPECT_FALSE(FileExists("qel_util.log"));
}

TEST_F(UtilLoggerTest, DirectoryTooLongForTheLoggerKeepsBothLogsApartWithTheirOwnSettings) {
    // 300 characters in components that a file system accepts.
    std::string longDir = Dir();
    while (longDir.size() < 300) {
        // Each pass adds a slash and at most 60 characters, and the last pass fills up to exactly
        // 300. From 264, for example, it adds 1 + 35. The check below also catches a temporary
        // directory that is too long to start with.
        longDir += "/" + std::string(std::min<std::size_t>(60, 299 - longDir.size()), 'd');
    }
    ASSERT_EQ(longDir.size(), 300u);
    UtilLogger::SetLogParam(longDir.c_str(), 2, 5120, 2);
    QEL_LOG_ERROR("f") << "error";
    QEL_LOG_WARN("f") << "warn";
    QEL_LOG_INFO("f") << "info";
    QEL_LOG_DEBUG("f") << "debug";
    QEL_LOG_FATAL("f") << "fatal";

    EXPECT_NE(UtilLogger::getInst()->MainLogId(), UtilLogger::getInst()->FatalLogId());
    // The debug line is missing because of threshold 2, while the fatal line is kept in its own
    // file. Each log thus keeps its own level even though both had to leave the requested
    // directory.
    EXPECT_EQ(MessagesOf(Path("MyLog.log")),
              (std::vector<std::string>{"[ERROR]error", "[ WARN]warn", "[ INFO]info"}));
    EXPECT_EQ(MessagesOf(Path("MyLog_fatal.log")), std::vector<std::string>{"[ FATAL]fatal"});
}

// A regular file where the log directory should be made: both logs go to
// the fallback directory, each into its own file, and each rotates only its
// own file, so every line stays with the lines of its own log.
TEST_F(UtilLoggerTest, DirectoryThatCannotBeMadeGivesEachLogItsOwnFallbackFile) {
    // No directory can be made below a regular file, so creating "blocker/logs" fails whatever
    // rights the test runs with.
    WriteFile(Path("blocker"), "a regular file");
    // 1 KB files, one copy each: a file takes two of the lines below.
    UtilLogger::SetLogParam(Path("blocker/logs").c_str(), 2, 1, 1);
    const std::string pad(600, '.');
    std::vector<std::string> infos;
    std::vector<std::string> fatals;
    // Info and fatal lines alternate, so a shared file or a shared rotation would mix them or push
    // out lines of the other log.
    for (int i = 0; i < 7; ++i) {
        const std::string info = "info " + std::to_string(i) + pad;
        QEL_LOG_INFO("f") << info;
        infos.push_back("[ INFO]" + info);
        const std::string fatal = "fatal " + std::to_string(i) + pad;
        QEL_LOG_FATAL("f") << fatal;
        fatals.push_back("[ FATAL]" + fatal);
    }

    EXPECT_EQ(qeltest::ListDir(Path("Log")),
              (std::vector<std::string>{"MyLog.log", "MyLog_1.log", "MyLog_fatal.log", "MyLog_fatal_1.log"}));
    // The copy and the current file hold the newest lines of their log, in
    // order, with nothing lost between them and nothing of the other log.
    const std::vector<std::pair<std::string, const std::vector<std::string>*>> logs = {{"Log/MyLog", &infos},
                                                                                       {"Log/MyLog_fatal", &fatals}};
    for (const auto& [base, lines] : logs) {
        std::vector<std::string> kept;
        // The copy is read before the current file because it holds the older lines.
        for (const std::string& file : {base + "_1.log", base + ".log"}) {
            const std::vector<std::string> messages = MessagesOf(Path(file));
            kept.insert(kept.end(), messages.begin(), messages.end());
        }
        ASSERT_GE(kept.size(), 3u) << base;
        // The kept lines must be the tail of what was written. With two lines to a file, seven
        // lines leave 4 and 5 in the copy and 6 in the current file, so the last three are
        // compared.
        EXPECT_EQ(kept, std::vector<std::string>(lines->end() - static_cast<std::ptrdiff_t>(kept.size()), lines->end()))
            << base;
    }
}

}  // namespace
}  // namespace commonutil
