// Parts of a test that run as the unprivileged user "nobody", so that
// permission bits apply (the tests run as root), and a child that must not
// hang. Header only.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "support/TestSupport.h"

namespace qeltest {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;

// Hands `path` and everything below it to nobody; true on success.
inline bool ChownTreeToNobody(const std::string& path) {
    if (lchown(path.c_str(), kNobody, kNobodyGroup) != 0) {
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        return true;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        if (lchown(entry.path().c_str(), kNobody, kNobodyGroup) != 0) {
            return false;
        }
    }
    return !ec;
}

// Like InChildProcess, but the child first makes `workDir` its working
// directory (where the library's default log goes) and drops to nobody;
// 98 when it could not. The directories above `workDir` must let nobody
// through (TempDirTest's own directory is 0700: chmod it 0755).
inline int InChildProcessAsNobody(const std::string& workDir, const std::function<int()>& body) {
    return InChildProcess([&] {
        if (chdir(workDir.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobodyGroup) != 0 ||
            setuid(kNobody) != 0) {
            return 98;
        }
        return body();
    });
}

// Ends the calling (child) process with SIGALRM after `seconds`: a child
// that would block for ever fails its test instead of hanging it.
inline void DieAfter(unsigned int seconds) { alarm(seconds); }

}  // namespace qeltest
