/*
 * Moves each test into a throwaway directory, reads and writes small files, and runs code in
 * forked children whose fate comes back as one int. The log helpers open a bare file name, so they
 * see a test's log only while the directory entered in SetUp is still current. All child runners
 * share one set of results: the exit status from 0 to 255, -1 for a failed fork or wait or a death
 * by signal, and -2 for a child killed at its deadline.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qeltest {

void TempDirTest::SetUp() {
    // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/qeltest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        oldCwd_ = cwd;
    }
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    setenv("QEL_UTILS_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
}

void TempDirTest::TearDown() {
    // Step out before the directory is removed, so that the process is not left in a deleted one;
    // oldCwd_ is empty when getcwd failed.
    if (!oldCwd_.empty()) {
        (void)chdir(oldCwd_.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> ReadCrLfLines(const std::string& path) {
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb" gives "a" and "b"; "a\r\n" gives only "a", because start then equals the size;
    // "a\r\n\r\n" gives "a" and an empty line.
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
    struct stat st;
    // stat follows links, so a link whose target is missing counts as absent.
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void MakeDir(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it runs at least once even with a zero
    // deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool MakeNotRegular(const std::string& path, NotRegular what, const std::string& linkTarget) {
    switch (what) {
    case NotRegular::kFifo:
        return mkfifo(path.c_str(), 0600) == 0;
    case NotRegular::kLink:
        return symlink(linkTarget.c_str(), path.c_str()) == 0;
    case NotRegular::kDirectory:
        return mkdir(path.c_str(), 0755) == 0;
    }
    return false;
}

std::vector<std::string> MainLogLines() {
    return ReadCrLfLines("qel_util.log");
}

int CountLogLines(const std::string& part) {
    int count = 0;
    for (const std::string& line : MainLogLines()) {
        if (line.find(part) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

namespace {

// The forked child's part: it exits with the body's result, 99 when the
// body throws.
[[noreturn]] void RunAndExit(const std::function<int()>& body) {
    int code = 99;
    try {
        code = body();
    } catch (...) {
    }
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, so the body
    // must flush what it prints. Only the low eight bits of the code survive: -1 arrives as 255.
    _exit(code);
}

}  // namespace

ForkedChild::ForkedChild(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) {
        RunAndExit(body);
    }
}

int ForkedChild::Wait() {
    int status = 0;
    // A successful wait reaps the child, so a second call finds none and gives -1.
    if (pid_ < 0 || waitpid(pid_, &status, 0) != pid_) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ForkedChild::WaitWithin(std::chrono::milliseconds deadline) {
    int status = 0;
    pid_t ended = 0;
    if (pid_ < 0) {
        return -1;
    }
    // WNOHANG yields 0 while the child runs; its pid or an error (-1) ends the polling, and the
    // error becomes -1 below.
    if (!WaitUntil([&] { return (ended = waitpid(pid_, &status, WNOHANG)) != 0; }, deadline)) {
        kill(pid_, SIGKILL);
        (void)waitpid(pid_, &status, 0);
        return -2;
    }
    return ended == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int InChildProcess(const std::function<int()>& body) { return ForkedChild(body).Wait(); }

int InChildProcessWithin(std::chrono::milliseconds deadline, const std::function<int()>& body, std::string* output) {
    // The child holds the write end of a pipe until it ends (as its
    // standard output and error too when `output` is given); the parent
    // reads to that end of file within the deadline.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        if (output != nullptr && (dup2(ends[1], STDOUT_FILENO) < 0 || dup2(ends[1], STDERR_FILENO) < 0)) {
            _exit(98);
        }
        RunAndExit(body);
    }
    // The parent's own copy of the write end would keep end of file from ever arriving.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool ended = false;
    char buffer[65536];
    for (;;) {
        // Rounding up turns a remaining 0.4 ms into 1, so the loop does not give up before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait = {ends[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
        const ssize_t n = ready > 0 ? read(ends[0], buffer, sizeof buffer) : -1;
        if (n > 0) {
            if (output != nullptr) {
                output->append(buffer, static_cast<std::size_t>(n));
            }
        } else if (n == 0) {
            ended = true;
            break;
        } else if (ready == 0 || errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    if (!ended) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    if (!ended) {
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qeltest
