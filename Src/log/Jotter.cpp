/*
 * Puts two faces over the logger registry: functions that look a logger up by id for each call,
 * and functions that work with the logger object itself. Both ways of creating a logger meet in
 * Register, so a name gives the same logger whichever face asked first. FunctionTrace ties a pair
 * of reports to a scope and sends them to a callback or to a logger. LogToCallback uses no logger
 * at all: it formats into a local buffer and calls the callback directly.
 */
#include "log/Jotter.h"

#include <memory>

#include "log/JotterImpl.h"
#include "log/LogRegistry.h"
#include "safebnd/safebnd.h"
#include "win32/win32.h"

namespace jotter {

namespace {

constexpr int kTimeSize = 64;
// Counts the NUL, so prefix and message together may have 4095 characters.
constexpr int kCallbackBufSize = 4096;
// The two trace levels lie outside the named range 0 to 3 and go only to callbacks; a logger's
// trace lines do not carry them.
constexpr int kTraceEnterLevel = 7;
constexpr int kTraceLeaveLevel = 6;

// Builds a logger for name and registers it (a name registered already keeps
// its logger). REQUIRES registry lock, so that the logger returned stays
// registered while the caller applies its settings.
int Register(const char* name, const char* fallbackName, Jotter** registered) {
    *registered = nullptr;
    // The new JotterImpl is built before the registry looks at the name. Its constructor resolves
    // the path and may make directories, even when the name is taken and the new object is
    // dropped.
    return LogRegistry::getInst().Add(name, std::make_unique<JotterImpl>(name, fallbackName), registered);
}

}  // namespace

// ---- C interface --------------------------------------------------------

int CreateLog(const LogConfig* config) {
    if (config == nullptr || config->name == nullptr) {
        return 0;
    }
    // Taken before the registry lock, as the lock order demands; the reverse order could deadlock
    // with another thread.
    ScopedCsLock api(ApiLock());
    if (!IsLibraryAlive()) {
        return 0;
    }
    ScopedCsLock registry(RegistryLock());
    Jotter* logger = nullptr;
    const int id = Register(config->name, config->fallbackName, &logger);
    if (logger != nullptr) {
        // Zero or less keeps what the logger has: its default, or the setting of an earlier call
        // for the same name.
        if (config->maxSizeKB > 0) {
            logger->SetMaxFileSizeKB(config->maxSizeKB);
        }
        if (config->maxFiles > 0) {
            logger->SetMaxFiles(config->maxFiles);
        }
        // Applied without a test because 0 is a real threshold: it lets only errors through.
        logger->SetLevel(config->level);
    }
    return id;
}

void WriteLog(int id, const char* tag, int level, const char* function, const char* file, int line,
              const char* format, va_list args) {
    // Held across lookup and write, so a CloseLog on another thread cannot destroy the logger in
    // between.
    ScopedCsLock api(ApiLock());
    if (Jotter* logger = LogRegistry::getInst().FindById(id)) {
        logger->LogAV(tag, function, file, line, level, format, args);
    }
}

void SetLogMaxSize(int id, int kb) {
    ScopedCsLock api(ApiLock());
    if (Jotter* logger = LogRegistry::getInst().FindById(id)) {
        logger->SetMaxFileSizeKB(kb);
    }
}

void SetLogLevel(int id, int level) {
    ScopedCsLock api(ApiLock());
    if (Jotter* logger = LogRegistry::getInst().FindById(id)) {
        logger->SetLevel(level);
    }
}

void CloseLog(int id) {
    ScopedCsLock api(ApiLock());
    LogRegistry::getInst().RemoveById(id);
}

// ---- Class face ---------------------------------------------------------

Jotter* CreateLogger(const char* name) {
    if (name == nullptr || !IsLibraryAlive()) {
        return nullptr;
    }
    ScopedCsLock registry(RegistryLock());
    Jotter* logger = nullptr;
    Register(name, kFallbackFileName, &logger);
    if (logger != nullptr) {
        // Also switches a logger back on that was registered earlier under this name and then
        // disabled.
        logger->Enable();
    }
    return logger;
}

void DisableLog(Jotter** ref) {
    ScopedCsLock registry(RegistryLock());
    if (ref != nullptr && *ref != nullptr && IsLibraryAlive()) {
        (*ref)->Disable();
    }
}

void DisableLogByName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return;
    }
    ScopedCsLock registry(RegistryLock());
    if (!IsLibraryAlive()) {
        return;
    }
    if (Jotter* logger = LogRegistry::getInst().FindByName(name, nullptr)) {
        logger->Disable();
    }
}

// Keeps the pointers, not copies of the texts, so they must outlive the object. With a null
// function, file or tag the object stays inert, and the destructor reports nothing either.
FunctionTrace::FunctionTrace(Jotter** loggerRef, const char* tag, const char* function, const char* file, int line,
                             LogCallback callback, int mode, void* context)
    : loggerRef_(loggerRef) {
    if (function == nullptr || file == nullptr || tag == nullptr) {
        return;
    }
    line_ = line;
    function_ = function;
    file_ = file;
    tag_ = tag;
    callback_ = callback;
    mode_ = mode;
    // A null context leaves the empty string of the member's initializer, so the callback gets a
    // non-null context.
    if (context != nullptr) {
        context_ = context;
    }
    inert_ = false;
    Report(true);
}

FunctionTrace::~FunctionTrace() {
    if (!inert_) {
        Report(false);
    }
}

void FunctionTrace::Report(bool enter) {
    // Mode 1 without a callback falls through to the logger. The logger is read through loggerRef_
    // at each report, so "Enter" and "Leave" follow whatever the caller's pointer holds at that
    // moment.
    if (mode_ == 1 && callback_ != nullptr) {
        char time[kTimeSize];
        JotterImpl::FormatLocalTime(time, kTimeSize);
        const auto thread = static_cast<unsigned long>(win32::GetCurrentThreadId());
        if (enter) {
            callback_(kTraceEnterLevel, context_, "[%s][T:%lu][%s:%d]Enter %s", time, thread, function_, line_,
                      function_);
        } else {
            callback_(kTraceLeaveLevel, context_, "[%s][T:%lu][%s:%d]Leave %s", time, thread, function_, line_,
                      function_);
        }
    } else if (loggerRef_ != nullptr && *loggerRef_ != nullptr && IsLibraryAlive()) {
        (*loggerRef_)->Trace(tag_, function_, file_, line_, enter);
    }
}

void LogToCallback(LogCallback callback, const CallbackLogRecord* record, ...) {
    if (callback == nullptr || record == nullptr || record->site == nullptr || record->format == nullptr ||
        record->context == nullptr) {
        return;
    }
    char time[kTimeSize];
    JotterImpl::FormatLocalTime(time, kTimeSize);
    char text[kCallbackBufSize];
    const int n = sprintf_s(text, kCallbackBufSize, "[%s][T:%lu][%s:%d]", time,
                            static_cast<unsigned long>(win32::GetCurrentThreadId()), record->site, record->line);
    // A prefix that failed or filled the buffer leaves no place for the message, so nothing is
    // reported.
    if (n < 1 || n > kCallbackBufSize - 1) {
        return;
    }
    va_list args;
    va_start(args, record);
    // Appends behind the prefix with the room that is left: a prefix of 60 characters leaves 4036
    // bytes, NUL included.
    const int m = vsprintf_s(text + n, static_cast<std::size_t>(kCallbackBufSize - n), record->format, args);
    va_end(args);
    // An empty message is dropped like a failed one; the callback does not get a bare prefix.
    if (m < 1) {
        return;
    }
    // Passed as an argument to "%s" so that a percent sign in the finished text is not taken as a
    // format again.
    callback(record->level, record->context, "%s", text);
}

}  // namespace jotter
