#include "cacheDB/TransactionGuard.h"

#include "cacheDB/IDataStorage.h"

namespace commonutil {

TransactionGuard::TransactionGuard(IDataStorage* storage, bool active) : storage(storage), active(active) {
    if (active) {
        joined = !storage->IsAutoCommit();
        if (!joined) {
            storage->BeginTransaction();
        }
    }
}

TransactionGuard::~TransactionGuard() {
    if (active && !joined && !committed) {
        try {
            storage->RollbackTransaction();
        } catch (...) {
            // SQLite ends the transaction by itself after some failures
            // (a full disk, no memory), so there may be none left to end.
        }
    }
}

void TransactionGuard::Commit() {
    if (active && !joined) {
        storage->CommitTransaction();
        committed = true;
    }
}

}  // namespace commonutil
