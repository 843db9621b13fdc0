// A job of the executor. Created on the heap by the submitting call, owned
// by the executor's queue once queued, run and then destroyed on the
// executor's worker.
#pragma once

namespace commonutil {

class ThreadExecInterface {
public:
    // Runs the job; never lets an exception escape.
    virtual void Exec() = 0;
    virtual ~ThreadExecInterface() = default;
};

}  // namespace commonutil
