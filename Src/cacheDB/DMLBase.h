// A write over a list of records: one statement, prepared once, bound and
// executed for every record, inside one exclusive transaction when the list
// holds more than one record. No exception leaves an execution; a failure
// shows as a smaller count. Used by one thread within one call; no lock.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "cacheDB/DataModel.h"
#include "cacheDB/DataModelBase.h"
#include "cacheDB/IDataManipulation.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/SQLiteException.h"
#include "cacheDB/TransactionGuard.h"

namespace commonutil {

template <typename Record, typename List>
class DMLBase : public DataModelBase {
public:
    explicit DMLBase(const std::string& dbName) : DataModelBase(dbName, 0) {}

    using DataModelBase::ComposeSQL;

    virtual void Execute(const List& records);
    // The text for a list whose first record is `record`.
    virtual void ComposeSQL(const Record& record, std::string& sql) {
        (void)record;
        ComposeSQL(sql);
    }
    virtual void Bind(IDataManipulation* stmt, const Record& record) = 0;

    void ExecuteWithMatchType(int type, const List& records) {
        SetMatchType(type);
        Execute(records);
    }
    void ExecuteWithMatchType(int type, const Record& record) {
        List records;
        records.push_back(record);
        ExecuteWithMatchType(type, records);
    }

    // Rows changed by the last execution.
    int Count() const { return count; }
    // true when the last execution prepared or ran its statement and that
    // failed (as opposed to having nothing to run).
    bool Failed() const { return failed; }

protected:
    int count = 0;
    bool failed = false;
};

template <typename Record, typename List>
void DMLBase<Record, List>::Execute(const List& records) {
    count = 0;
    failed = false;
    std::string sql;
    if (!records.empty()) {
        ComposeSQL(records.front(), sql);
    } else {
        ComposeSQL(sql);
    }
    if (sql.empty() || storage == nullptr) {
        return;
    }
    bool ownsTransaction = false;
    bool done = false;
    try {
        // Declared before the guard: the transaction ends before the
        // statement is finalised, also when an exception leaves.
        std::unique_ptr<IDataManipulation> stmt(storage->CreateDataManipulation(sql));
        if (stmt == nullptr) {
            failed = true;
            return;
        }
        TransactionGuard guard(storage, records.size() > 1);
        ownsTransaction = guard.OwnsTransaction();
        for (const Record& record : records) {
            Bind(stmt.get(), record);
            count += stmt->Exec(true);
        }
        guard.Commit();
        done = true;
    } catch (const SQLiteException&) {
        // The statement or the connection has logged it.
    } catch (const std::exception& e) {
        LogStdException(e);
    } catch (...) {
        LogUnknownException();
    }
    if (!done) {
        failed = true;
        if (ownsTransaction) {
            // The guard rolled back every row of the list, so none of the
            // changes counted before the failure is in the database.
            count = 0;
        }
    }
}

}  // namespace commonutil
