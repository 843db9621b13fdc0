// Helpers shared by the test suites: a fixture that owns a temporary
// working directory, and readers for the files the library writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

namespace qeltest {

// Creates a fresh temporary directory, makes it the working directory and
// points HOME, XDG_CONFIG_HOME and QEL_UTILS_REGISTRY_DIR into it, so that
// nothing a test does is written elsewhere. Removes it afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Absolute path of the directory; Path("a/b") joins below it.
    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }

private:
    std::string dir_;
    std::string oldCwd_;
};

// Whole file content; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Lines split at "\r\n" (the log files' line end); a last line without one
// is kept too.
std::vector<std::string> ReadCrLfLines(const std::string& path);
// Writes (replaces) a file; true on success.
bool WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& dir);
void MakeDir(const std::string& path);

// Something other than a regular file, put where the library expects one.
enum class NotRegular { kFifo, kLink, kDirectory };
// Makes `what` at `path` (a link pointing at `linkTarget`, which need not
// exist); true when it was made.
bool MakeNotRegular(const std::string& path, NotRegular what, const std::string& linkTarget = std::string());

// Lines of the library's main log in the working directory (the default
// log directory), and how many of them contain `part`.
std::vector<std::string> MainLogLines();
int CountLogLines(const std::string& part);

// Runs `body` in a forked child (which exits with its result, 99 when it
// throws); the child's exit status, -1 when it did not exit normally. For
// showing what a later process of the library finds.
int InChildProcess(const std::function<int()>& body);
// The same, for calls that must return promptly (a FIFO where a file
// belongs must not block them): a child still running when `deadline`
// passes is killed and the result is -2, so that a regression fails the
// test instead of hanging the suite.
// With `output`, the child's standard output and error are collected there.
int InChildProcessWithin(std::chrono::milliseconds deadline, const std::function<int()>& body,
                         std::string* output = nullptr);
// A forked child started at once, for tests that keep several children
// alive together. Fork them from the one test thread: a child forked while
// another thread of the parent holds a lock (in the loader, the allocator
// or a static's guard) can wait on that lock for ever. Wait gives its exit
// code as InChildProcess does.
class ForkedChild {
public:
    explicit ForkedChild(const std::function<int()>& body);
    int Wait();
    // Wait for at most `deadline`: a child still running then is killed and
    // the result is -2.
    int WaitWithin(std::chrono::milliseconds deadline);

private:
    pid_t pid_;
};

// Polls `done` until it holds or the deadline passes; true when it held.
// For waiting on effects that have no event to wait on (a file appearing).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace qeltest
