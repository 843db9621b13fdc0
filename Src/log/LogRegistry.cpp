#include "log/LogRegistry.h"

#include <algorithm>
#include <atomic>

#include "log/Jotter.h"
#include "os_adapter/os_adapter.h"

namespace jotter {

namespace {

// Constant-initialised: true before any dynamic initialiser of the process
// runs, so loggers work from static initialisers of other units.
std::atomic<bool> g_alive{true};

// Runs the unload at process exit. The locks and the registry outlive it, so
// a thread that logs afterwards finds an empty registry, not a dead lock.
struct LibraryLifetime {
    LibraryLifetime() {
        ApiLock();
        RegistryLock();
    }
    ~LibraryLifetime() { UnloadLogLibrary(); }
};
LibraryLifetime g_lifetime;

}  // namespace

std::recursive_mutex* ApiLock() {
    static std::recursive_mutex* const lock = new std::recursive_mutex;
    return lock;
}

std::recursive_mutex* RegistryLock() {
    static std::recursive_mutex* const lock = new std::recursive_mutex;
    return lock;
}

bool IsLibraryAlive() { return g_alive.load(std::memory_order_acquire); }

void UnloadLogLibrary() {
    ScopedCsLock api(ApiLock());
    ScopedCsLock registry(RegistryLock());
    g_alive.store(false, std::memory_order_release);
    LogRegistry::getInst().Clear();
}

LogRegistry& LogRegistry::getInst() {
    static LogRegistry* const registry = new LogRegistry;
    return *registry;
}

int LogRegistry::Add(const char* name, std::unique_ptr<Jotter> logger, Jotter** registered) {
    if (name == nullptr || logger == nullptr) {
        return 0;
    }
    ScopedCsLock lock(RegistryLock());
    int id = 0;
    if (Jotter* existing = FindByName(name, &id)) {
        logger.reset();  // destroyed under the lock, like every logger
        if (registered != nullptr) {
            *registered = existing;
        }
        return id;
    }
    auto node = std::make_unique<LogRegistryNode>();
    const std::size_t size = QMOS_StrLen(name) + 1;
    node->name = std::make_unique<char[]>(size);
    std::copy(name, name + size, node->name.get());
    node->id = ++lastId_;
    node->logger = std::move(logger);
    if (registered != nullptr) {
        *registered = node->logger.get();
    }
    std::unique_ptr<LogRegistryNode>* tail = &head_;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = std::move(node);
    return static_cast<int>(lastId_);
}

Jotter* LogRegistry::FindById(int id) {
    ScopedCsLock lock(RegistryLock());
    for (LogRegistryNode* node = head_.get(); node != nullptr; node = node->next.get()) {
        if (static_cast<int>(node->id) == id) {
            return node->logger.get();
        }
    }
    return nullptr;
}

Jotter* LogRegistry::FindByName(const char* name, int* id) {
    ScopedCsLock lock(RegistryLock());
    if (name != nullptr) {
        for (LogRegistryNode* node = head_.get(); node != nullptr; node = node->next.get()) {
            if (QMOS_StrCmp(node->name.get(), name) == 0) {
                if (id != nullptr) {
                    *id = static_cast<int>(node->id);
                }
                return node->logger.get();
            }
        }
    }
    if (id != nullptr) {
        *id = -1;
    }
    return nullptr;
}

bool LogRegistry::Exists(const char* name) { return FindByName(name, nullptr) != nullptr; }

template <typename Match>
void LogRegistry::RemoveIf(Match match) {
    ScopedCsLock lock(RegistryLock());
    for (std::unique_ptr<LogRegistryNode>* link = &head_; *link != nullptr; link = &(*link)->next) {
        if (match(**link)) {
            std::unique_ptr<LogRegistryNode> node = std::move(*link);
            *link = std::move(node->next);
            return;  // the node and its logger die here, under the lock
        }
    }
}

void LogRegistry::RemoveById(int id) {
    RemoveIf([id](const LogRegistryNode& node) { return static_cast<int>(node.id) == id; });
}

void LogRegistry::RemoveByLogger(const Jotter* logger) {
    if (logger != nullptr) {
        RemoveIf([logger](const LogRegistryNode& node) { return node.logger.get() == logger; });
    }
}

void LogRegistry::RemoveByName(const char* name) {
    if (name != nullptr) {
        RemoveIf([name](const LogRegistryNode& node) { return QMOS_StrCmp(node.name.get(), name) == 0; });
    }
}

void LogRegistry::Clear() {
    ScopedCsLock lock(RegistryLock());
    // Unlinked one by one so a long list never recurses through the nodes'
    // destructors.
    while (head_ != nullptr) {
        std::unique_ptr<LogRegistryNode> node = std::move(head_);
        head_ = std::move(node->next);
    }
}

}  // namespace jotter
