// Runs this benchmark binary again as a child, for the benchmarks whose
// subject happens once per process (the library's initialisation): the
// child does the timed work and prints its nanoseconds on stdout, which
// become the iteration's manual time. Header-only; uses only the exported
// headers.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CommonUtil.h"
#include "QelUtilCTypes.h"

extern char** environ;

namespace qelbench {

// Runs "<this binary> <args...>" and returns the number it prints on
// stdout, or -1 when it could not run or did not exit with 0.
inline long long SpawnSelf(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words = {self};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);

    std::string output;
    char buffer[64];
    ssize_t n = 0;
    while (spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::strtoll(output.c_str(), nullptr, 10);
}

// The child's nanoseconds as the iteration's time; a failed child fails
// the run.
inline void SetChildTime(benchmark::State& state, long long nanoseconds) {
    if (nanoseconds <= 0) {
        state.SkipWithError("the initialising child failed");
        return;
    }
    state.SetIterationTime(static_cast<double>(nanoseconds) * 1e-9);
}

// The initialisation record of a benchmark: logs and database in `dir`.
inline commonutil::tagQelUtilInitParam MakeInitParam(const std::string& dir) {
    commonutil::tagQelUtilInitParam param;
    std::memset(&param, 0, sizeof param);
    std::snprintf(param.logPath, sizeof param.logPath, "%s", dir.c_str());
    std::snprintf(param.dbPath, sizeof param.dbPath, "%s", dir.c_str());
    param.logLevel = commonutil::UTIL_LOG_LEVEL_INFO;
    param.logSize = 5120;
    param.fileCount = 2;
    return param;
}

// The child side: one timed InitCommonUtil in `dir`, its nanoseconds on
// stdout; the child's exit code.
inline int RunTimedInit(const char* dir) {
    const commonutil::tagQelUtilInitParam param = MakeInitParam(dir);
    const auto start = std::chrono::steady_clock::now();
    const int result = commonutil::CommonUtil::getInst().InitCommonUtil(param, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (result != 0) {
        std::fprintf(stderr, "InitCommonUtil returned %d\n", result);
        return 1;
    }
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    return 0;
}

}  // namespace qelbench
