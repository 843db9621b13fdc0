// JotterImpl: the one logger of the Jotter library. It appends lines to one
// text file that starts with a header line, drops lines above its level
// threshold, and before each line rotates the file into numbered copies once
// it has reached its maximum size.
//
// Other processes may log into the same file: the size is measured before
// each line (their lines count), rotations of one file run one at a time
// under an advisory lock on it, and a logger whose file another process
// rotated away goes on in the file its path names (the path is looked at
// once the file is full, when another process rotates it, and about once a
// second, for a file removed or moved by anyone else).
//
// Locking: every operation that touches the file, the line buffer or the
// settings runs under the registry lock (LogRegistry.h); the C interface
// takes the API lock around it. The lock is recursive, so the private
// helpers, which REQUIRE it held, may be reached from any entry point.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "log/Jotter.h"
#include "log/JotterFiles.h"
#include "os_adapter/os_adapter.h"

namespace jotter {

class JotterImpl : public Jotter {
public:
    static constexpr int kLineBufSize = 16384;
    static constexpr int kDefaultMaxSize = 5 * 1024 * 1024;
    // outFlags bits.
    static constexpr int kOutputToFile = 1;
    static constexpr int kPrefixWithoutFile = 2;

    // Resolves name into dir and fileName (making missing directories); the
    // file is opened by the first line. fallbackName (a bare file name; the
    // default when null or too long) is the file used when name's directory
    // cannot be made or its file cannot be opened.
    explicit JotterImpl(const char* name, const char* fallbackName = kFallbackFileName);
    // Without a name: dir and fileName stay empty.
    JotterImpl();
    ~JotterImpl() override;
    JotterImpl(const JotterImpl&) = delete;
    JotterImpl& operator=(const JotterImpl&) = delete;

    void LogW(const char* tag, const char* function, const char* file, int line, int level, const wchar_t* format,
              ...) override;
    __attribute__((format(printf, 7, 8))) void LogA(const char* tag, const char* function, const char* file,
                                                    int line, int level, const char* format, ...) override;
    void LogWV(const char* tag, const char* function, const char* file, int line, int level, const wchar_t* format,
               va_list args) override;
    void LogAV(const char* tag, const char* function, const char* file, int line, int level, const char* format,
               va_list args) override;
    void Trace(const char* tag, const char* function, const char* file, int line, bool enter) override;
    void Disable() override;
    void Enable() override;
    // Applies any value; 0 or less rotates before every line.
    void SetMaxFileSizeKB(int kb) override;
    // Applied only when count > 0.
    void SetMaxFiles(int count) override;
    void SetLevel(int level) override;
    void SetExtraText(const char* text) override;
    void SetOutputFlags(int flags) override;

    // "%d-%02d-%02d %02d:%02d:%02d.%03d" of the local time into out; false
    // (out empty) when the local time cannot be had.
    static bool FormatLocalTime(char* out, int size);
    // "[time][P:pid/T:tid]" into out; the empty text when the local time
    // cannot be had. Returns its length.
    static int FormatStamp(char* out, int size);

private:
    void LogNarrow(const char* tag, const char* function, const char* file, int line, int level, const char* format,
                   va_list args);
    void LogWide(const char* tag, const char* function, const char* file, int line, int level, const wchar_t* format,
                 va_list args);
    // REQUIRES registry lock, for all below.
    // The line prefix for `level name` into buffer; returns its length, 0 for
    // no prefix (no level name, no source-file name, no stamp, nothing to
    // write to) and a negative value when it does not fit.
    int FormatPrefix(char* buffer, int size, const char* tag, const char* levelName, const char* function,
                     const char* file, int line) const;
    // Before each line: follows the path when another process rotated the
    // file away, rotates when the file is full, otherwise opens it.
    void PrepareFile();
    // Opens dir + fileName (else the fallback file) for appending, as a
    // regular file only, and writes the header: at the first line, after a
    // rotation, and again at a later line (at most once a second) while an
    // open has failed. `reopen` follows another process's rotation: the
    // header is written only into an empty file.
    void OpenLogFile(bool reopen = false);
    // Measures the open file and, when the path no longer names it (another
    // process renamed or removed it; or `pathChanged`), closes it and opens
    // the path anew.
    void FollowPath(bool pathChanged = false);
    void RotateIfNeeded();
    void WriteNarrow(const char* tag, const char* function, const char* file, int line, int level, const char* format,
                     va_list args);
    void WriteWide(const char* tag, const char* function, const char* file, int line, int level,
                   const wchar_t* format, va_list args);
    void WriteEnterLeave(const char* tag, const char* function, const char* file, int line, bool enter);
    // Formats the prefix into the line buffer; the offset for the message,
    // or -1 when the line cannot be written.
    int BeginLine(const char* tag, const char* function, const char* file, int line, int level);
    // Appends CR LF at `used` and writes the line; drops it when it does not fit.
    void EndLine(int used);
    // Writes and flushes the line. After a write that ended short (a full
    // disk), the next line starts with CR LF so that it stands on its own.
    void WriteToFile(const char* text, int length);

    bool disabled_ = false;
    bool needOpen_ = true;
    char fileName_[kPathMax] = {};
    char dir_[kPathMax] = {};  // ends in kPathSep once resolved
    // fileName_ as resolved, before any fallback: what a retried open tries first.
    char resolvedName_[kPathMax] = {};
    std::string fallbackName_ = kFallbackFileName;
    QMOS_FILE* file_ = nullptr;
    // The path file_ was opened at, and which file it is.
    char openPath_[kPathMax] = {};
    QMOS_FileId fileId_;
    // When the path is looked at next although the file is not full
    // (ticks of QMOS_GetTickMs).
    std::uint64_t nextPathCheck_ = 0;
    // Bytes in the open file, measured before each line: other processes may
    // write into the same file.
    long fileSize_ = 0;
    // The last write ended short: part of a line without its CR LF may be
    // in the file.
    bool lineCut_ = false;
    // An open failed: it is tried again at a line from retryOpenAt_ (ticks
    // of QMOS_GetTickMs) on.
    bool retryOpen_ = false;
    std::uint64_t retryOpenAt_ = 0;
    // Another process held the file's rotation lock too long: no rotation
    // is tried before this tick (0: none pending).
    std::uint64_t rotateAfter_ = 0;
    int level_ = kLevelDebug;
    int maxSize_ = kDefaultMaxSize;  // bytes
    int maxFiles_ = 1;               // rotated copies kept
    char extraText_[256] = {};
    int outFlags_ = kOutputToFile;
    // Holds the last header or line written.
    std::unique_ptr<char[]> lineBuf_;
    // Formatting space of wide lines, allocated by the first one.
    std::unique_ptr<wchar_t[]> wideBuf_;
};

}  // namespace jotter
