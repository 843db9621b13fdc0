// The Jotter library through its C interface and its class face: header and
// line formats, thresholds, ids, buffer limits, size settings, the class
// face and the unload.
#include "log/Jotter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "log/LogRegistry.h"
#include "support/LogLineShape.h"
#include "support/TestSupport.h"

namespace {

using qeltest::ReadCrLfLines;
using qeltest::ReadFile;
using ::testing::ElementsAre;

// Takes the shape as a std::string, since the body calls c_str() on it. The qualified name inside
// is required: unqualified, it would find this matcher again instead of the helper.
MATCHER_P(MatchesShape, shape, "has the shape " + std::string(shape)) { return qeltest::MatchesShape(arg, shape.c_str()); }

// The # positions stand for what changes from run to run. kTime must stay above kHeader, because
// strings at namespace scope are built in order of declaration and kHeader copies from it.
const std::string kTime = "####-##-## ##:##:##.###";
const std::string kHeader = "Jotter(v3.0) Begin Time:" + kTime;
// The stamp of a line written by the calling thread.
std::string Stamp() {
    return "[" + kTime + "][P:" + std::to_string(getpid()) + "/T:" + std::to_string(gettid()) + "]";
}

// Used before main: when this unit is initialised before the library's own,
// the locks and the registry must already work.
bool UseLibraryBeforeMain() {
    // No id has been issued at this point, so the calls meet an unknown id and an unknown name.
    // They must leave no trace: UsableFromStaticInitialisers later expects early.log to get id 1
    // and to accept lines.
    jotter::SetLogLevel(1, 0);
    jotter::CloseLog(1);
    jotter::DisableLogByName("early.log");
    return jotter::IsLibraryAlive();
}
// The initialiser needs a function call, so it runs during dynamic initialisation. The result is
// kept for a test to check once main is running.
const bool g_usedBeforeMain = UseLibraryBeforeMain();

// The defaults leave size and count to the library. Level 3 lets the four named levels, 0 to 3,
// through.
int Create(const char* name, int maxSizeKB = 0, int maxFiles = 0, int level = 3) {
    const jotter::LogConfig config{name, maxSizeKB, maxFiles, level, nullptr};
    return jotter::CreateLog(&config);
}

// The attribute lets the compiler check the arguments from the eighth parameter on against the
// format in the seventh. The wrapper is needed because WriteLog takes a va_list, which a test
// can't build inline.
__attribute__((format(printf, 7, 8))) void Write(int id, const char* tag, int level, const char* function,
                                                 const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    jotter::WriteLog(id, tag, level, function, file, line, format, args);
    va_end(args);
}

// A line as the log front end writes it: no tag, function or file.
void Plain(int id, int level, const std::string& text) { Write(id, "", level, "", "", 0, "%s", text.c_str()); }

// Tests use bare file names and find them again through Dir(), so they depend on the fixture
// making relative names land in its temporary directory.
class JotterTest : public qeltest::TempDirTest {};

TEST_F(JotterTest, FileStartsWithHeaderAndFrontEndLinesAreMessageAndCrLf) {
    const int id = Create("qel_util.log");
    ASSERT_GT(id, 0);
    // Plain passes the text as an argument of "%s", so the trailing percent sign is data and not
    // the start of a conversion.
    Plain(id, 2, "hello 100%");
    Write(id, "", 0, "", "", 7, "n=%d s=%s", 5, "x");
    // An empty message still produces a line, which accounts for the second CR LF at the end of
    // the expected text.
    Plain(id, 2, "");

    const std::string text = ReadFile("qel_util.log");
    EXPECT_THAT(text, MatchesShape(kHeader + "\r\nhello 100%\r\nn=5 s=x\r\n\r\n"));
}

TEST_F(JotterTest, PrefixNamesLevelTagSourceFileLineAndFunction) {
    struct Case {
        const char* tag;
        int level;
        const char* file;
        std::string expected;
    };
    // Stamp() runs here on the test's own thread, the one that writes the lines, so the process
    // and thread ids agree. The rows also show that an empty tag loses its brackets and that the
    // file name is cut after the last slash or backslash.
    const std::vector<Case> cases = {
        {"tag", 2, "x/net_io.cpp", Stamp() + "[Inf][tag][net_io.cpp:42 Bar]message 7"},
        {"", 0, "x/net_io.cpp", Stamp() + "[Err][net_io.cpp:42 Bar]message 7"},
        {"t", 1, "C:\\src\\net_io.cpp", Stamp() + "[War][t][net_io.cpp:42 Bar]message 7"},
        {"t", 3, "net_io.cpp", Stamp() + "[Dbg][t][net_io.cpp:42 Bar]message 7"},
        // A source-file name that ends in a separator names nothing: no prefix.
        {"t", 2, "src/", "message 7"},
    };
    const int id = Create("p.log");
    for (const Case& c : cases) {
        Write(id, c.tag, c.level, "Bar", c.file, 42, "message %d", 7);
    }

    const std::vector<std::string> lines = ReadCrLfLines("p.log");
    // The header comes first, so case i is found at line i + 1.
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_THAT(lines[i + 1], MatchesShape(cases[i].expected));
    }
}

TEST_F(JotterTest, LevelWithoutNameIsWrittenWithoutPrefix) {
    // Threshold 9 lets all three levels pass, including 9 itself, so a missing line could not be
    // blamed on filtering.
    const int id = Create("n.log", 0, 0, 9);
    Write(id, "tag", 4, "Fn", "a.cpp", 1, "four");
    Write(id, "tag", -1, "Fn", "a.cpp", 1, "minus one");
    Write(id, "tag", 9, "Fn", "a.cpp", 1, "nine");

    const std::vector<std::string> lines = ReadCrLfLines("n.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), ElementsAre("four", "minus one", "nine"));
}

TEST_F(JotterTest, ThresholdDecidesWhichLevelsAreWritten) {
    const int id = Create("t.log");
    Plain(id, 3, "debug at 3");
    jotter::SetLogLevel(id, 2);
    Plain(id, 3, "debug at 2");
    Plain(id, 2, "info at 2");
    // A line is written when its level is at or below the threshold. At 2, level 3 is dropped and
    // level 2 passes; at -1 even level 0 is dropped, since 0 > -1.
    jotter::SetLogLevel(id, -1);
    Plain(id, 0, "error at -1");

    const std::vector<std::string> lines = ReadCrLfLines("t.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], MatchesShape(kHeader));
    EXPECT_EQ(lines[1], "debug at 3");
    EXPECT_EQ(lines[2], "info at 2");
}

// Expecting 1 for the first log requires a registry that has issued no id yet. The two failed
// creations return 0 and use up no id.
TEST_F(JotterTest, IdsAreIssuedInOrderAndNeverReused) {
    EXPECT_EQ(jotter::CreateLog(nullptr), 0);
    const jotter::LogConfig noName{nullptr, 1, 1, 1, nullptr};
    EXPECT_EQ(jotter::CreateLog(&noName), 0);

    EXPECT_EQ(Create("a.log"), 1);
    EXPECT_EQ(Create("b.log"), 2);
    Plain(1, 2, "to a");
    jotter::CloseLog(1);
    Plain(1, 2, "after close");
    EXPECT_EQ(Create("c.log"), 3);
    // The name was used before, but its logger was closed, so it gets a new id instead of 1.
    EXPECT_EQ(Create("a.log"), 4);
    jotter::CloseLog(4);

    const std::vector<std::string> lines = ReadCrLfLines("a.log");
    // Header and one line: neither the write to the closed id nor opening and closing the file
    // under id 4 added anything.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "to a");
}

TEST_F(JotterTest, SameNameKeepsItsIdAndTakesNewSettings) {
    const int id = Create("r.log", 0, 0, 3);
    // An open name returns its existing id, and the new limits of 1 KB, one copy and level 0 take
    // effect on it.
    EXPECT_EQ(Create("r.log", 1, 1, 0), id);
    // Sizes and counts of 0 leave the settings as they are; the level is always applied.
    EXPECT_EQ(Create("r.log", 0, 0, 0), id);
    Plain(id, 1, "warning dropped at 0");
    Plain(id, 0, std::string(1100, 'a'));  // beyond 1 KB
    Plain(id, 0, "second");                // rotates
    // The size is checked before a line is written. The file holds just a header and "second"
    // here, so this line is appended although it takes the file past 1 KB.
    Plain(id, 0, std::string(1100, 'b'));
    Plain(id, 0, "third");  // rotates, keeping one copy

    EXPECT_EQ(qeltest::ListDir(Dir()), (std::vector<std::string>{"r.log", "r_1.log"}));
    const std::vector<std::string> copy = ReadCrLfLines("r_1.log");
    // With one copy kept, the second rotation replaces the first copy. The file with the 1100 a's
    // is gone, and r_1.log holds the header, "second" and the b's.
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1], "second");
    EXPECT_EQ(copy[2], std::string(1100, 'b'));
    const std::vector<std::string> current = ReadCrLfLines("r.log");
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[1], "third");
}

TEST_F(JotterTest, LineMustFitTheBufferWhole) {
    const int id = Create("big.log");
    Plain(id, 2, std::string(16381, 'a'));  // with CR LF and NUL: 16384 bytes
    Plain(id, 2, std::string(16382, 'b'));
    // The text alone would fit exactly, but the prefix makes the line too long. It is dropped
    // whole: neither the text is cut nor the prefix left out.
    Write(id, "tag", 2, "Fn", "f.cpp", 1, "%s", std::string(16381, 'c').c_str());  // fits only without prefix
    Plain(id, 2, "after");

    const std::vector<std::string> lines = ReadCrLfLines("big.log");
    // Header, the a's and "after": an oversized line leaves nothing behind and does not stop later
    // ones.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string(16381, 'a'));
    EXPECT_EQ(lines[2], "after");
}

TEST_F(JotterTest, MaxSizeOfOneKilobyteRotatesOnceTheFileHoldsTheLimit) {
    const int id = Create("s.log", 0, 1);
    jotter::SetLogMaxSize(id, 1);
    Plain(id, 2, "a");
    // Measured instead of assumed, so the sums below hold for whatever length the header has.
    const std::size_t headerAndA = ReadFile("s.log").size();
    // Brings the file to 1021 bytes, the 2 being this line's CR LF. If header and "a" take 52
    // bytes, 967 b's are written: 52 + 967 + 2 = 1021. The next line adds 3 bytes and lands
    // exactly on 1024.
    Plain(id, 2, std::string(1021 - headerAndA - 2, 'b'));
    Plain(id, 2, "c");  // 1021 < 1024: no rotation
    ASSERT_EQ(ReadFile("s.log").size(), 1024u);
    ASSERT_FALSE(qeltest::FileExists("s_1.log"));
    Plain(id, 2, "d");  // 1024 bytes: rotates first

    const std::vector<std::string> copy = ReadCrLfLines("s_1.log");
    // Header, "a", the b's and "c". The line that reached the limit stays in the old file, and "d"
    // opens the new one.
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(copy[3], "c");
    const std::vector<std::string> current = ReadCrLfLines("s.log");
    ASSERT_EQ(current.size(), 2u);
    EXPECT_THAT(current[0], MatchesShape(kHeader));
    EXPECT_EQ(current[1], "d");
}

TEST_F(JotterTest, MaxSizeZeroRotatesBeforeEveryLine) {
    const int id = Create("z.log", 0, 2);
    // Here 0 is a real limit that any file size reaches, unlike a 0 in LogConfig, which leaves the
    // setting alone.
    jotter::SetLogMaxSize(id, 0);
    Plain(id, 2, "one");
    Plain(id, 2, "two");
    Plain(id, 2, "three");

    // Copies are numbered from newest to oldest: each rotation moves z_1.log to z_2.log before
    // z.log becomes z_1.log.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"z.log", "three"}, {"z_1.log", "two"}, {"z_2.log", "one"}};
    for (const auto& [file, line] : expected) {
        const std::vector<std::string> lines = ReadCrLfLines(file);
        ASSERT_EQ(lines.size(), 2u) << file;
        EXPECT_THAT(lines[0], MatchesShape(kHeader)) << file;
        EXPECT_EQ(lines[1], line) << file;
    }
}

TEST_F(JotterTest, UnloadEndsEveryLoggerAndLeavesLaterCallsHarmless) {
    const int id = Create("u.log");
    Plain(id, 2, "before");
    // Taken before the unload, so the comparison at the end shows that no later call touched the
    // file.
    const std::string before = ReadFile("u.log");

    jotter::UnloadLogLibrary();
    EXPECT_FALSE(jotter::IsLibraryAlive());
    Plain(id, 2, "after");
    jotter::SetLogLevel(id, 3);
    jotter::SetLogMaxSize(id, 1);
    jotter::CloseLog(id);
    // After the unload creation fails with the same values as for bad input: 0 for an id, null for
    // a logger.
    EXPECT_EQ(Create("u.log"), 0);
    EXPECT_EQ(jotter::CreateLogger("v.log"), nullptr);
    jotter::DisableLogByName("u.log");

    EXPECT_EQ(ReadFile("u.log"), before);
    EXPECT_FALSE(qeltest::FileExists("v.log"));
}

TEST_F(JotterTest, UsableFromStaticInitialisers) {
    EXPECT_TRUE(g_usedBeforeMain);
    const int id = Create("early.log");
    // Id 1 shows that the calls made before main issued none, and the line written below shows
    // that disabling the name early did not carry over to this log.
    EXPECT_EQ(id, 1);
    Plain(id, 2, "line");
    EXPECT_EQ(ReadCrLfLines("early.log").size(), 2u);
}

// ---- Class face -----------------------------------------------------------

struct CallbackCall {
    int level;
    // Compared by address alone; the tests never read through it.
    void* context;
    std::string text;
};
// Filled by Capture and shared by the tests of this fixture, so SetUp empties it.
std::vector<CallbackCall> g_calls;

// Formats at once, because the variable arguments are gone when the callback returns. Text beyond
// 8191 characters would be cut.
int Capture(int level, void* context, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_calls.push_back({level, context, text});
    return 0;
}

class JotterClassFaceTest : public qeltest::TempDirTest {
protected:
    void SetUp() override {
        qeltest::TempDirTest::SetUp();
        g_calls.clear();
    }
};

TEST_F(JotterClassFaceTest, LoggerWritesNarrowAndWideLines) {
    EXPECT_EQ(jotter::CreateLogger(nullptr), nullptr);
    jotter::Jotter* logger = jotter::CreateLogger("c.log");
    ASSERT_NE(logger, nullptr);
    logger->LogA("tag", "Bar", "x/net_io.cpp", 42, 2, "message %d", 1);
    // The wide message comes out as UTF-8 with "Content:" before it, while the narrow one has no
    // such word.
    logger->LogW("tag", "Bar", "w.cpp", 3, 1, L"n=%d %ls", 5, L"\u4e2d\u00e9");
    logger->LogA(nullptr, "Bar", "x.cpp", 1, 2, "null tag");

    const std::vector<std::string> lines = ReadCrLfLines("c.log");
    // Header, narrow line, wide line: the call with a null tag wrote nothing, whereas an empty tag
    // just loses its brackets.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], MatchesShape(kHeader));
    EXPECT_THAT(lines[1], MatchesShape(Stamp() + "[Inf][tag][net_io.cpp:42 Bar]message 1"));
    EXPECT_THAT(lines[2], MatchesShape(Stamp() + "[War][tag][w.cpp:3 Bar]Content:n=5 \u4e2d\u00e9"));
}

TEST_F(JotterClassFaceTest, DisabledLoggerDropsLinesUntilEnabled) {
    jotter::Jotter* logger = jotter::CreateLogger("d.log");
    logger->LogA("", "Fn", "f.cpp", 1, 2, "one");
    // Takes the address of the pointer but leaves the pointer usable: the logger is called through
    // it again below.
    jotter::DisableLog(&logger);
    logger->LogA("", "Fn", "f.cpp", 1, 2, "dropped by ref");
    EXPECT_EQ(jotter::CreateLogger("d.log"), logger);  // enables it again
    logger->LogA("", "Fn", "f.cpp", 1, 2, "two");
    jotter::DisableLogByName("d.log");
    logger->LogA("", "Fn", "f.cpp", 1, 2, "dropped by name");
    // An unknown name and a null pointer are accepted and change nothing for d.log.
    jotter::DisableLogByName("other.log");
    jotter::DisableLog(nullptr);
    logger->Enable();
    logger->LogA("", "Fn", "f.cpp", 1, 2, "three");

    const std::vector<std::string> lines = ReadCrLfLines("d.log");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], MatchesShape(Stamp() + "[Inf][f.cpp:1 Fn]one"));
    EXPECT_THAT(lines[2], MatchesShape(Stamp() + "[Inf][f.cpp:1 Fn]two"));
    EXPECT_THAT(lines[3], MatchesShape(Stamp() + "[Inf][f.cpp:1 Fn]three"));
}

TEST_F(JotterClassFaceTest, SetMaxFilesIgnoresCountsBelowOne) {
    jotter::Jotter* logger = jotter::CreateLogger("m.log");
    logger->SetMaxFiles(2);
    logger->SetMaxFiles(0);
    logger->SetMaxFiles(-3);
    // Size 0 rotates before each line, so four lines are enough to exceed the two copies. "4" ends
    // up in m.log, "3" and "2" in the copies, and "1" is deleted.
    logger->SetMaxFileSizeKB(0);
    for (const char* text : {"1", "2", "3", "4"}) {
        logger->LogA("", "Fn", "f.cpp", 1, 2, "%s", text);
    }
    EXPECT_EQ(qeltest::ListDir(Dir()), (std::vector<std::string>{"m.log", "m_1.log", "m_2.log"}));
}

TEST_F(JotterClassFaceTest, FunctionTraceWritesEnterAndLeaveAtDebugThreshold) {
    for (const int threshold : {2, 3}) {
        const std::string name = "trace" + std::to_string(threshold) + ".log";
        jotter::Jotter* logger = jotter::CreateLogger(name.c_str());
        logger->SetLevel(threshold);
        {
            // The constructor writes the Enter line and the destructor the Leave line, so the
            // inner block must close before the file is read.
            jotter::FunctionTrace trace(&logger, "tag", "Bar", "src/net_io.cpp", 42, nullptr, 0, nullptr);
            logger->LogA("", "Bar", "src/net_io.cpp", 43, 2, "inside");
        }
        const std::vector<std::string> lines = ReadCrLfLines(name);
        if (threshold < 3) {
            // Trace lines have level 3, so at threshold 2 just the header and "inside" remain, and
            // the checks below would index past the end.
            ASSERT_EQ(lines.size(), 2u);
            continue;
        }
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_THAT(lines[1], MatchesShape(Stamp() + "[Dbg][tag][net_io.cpp:42 Bar][Enter]"));
        EXPECT_THAT(lines[2], MatchesShape(Stamp() + "[Inf][net_io.cpp:43 Bar]inside"));
        EXPECT_THAT(lines[3], MatchesShape(Stamp() + "[Dbg][tag][net_io.cpp:42 Bar][Leave]"));
    }
}

TEST_F(JotterClassFaceTest, FunctionTraceReportsToCallbackInModeOne) {
    int context = 0;
    {
        jotter::FunctionTrace trace(nullptr, "tag", "Bar", "f.cpp", 42, Capture, 1, &context);
        ASSERT_EQ(g_calls.size(), 1u);
    }
    {
        // Without a function name the trace reports neither entry nor exit, so the count stays at
        // the two calls of the first trace.
        jotter::FunctionTrace inert(nullptr, "tag", nullptr, "f.cpp", 42, Capture, 1, &context);
    }
    ASSERT_EQ(g_calls.size(), 2u);
    const std::string site = "[" + kTime + "][T:" + std::to_string(gettid()) + "][Bar:42]";
    // Entry is reported at level 7 and exit at level 6, outside the range of the named log levels.
    EXPECT_EQ(g_calls[0].level, 7);
    EXPECT_EQ(g_calls[0].context, &context);
    EXPECT_THAT(g_calls[0].text, MatchesShape(site + "Enter Bar"));
    EXPECT_EQ(g_calls[1].level, 6);
    EXPECT_THAT(g_calls[1].text, MatchesShape(site + "Leave Bar"));
}

TEST_F(JotterClassFaceTest, LogToCallbackFormatsSiteAndMessage) {
    int context = 0;
    const jotter::CallbackLogRecord record{"v=%d %s", &context, "Site", 5, 2};
    jotter::LogToCallback(Capture, &record, 7, "x");
    const jotter::CallbackLogRecord noContext{"v=%d", nullptr, "Site", 5, 2};
    jotter::LogToCallback(Capture, &noContext, 7);
    const jotter::CallbackLogRecord emptyMessage{"", &context, "Site", 5, 2};
    jotter::LogToCallback(Capture, &emptyMessage);

    // Just the first record reaches the callback: a null context or an empty message suppresses
    // the call.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].level, 2);
    EXPECT_EQ(g_calls[0].context, &context);
    EXPECT_THAT(g_calls[0].text, MatchesShape("[" + kTime + "][T:" + std::to_string(gettid()) + "][Site:5]v=7 x"));
}

}  // namespace
