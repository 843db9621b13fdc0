// Process-wide state of the Jotter library: the API lock, the registry lock,
// the alive flag and the registry of loggers by id and name.
//
// Lifetime: both locks and the registry are created on the heap on first use
// and never destroyed, and the alive flag is constant-initialised, so every
// function here works from static initialisers of other translation units
// and from detached threads during process exit. At exit UnloadLogLibrary
// clears the alive flag and destroys every registered logger; afterwards the
// registry stays empty and every operation finds nothing.
//
// Locking: the API lock serialises the C interface; the registry lock guards
// the registry and every file operation of a logger. Both are recursive.
// Whoever needs both takes the API lock first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace jotter {

class Jotter;

std::recursive_mutex* ApiLock();
std::recursive_mutex* RegistryLock();

// True from load until UnloadLogLibrary ran.
bool IsLibraryAlive();

// What the library does when it is unloaded (run once at process exit by a
// static object; exposed so tests can run it): under the API lock and the
// registry lock, clears the alive flag and destroys every registered logger,
// closing its file.
void UnloadLogLibrary();

// Enters a lock for its scope; Leave and Enter let a holder release it early
// and take it again.
class ScopedCsLock {
public:
    explicit ScopedCsLock(std::recursive_mutex* lock) : lock_(lock) { Enter(); }
    ~ScopedCsLock() { Leave(); }
    ScopedCsLock(const ScopedCsLock&) = delete;
    ScopedCsLock& operator=(const ScopedCsLock&) = delete;

    void Enter() {
        if (lock_ != nullptr && !entered_) {
            lock_->lock();
            entered_ = true;
        }
    }
    void Leave() {
        if (entered_) {
            entered_ = false;
            lock_->unlock();
        }
    }

private:
    std::recursive_mutex* lock_;
    bool entered_ = false;
};

// One registered logger. The node owns the logger and its copy of the name.
struct LogRegistryNode {
    std::uint32_t id = 0;
    std::unique_ptr<LogRegistryNode> next;
    std::unique_ptr<Jotter> logger;
    std::unique_ptr<char[]> name;
};

// Loggers in order of registration. Ids are 1, 2, 3 ... and never reused.
// Every member takes the registry lock.
class LogRegistry {
public:
    // The process-wide registry (heap, never freed).
    static LogRegistry& getInst();

    // Registers `logger` under `name` and returns its id. When the name is
    // registered already, `logger` is destroyed and the existing id is
    // returned. *registered (when given) receives the logger now registered
    // under the name. 0 when name or logger is null.
    int Add(const char* name, std::unique_ptr<Jotter> logger, Jotter** registered);
    Jotter* FindById(int id);
    // The logger and its id; null and -1 when the name is not registered.
    Jotter* FindByName(const char* name, int* id);
    bool Exists(const char* name);
    // Each removal unlinks the node and destroys its logger.
    void RemoveById(int id);
    void RemoveByLogger(const Jotter* logger);
    void RemoveByName(const char* name);
    void Clear();

private:
    LogRegistry() = default;
    // Unlinks the first node that `match` accepts and destroys it.
    template <typename Match>
    void RemoveIf(Match match);

    std::uint32_t lastId_ = 0;
    std::unique_ptr<LogRegistryNode> head_;
};

}  // namespace jotter
