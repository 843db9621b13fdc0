/*
 * Builds a re-entrant turn from a mutex, a holder and a depth count; depth 0 means free.
 */
#include "core/DispatchTurn.h"

namespace commonutil {

void DispatchTurn::Acquire() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(lock);
    if (depth > 0 && holder == self) {
        ++depth;
        return;
    }
    ++waiting;
    // The wait gives up the mutex while asleep, so Release can take it.
    freed.wait(guard, [this] { return depth == 0; });
    --waiting;
    holder = self;
    depth = 1;
}

void DispatchTurn::Release() {
    std::lock_guard<std::mutex> guard(lock);
    // After two Acquires the first Release leaves depth 1 and wakes nobody.
    if (--depth == 0) {
        holder = std::thread::id();
        freed.notify_one();
    }
}

std::size_t DispatchTurn::Waiting() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting;
}

}  // namespace commonutil
