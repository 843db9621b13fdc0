#include "log/UtilLogger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/PathSeparator.h"
#include "base/ThreadId.h"
#include "log/Jotter.h"
#include "log/JotterFiles.h"
#include "win32/win32.h"

namespace commonutil {

namespace {

constexpr char kDefaultLogDir[] = ".";
constexpr char kMainLogName[] = "qel_util.log";
constexpr char kFatalLogName[] = "utilfatal.log";
// Each log falls back to a file of its own: on one shared file each logger
// would rotate the file under the other's handle.
constexpr const char* kMainFallbackName = jotter::kFallbackFileName;
constexpr char kFatalFallbackName[] = "MyLog_fatal.log";
// Bounds what one Jotter call has to format (its line buffer is 16 KB).
constexpr std::size_t kSliceLen = 3000;

// Settings of the front end and the created flag. Lives on the heap and is
// never destroyed: detached threads may log (and so reach getInst) while
// static destructors run at exit. All fields are guarded by `mutex`.
struct FrontEndSettings {
    std::mutex mutex;
    std::string dir;
    int level = 2;
    int maxSizeKB = 5120;
    int fileCount = 2;
    // Set once the front end is built; SetLogPath reopens only then.
    UtilLogger* created = nullptr;
};

FrontEndSettings& Settings() {
    static FrontEndSettings* const settings = new FrontEndSettings;
    return *settings;
}

struct LevelTag {
    const char* text;
    std::size_t len;
};

LevelTag TagOf(int level) {
    switch (level) {
        case kLogError:
            return {"[ERROR]", 7};
        case kLogWarn:
            return {"[ WARN]", 7};
        case kLogInfo:
            return {"[ INFO]", 7};
        case kLogFatal:
            return {"[ FATAL]", 8};
        default:
            return {"[DEBUG]", 7};
    }
}

// Writes value as exactly `width` decimal digits, zero-padded.
char* PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

int DigitCount(unsigned value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// "2020-06-06 14:27:33.123[T: 4312]" ("%d-%02d-%02d %02d:%02d:%02d.%03d[T:%5d]")
// into buf; 0 (and an empty stamp) when the local time cannot be read.
// Every line is stamped, and snprintf costs several times what the rest of
// the statement does, so the usual values are put together by hand; values
// outside the usual widths take snprintf, which gives the same text.
std::size_t FormatStamp(char* buf, std::size_t size) {
    buf[0] = '\0';
    win32::SYSTEMTIME now;
    if (!win32::GetLocalTime(&now)) {
        return 0;
    }
    const int tid = GetCurrentThreadIdInt();
    const bool usual = now.wYear >= 1000 && now.wYear <= 9999 && now.wMonth <= 99 && now.wDay <= 99 &&
                       now.wHour <= 99 && now.wMinute <= 99 && now.wSecond <= 99 && now.wMilliseconds <= 999 &&
                       tid >= 0;
    if (!usual || size < 64) {
        const int n = std::snprintf(buf, size, "%d-%02d-%02d %02d:%02d:%02d.%03d[T:%5d]", now.wYear, now.wMonth,
                                    now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, tid);
        if (n < 0 || static_cast<std::size_t>(n) >= size) {
            buf[0] = '\0';
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    char* p = PutDigits(buf, now.wYear, 4);
    *p++ = '-';
    p = PutDigits(p, now.wMonth, 2);
    *p++ = '-';
    p = PutDigits(p, now.wDay, 2);
    *p++ = ' ';
    p = PutDigits(p, now.wHour, 2);
    *p++ = ':';
    p = PutDigits(p, now.wMinute, 2);
    *p++ = ':';
    p = PutDigits(p, now.wSecond, 2);
    *p++ = '.';
    p = PutDigits(p, now.wMilliseconds, 3);
    *p++ = '[';
    *p++ = 'T';
    *p++ = ':';
    const int digits = DigitCount(static_cast<unsigned>(tid));
    for (int i = digits; i < 5; ++i) {
        *p++ = ' ';
    }
    p = PutDigits(p, static_cast<unsigned>(tid), digits);
    *p++ = ']';
    *p = '\0';
    return static_cast<std::size_t>(p - buf);
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends text with every control character but tab written as a visible
// escape ("\r", "\n", "\x1b"): a CR or LF in logged text (a cache key, a
// server name) would otherwise start a line of its own that reads like a
// real one.
void AppendEscaped(std::string& line, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!IsControl(c)) {
            continue;
        }
        line.append(text, from, i - from);
        from = i + 1;
        if (c == '\r') {
            line.append("\\r", 2);
        } else if (c == '\n') {
            line.append("\\n", 2);
        } else {
            const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
            line.append(escape, 4);
        }
    }
    line.append(text, from, std::string::npos);
}

// Where a slice that would end at `end` ends instead so that it does not cut
// a UTF-8 character in two: before the lead byte of a character that `end`
// falls inside. Text that is not UTF-8 is cut at `end`.
std::size_t SliceEnd(const std::string& line, std::size_t offset, std::size_t end) {
    std::size_t cut = end;
    for (int back = 0; back < 3 && cut > offset + 1; ++back) {
        if ((static_cast<unsigned char>(line[cut]) & 0xC0) != 0x80) {
            break;
        }
        --cut;
    }
    const auto lead = static_cast<unsigned char>(line[cut]);
    return (lead & 0xC0) == 0xC0 && cut > offset ? cut : end;
}

bool HasMarkers(const std::string& text) {
    return text.find("[[") != std::string::npos && text.find("]]") != std::string::npos;
}

// Removes "[[" / "]]" pairs from text[from...] in place: while both occur,
// the one further back goes first so that the position of the other one
// stays valid.
void EraseMarkers(std::string& text, std::size_t from) {
    for (;;) {
        const std::size_t open = text.find("[[", from);
        const std::size_t close = text.find("]]", from);
        if (open == std::string::npos || close == std::string::npos) {
            return;
        }
        text.erase(open > close ? open : close, 2);
        text.erase(open > close ? close : open, 2);
    }
}

// Creates the logger `name` in `dir`. The path is passed whole, however
// long: the two logs must stay two loggers with their own settings, and the
// Jotter falls back to fallbackName when it cannot use the path.
int CreateLogIn(const std::string& dir, const char* name, const char* fallbackName, int maxSizeKB, int maxFiles,
                int level) {
    const std::string path = dir + kPathSep + name;
    const jotter::LogConfig config{path.c_str(), maxSizeKB, maxFiles, level, fallbackName};
    return jotter::CreateLog(&config);
}

}  // namespace

LogLine::~LogLine() {
    if (stream_ == nullptr) {
        return;
    }
    // A log statement never throws to its caller; a line that cannot be
    // built (out of memory) is dropped.
    try {
        if (logger_ != nullptr) {
            logger_->Write(level_, stream_->str());
        }
    } catch (...) {
    }
    delete stream_;
    stream_ = nullptr;
}

UtilLogger* UtilLogger::getInst() {
    static UtilLogger* const instance = [] {
        FrontEndSettings& settings = Settings();
        std::lock_guard<std::mutex> lock(settings.mutex);
        auto* logger = new UtilLogger;
        logger->InitLocked();
        settings.created = logger;
        return logger;
    }();
    return instance;
}

void UtilLogger::SetLogParam(const char* dir, int level, int maxSizeKB, int fileCount) {
    FrontEndSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.dir = dir != nullptr ? dir : "";
    settings.level = level;
    settings.maxSizeKB = maxSizeKB;
    settings.fileCount = fileCount;
}

void UtilLogger::SetLogPath(const std::string& dir) {
    FrontEndSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.dir = dir;
    if (settings.created != nullptr) {
        settings.created->CloseMainLog();
        settings.created->CloseFatalLog();
        settings.created->InitLocked();
    }
}

void UtilLogger::Init() {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    InitLocked();
}

void UtilLogger::InitLocked() {
    FrontEndSettings& settings = Settings();
    if (settings.dir.empty()) {
        settings.dir = kDefaultLogDir;
    }
    mainLogId_.store(CreateLogIn(settings.dir, kMainLogName, kMainFallbackName, settings.maxSizeKB,
                                 settings.fileCount, settings.level),
                     std::memory_order_release);
    fatalLogId_.store(CreateLogIn(settings.dir, kFatalLogName, kFatalFallbackName, settings.maxSizeKB, 1, kLogError),
                      std::memory_order_release);
}

void UtilLogger::Write(int level, const std::string& text) {
    const bool fatal = level == kLogFatal;
    // Read once: a line goes whole to the logger that was current when it
    // started, or is dropped by the Jotter if SetLogPath closed it meanwhile.
    const int id = fatal ? FatalLogId() : MainLogId();
    if (id == 0) {
        return;
    }
    char stamp[64];
    const std::size_t stampLen = FormatStamp(stamp, sizeof stamp);
    const LevelTag tag = TagOf(level);

    std::string line;
    line.reserve(stampLen + tag.len + text.size());
    line.append(stamp, stampLen).append(tag.text, tag.len);
    AppendEscaped(line, text);
    if (HasMarkers(text)) {
        EraseMarkers(line, stampLen + tag.len);
    }

    // Each slice is handed over NUL-terminated in place: the character after
    // it is replaced by a NUL for the call and put back afterwards.
    const int writeLevel = fatal ? kLogError : level;
    const std::size_t len = line.size();
    for (std::size_t offset = 0, end = 0; offset < len; offset = end) {
        end = offset + kSliceLen;
        if (end < len) {
            end = SliceEnd(line, offset, end);
            const char saved = line[end];
            line[end] = '\0';
            WriteFormatted(id, writeLevel, "%s", line.c_str() + offset);
            line[end] = saved;
        } else {
            WriteFormatted(id, writeLevel, "%s", line.c_str() + offset);
        }
    }
}

void UtilLogger::WriteFormatted(int logId, int level, const char* format, ...) {
    // An empty tag, function and file: the Jotter adds no prefix of its own.
    char tag[10] = {};
    va_list args;
    va_start(args, format);
    jotter::WriteLog(logId, tag, level, "", "", 0, format, args);
    va_end(args);
}

void UtilLogger::SetMainLogLevel(int level) {
    jotter::SetLogLevel(MainLogId(), level);
}

void UtilLogger::CloseMainLog() {
    jotter::CloseLog(mainLogId_.exchange(0, std::memory_order_acq_rel));
}

void UtilLogger::CloseFatalLog() {
    jotter::CloseLog(fatalLogId_.exchange(0, std::memory_order_acq_rel));
}

LogSiteHelper* LogSiteHelper::getInst() {
    static LogSiteHelper helper;
    return &helper;
}

std::string RemoveLogMarkers(std::string text) {
    if (HasMarkers(text)) {
        EraseMarkers(text, 0);
    }
    return text;
}

}  // namespace commonutil
