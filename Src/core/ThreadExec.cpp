#include "core/ThreadExec.h"

#include <exception>
#include <utility>

#include "log/UtilLogger.h"

namespace commonutil {

// The library's own jobs report failures through their int; an exception
// that still escapes a job must neither leave its caller waiting on a
// promise that is never set nor end the worker, so it is logged here and
// turned into the failure code.

ThreadExec::ThreadExec(std::function<int()> func, std::promise<int>& promise)
    : func(std::move(func)), promise(promise) {}

void ThreadExec::Exec() { promise.set_value(CallCatching(func)); }

int ThreadExec::CallCatching(const std::function<int()>& func) {
    try {
        return func();
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("commonutil::ThreadExec::Exec") << "job ended by an exception: " << e.what();
    } catch (...) {
        QEL_LOG_ERROR("commonutil::ThreadExec::Exec") << "job ended by an unknown exception";
    }
    return 1;
}

ThreadNoRetExec::ThreadNoRetExec(std::function<void()> func) : func(std::move(func)) {}

void ThreadNoRetExec::Exec() {
    try {
        func();
    } catch (const std::exception& e) {
        QEL_LOG_ERROR("commonutil::ThreadNoRetExec::Exec") << "job ended by an exception: " << e.what();
    } catch (...) {
        QEL_LOG_ERROR("commonutil::ThreadNoRetExec::Exec") << "job ended by an unknown exception";
    }
}

}  // namespace commonutil
