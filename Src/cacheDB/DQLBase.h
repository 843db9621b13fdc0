// A query that appends the rows it reads to a list. No exception leaves an
// execution; the rows read before a failure stay, and Failed tells it. Used by one thread within
// one call; no lock.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "cacheDB/DataModel.h"
#include "cacheDB/DataModelBase.h"
#include "cacheDB/IDataManipulation.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/SQLiteException.h"

namespace commonutil {

// ConditionList is part of the family's shape; no query takes a list of
// conditions.
template <typename Row, typename Condition, typename RowList, typename ConditionList>
class DQLBase : public DataModelBase {
public:
    explicit DQLBase(const std::string& dbName) : DataModelBase(dbName, 0) {}

    using DataModelBase::ComposeSQL;

    // Appends to `rows` without clearing it.
    virtual void Execute(const Condition& condition, RowList& rows);
    virtual void ComposeSQL(const Condition& condition, std::string& sql) {
        (void)condition;
        ComposeSQL(sql);
    }
    virtual void Bind(IDataManipulation* stmt, const Condition& condition) = 0;
    virtual void ReadRow(IDataManipulation* stmt, Row& row) = 0;

    void ExecuteWithMatchType(int type, const Condition& condition, RowList& rows) {
        SetMatchType(type);
        Execute(condition, rows);
    }
    // true when a row was found; it is then assigned to *out (when out is
    // not null). Without a row *out stays as it was.
    bool QueryFirst(int type, const Condition& condition, Row* out) {
        RowList rows;
        ExecuteWithMatchType(type, condition, rows);
        if (rows.empty()) {
            return false;
        }
        if (out != nullptr) {
            *out = std::move(rows.front());
        }
        return true;
    }

    // Rows read by the last execution.
    int Count() const { return count; }
    // true when the last execution prepared or ran its statement and that
    // failed, also after some rows were read.
    bool Failed() const { return failed; }

protected:
    int count = 0;
    bool failed = false;
};

template <typename Row, typename Condition, typename RowList, typename ConditionList>
void DQLBase<Row, Condition, RowList, ConditionList>::Execute(const Condition& condition, RowList& rows) {
    count = 0;
    failed = false;
    std::string sql;
    ComposeSQL(condition, sql);
    if (sql.empty() || storage == nullptr) {
        return;
    }
    // Cleared once the statement has run to its end.
    failed = true;
    try {
        std::unique_ptr<IDataManipulation> stmt(storage->CreateDataManipulation(sql));
        if (stmt == nullptr) {
            return;
        }
        Bind(stmt.get(), condition);
        while (stmt->NextRow()) {
            Row row;
            ReadRow(stmt.get(), row);
            rows.push_back(std::move(row));
            ++count;
        }
        failed = false;
    } catch (const SQLiteException&) {
        // The statement or the connection has logged it.
    } catch (const std::exception& e) {
        LogStdException(e);
    } catch (...) {
        LogUnknownException();
    }
}

}  // namespace commonutil
