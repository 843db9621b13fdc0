// Another process that holds an advisory lock file (QMOS_LockFile) and does
// not let go until the test releases it: a process stopped or hung while it
// holds a lock. Header only; it needs the OS adapter, which the suite links.
#pragma once

#include <unistd.h>

#include <string>

#include "os_adapter/os_adapter.h"
#include "support/TestSupport.h"

namespace qeltest {

class LockHolder {
public:
    // Forks the holder (from the test's one thread, as ForkedChild asks) and
    // returns once it holds the lock; Holding() says whether it does.
    explicit LockHolder(const std::string& path)
        : pipes_(MakePipes()), child_([this, path] { return Hold(path); }) {
        char byte = 0;
        holding_ = read(pipes_.held[0], &byte, 1) == 1;
    }
    ~LockHolder() { (void)Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Holding() const { return holding_; }

    // Lets go of the lock and waits for the holder's end: its exit code, 0
    // when it held the lock until then.
    int Release() {
        if (released_) {
            return result_;
        }
        released_ = true;
        (void)!write(pipes_.release[1], "r", 1);
        result_ = child_.Wait();
        for (int fd : {pipes_.held[0], pipes_.held[1], pipes_.release[0], pipes_.release[1]}) {
            close(fd);
        }
        return result_;
    }

private:
    struct Pipes {
        int held[2] = {-1, -1};
        int release[2] = {-1, -1};
    };
    static Pipes MakePipes() {
        Pipes p;
        if (pipe(p.held) != 0 || pipe(p.release) != 0) {
            ADD_FAILURE() << "no pipe for the lock holder";
        }
        return p;
    }
    int Hold(const std::string& path) const {
        if (QMOS_LockFile(path.c_str(), 0) < 0 || write(pipes_.held[1], "h", 1) != 1) {
            return 1;
        }
        char byte = 0;
        return read(pipes_.release[0], &byte, 1) == 1 ? 0 : 2;
    }

    Pipes pipes_;
    ForkedChild child_;
    bool holding_ = false;
    bool released_ = false;
    int result_ = -1;
};

}  // namespace qeltest
