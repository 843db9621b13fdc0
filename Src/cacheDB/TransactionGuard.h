// Scope guard of a multi-record write. When asked for a transaction and the
// connection is in autocommit mode, it begins an exclusive transaction and
// rolls it back on scope exit unless Commit ran. A transaction that was
// already open is joined: the guard neither commits nor rolls it back.
// Used by one thread within one command execution; takes no lock.
#pragma once

namespace commonutil {

class IDataStorage;

class TransactionGuard {
public:
    // BeginTransaction may raise SQLiteException; nothing is then begun.
    TransactionGuard(IDataStorage* storage, bool active);
    // Swallows whatever the rollback raises.
    ~TransactionGuard();

    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    // May raise SQLiteException; the transaction is then rolled back at
    // scope exit.
    void Commit();
    // true when this guard began the transaction, so that leaving without
    // Commit undoes every change made since.
    bool OwnsTransaction() const { return active && !joined; }

private:
    IDataStorage* storage;  // not owned
    bool active;
    bool joined = false;
    bool committed = false;
};

}  // namespace commonutil
