// What the suites' recording fakes share: a list that callbacks append to
// on any thread while the test thread waits for it to grow. Every member
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace qeltest {

template <typename T>
class Recorded {
public:
    void Add(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }

    // Blocks until at least `count` items have come or `deadline` has
    // passed; true when they came.
    bool WaitFor(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return items_.size() >= count; });
    }

    // Every item so far, oldest first.
    std::vector<T> Items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;  // guards items_
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace qeltest
