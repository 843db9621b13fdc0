// The two kinds of executor job: ThreadExec, whose caller waits for an int,
// and ThreadNoRetExec, which nobody waits for. Each holds its own copy of the
// function it runs. Exec runs on the executor's worker.
#pragma once

#include <functional>
#include <future>

#include "core/ThreadExecInterface.h"

namespace commonutil {

class ThreadExec : public ThreadExecInterface {
public:
    // `promise` lives in the frame of the caller, which waits on its future
    // until Exec has set it; the job never touches it afterwards.
    ThreadExec(std::function<int()> func, std::promise<int>& promise);

    // Stores func's result in the promise, or 1 when func throws.
    void Exec() override;

    // func's result; 1 (and an error line) when it throws.
    static int CallCatching(const std::function<int()>& func);

private:
    std::function<int()> func;
    std::promise<int>& promise;
};

class ThreadNoRetExec : public ThreadExecInterface {
public:
    explicit ThreadNoRetExec(std::function<void()> func);

    // Runs func; an exception it throws is logged and dropped.
    void Exec() override;

private:
    std::function<void()> func;
};

}  // namespace commonutil
