// The exclusive turn that serialises the message queue's handler calls,
// dispatched or synchronous. One thread at a time holds it; its holder may
// take it again (a handler that calls CallSync on its own thread), and it is
// free once taken back as often. No mutex is held while the turn is held, so
// a handler runs without a lock; threads waiting for the turn sleep on a
// condition variable. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace commonutil {

class DispatchTurn {
public:
    // Waits while another thread holds the turn.
    void Acquire();
    // By the holder, once per Acquire.
    void Release();
    // For tests: the number of threads waiting in Acquire.
    std::size_t Waiting();

    // Holds the turn for a scope.
    class Hold {
    public:
        explicit Hold(DispatchTurn& turn) : turn_(turn) { turn_.Acquire(); }
        ~Hold() { turn_.Release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DispatchTurn& turn_;
    };

private:
    std::mutex lock;  // guards the fields below; held only to read or change them
    std::condition_variable freed;
    std::thread::id holder;  // no thread while depth is 0
    int depth = 0;
    std::size_t waiting = 0;
};

}  // namespace commonutil
