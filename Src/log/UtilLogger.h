// The log front end: the one way the library writes log text. It owns two
// Jotter loggers in the configured directory, "qel_util.log" (levels 0 to 3
// by threshold) and "utilfatal.log" (fatal lines only), and gives every part
// of the library a stream-style log statement:
//
//   QEL_LOG_INFO("commonutil::SQLiteDB::Open") << "open " << name << " ok";
//
// writes "{commonutil::SQLiteDB::Open[<line>]} open <name> ok" behind the
// time stamp, thread id and level tag.
//
// Any thread may log. A statement builds its text in its own LogLine without
// a lock; the Jotter serialises the writes. SetLogParam, SetLogPath and Init
// are serialised among themselves by the front end's settings lock, which is
// never held while a line is written. The logger ids are atomics: a line that
// meets an id being replaced by SetLogPath is dropped by the Jotter (it finds
// no logger for it). The front end object and its settings are never
// destroyed, so detached threads may log during process exit.
#pragma once

#include <atomic>
#include <sstream>
#include <string>
#include <utility>

namespace commonutil {

class UtilLogger;

// Levels of a log line. Level 4 lines go to the fatal log, written there at
// level 0.
constexpr int kLogError = 0;
constexpr int kLogWarn = 1;
constexpr int kLogInfo = 2;
constexpr int kLogDebug = 3;
constexpr int kLogFatal = 4;

// One log statement. Collects insertions in a string stream created on the
// first insertion and writes the line when it is destroyed. Move-only: two
// copies would write one line twice.
class LogLine {
public:
    LogLine(UtilLogger* logger, int level) : logger_(logger), level_(level) {}
    LogLine(LogLine&& other) noexcept
        : logger_(other.logger_), level_(other.level_), stream_(std::exchange(other.stream_, nullptr)) {}
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    LogLine& operator=(LogLine&&) = delete;
    ~LogLine();

    template <typename T>
    LogLine& operator<<(const T& value) {
        if (stream_ == nullptr) {
            stream_ = new std::ostringstream;
        }
        *stream_ << value;
        return *this;
    }
    LogLine& operator<<(LogLine& (*fn)(LogLine&)) { return fn(*this); }

private:
    UtilLogger* logger_;
    int level_;
    std::ostringstream* stream_ = nullptr;  // owned
};

class UtilLogger {
public:
    // The process-wide front end, built (and its two logs opened) on first
    // use with the settings stored at that moment.
    static UtilLogger* getInst();

    LogLine Error() { return LogLine(this, kLogError); }
    LogLine Warn() { return LogLine(this, kLogWarn); }
    LogLine Info() { return LogLine(this, kLogInfo); }
    LogLine Debug() { return LogLine(this, kLogDebug); }
    LogLine Fatal() { return LogLine(this, kLogFatal); }

    // Stores the settings for the next Init; reopens nothing. A null or empty
    // dir stores the empty directory.
    static void SetLogParam(const char* dir, int level, int maxSizeKB, int fileCount);
    // Stores the directory; once the front end exists, closes both logs and
    // opens them again there under new ids.
    static void SetLogPath(const std::string& dir);

    // Creates the two loggers from the stored settings (an empty directory
    // becomes "." for good).
    void Init();
    // Writes control characters of the text (but tab) as visible escapes,
    // removes markers, stamps the text and writes it in slices of at most
    // 3000 bytes, each ending on a UTF-8 character boundary.
    void Write(int level, const std::string& text);
    void WriteFormatted(int logId, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void SetMainLogLevel(int level);
    void CloseMainLog();
    void CloseFatalLog();

    int MainLogId() const { return mainLogId_.load(std::memory_order_acquire); }
    int FatalLogId() const { return fatalLogId_.load(std::memory_order_acquire); }

private:
    UtilLogger() = default;
    // REQUIRES: the settings lock is held.
    void InitLocked();

    std::atomic<int> mainLogId_{0};
    std::atomic<int> fatalLogId_{0};
};

// Empty helper that each log statement fetches first.
class LogSiteHelper {
public:
    static LogSiteHelper* getInst();
};

// Exposed for tests: the marker removal step of UtilLogger::Write.
std::string RemoveLogMarkers(std::string text);

}  // namespace commonutil

// A log statement: "{" function "[" line "]" "} " followed by the items the
// caller inserts. `function` is the qualified name as a string literal.
#define QEL_LOG_AT(starter, function)                                                                    \
    (void)::commonutil::LogSiteHelper::getInst(),                                                        \
        ::commonutil::UtilLogger::getInst()->starter() << "{" << function << "[" << __LINE__ << "]" << "} "

#define QEL_LOG_ERROR(function) QEL_LOG_AT(Error, function)
#define QEL_LOG_WARN(function) QEL_LOG_AT(Warn, function)
#define QEL_LOG_INFO(function) QEL_LOG_AT(Info, function)
#define QEL_LOG_DEBUG(function) QEL_LOG_AT(Debug, function)
#define QEL_LOG_FATAL(function) QEL_LOG_AT(Fatal, function)
