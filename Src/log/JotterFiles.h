// Path handling of the Jotter loggers: turning a configured log name into a
// directory and a file name, making missing directories, and the fallback
// location used when the configured directory cannot be made.
//
// kPathSep is the library's separator (base/PathSeparator.h). Every path
// buffer here holds kPathMax bytes. A text that does not fit is never cut:
// the result is empty (or false). Free functions without state; safe for
// concurrent use.
#pragma once

#include <cstddef>

namespace jotter {

constexpr std::size_t kPathMax = 260;
// The file name a logger falls back to unless it was given its own.
constexpr const char* kFallbackFileName = "MyLog.log";

// Fills dir (ending in kPathSep) and fileName from a configured log name,
// making missing directories. A name beginning with kPathSep is absolute;
// any other name is relative to the working directory, and a bare file name
// lands in the working directory. A directory that cannot be made gives the
// fallback location with fallbackName. A name (or resolved path) that does
// not fit kPathMax leaves both empty. Nothing when an argument is null.
void ResolveLogPath(const char* name, char* dir, char* fileName, const char* fallbackName = kFallbackFileName);

// Splits a path at its last separator ("\\" counts as one) into the text
// before it and the text after it; without one, file is the whole path and
// dir (when given) the executable's directory with a trailing separator.
// A path beginning with its only separator ("/a.log") has the directory "/".
// dir and file may be null.
void SplitPath(const char* path, char* dir, char* file);

// Resolves relDir against base into out (ending in kPathSep). An absolute
// relDir gives base itself. "." parts are skipped, ".." drops the last part
// of the result; a ".." that would climb above the root gives base + "/Log/".
// false (out empty) when the result does not fit.
bool ResolveRelativeDir(const char* relDir, const char* base, char* out);

// Makes every missing directory of dir (mode 0755). false when dir is null,
// does not fit, or a part cannot be made (a regular file in the way).
bool MakeDirs(const char* dir);

// dir = cwd + "/Log/" (made when missing), fileName = fallbackName.
void UseFallbackLogPath(const char* cwd, char* dir, char* fileName, const char* fallbackName = kFallbackFileName);

// The directory of the running executable, without a trailing separator;
// empty when it cannot be had.
void GetExecutableDir(char* out);

// Turns every "\\" of text into kPathSep.
void ToPathSeparators(char* text);

}  // namespace jotter
