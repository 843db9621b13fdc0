// Jotter: the library's own logging library. Loggers are addressed by
// integer ids (1, 2, 3 ... in order of registration, never reused); each one
// appends to one text file that starts with a header line, filters lines by a
// level threshold and rotates the file by size.
//
// Locking: the C interface takes the process-wide API lock for each call;
// the registry lock guards the registry and every file operation of a
// logger. Both are recursive and always taken in that order. Any thread may
// call any function here.
#pragma once

#include <cstdarg>

namespace jotter {

// Argument of CreateLog.
struct LogConfig {
    const char* name;  // the log file's path
    int maxSizeKB;     // applied when > 0
    int maxFiles;      // rotated copies kept; applied when > 0
    int level;         // threshold: a line is written when its level <= level
    // The file name used in place of name's when its directory cannot be
    // made or its file cannot be opened; null for "MyLog.log". Loggers that
    // may fall back together need names of their own: two loggers on one
    // file would each rotate it under the other.
    const char* fallbackName;
};

// Levels with a name: 0 "Err", 1 "War", 2 "Inf", 3 "Dbg".
constexpr int kLevelError = 0;
constexpr int kLevelWarn = 1;
constexpr int kLevelInfo = 2;
constexpr int kLevelDebug = 3;

// ---- C interface --------------------------------------------------------

// Registers a logger for config->name and returns its id; a name already
// registered keeps its logger (and its fallback name) and id, and the size,
// count and level are applied to it. 0 when config or its name is null, and
// after the library was unloaded.
int CreateLog(const LogConfig* config);
// Writes one line through the logger of `id`; nothing when there is none.
void WriteLog(int id, const char* tag, int level, const char* function, const char* file, int line,
              const char* format, va_list args);
void SetLogMaxSize(int id, int kb);
void SetLogLevel(int id, int level);
// Unregisters the logger and destroys it, closing its file.
void CloseLog(int id);

// ---- Class face ---------------------------------------------------------

// The logger interface. JotterImpl is its one implementation.
class Jotter {
public:
    virtual void LogW(const char* tag, const char* function, const char* file, int line, int level,
                      const wchar_t* format, ...) = 0;
    virtual void LogA(const char* tag, const char* function, const char* file, int line, int level,
                      const char* format, ...) __attribute__((format(printf, 7, 8))) = 0;
    virtual void LogWV(const char* tag, const char* function, const char* file, int line, int level,
                       const wchar_t* format, va_list args) = 0;
    virtual void LogAV(const char* tag, const char* function, const char* file, int line, int level,
                       const char* format, va_list args) = 0;
    virtual void Trace(const char* tag, const char* function, const char* file, int line, bool enter) = 0;
    virtual ~Jotter() = default;
    virtual void Disable() = 0;
    virtual void Enable() = 0;
    virtual void SetMaxFileSizeKB(int kb) = 0;
    virtual void SetMaxFiles(int count) = 0;
    virtual void SetLevel(int level) = 0;
    virtual void SetExtraText(const char* text) = 0;
    virtual void SetOutputFlags(int flags) = 0;
};

// Builds and registers a logger for `name` (as CreateLog does), enables the
// registered logger and returns it; null for a null name and after unload.
// The registry owns the logger: the pointer is valid until the logger is
// closed or the library unloaded.
Jotter* CreateLogger(const char* name);
// Disables *ref while the library is alive.
void DisableLog(Jotter** ref);
// Disables the logger registered under a non-empty name.
void DisableLogByName(const char* name);

// A callback that receives formatted reports; its result is not used.
using LogCallback = int (*)(int level, void* context, const char* format, ...);

// Scope object: reports "Enter" when built and "Leave" when it ends, either
// to a callback (mode 1) or as trace lines of a logger.
class FunctionTrace {
public:
    FunctionTrace(Jotter** loggerRef, const char* tag, const char* function, const char* file, int line,
                  LogCallback callback, int mode, void* context);
    virtual ~FunctionTrace();
    FunctionTrace(const FunctionTrace&) = delete;
    FunctionTrace& operator=(const FunctionTrace&) = delete;

private:
    void Report(bool enter);

    Jotter** loggerRef_;
    int line_ = 0;
    [[maybe_unused]] int kind_ = 2;
    const char* function_ = "";
    const char* file_ = "";
    void* context_ = const_cast<char*>("");
    const char* tag_ = "";
    LogCallback callback_ = nullptr;
    int mode_ = 0;
    bool inert_ = true;
};

// Record of LogToCallback.
struct CallbackLogRecord {
    const char* format;
    void* context;
    const char* site;
    int line;
    int level;
};

// Builds "[time][T:thread][site:line]" + the record's format filled from the
// arguments, and hands it to the callback as "%s".
void LogToCallback(LogCallback callback, const CallbackLogRecord* record, ...);

}  // namespace jotter
