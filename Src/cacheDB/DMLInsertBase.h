// A write command that can also insert a single record outside any
// transaction and keep the new row's id. Same thread rules as DMLBase.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "cacheDB/DMLBase.h"

namespace commonutil {

template <typename Record, typename List>
class DMLInsertBase : public DMLBase<Record, List> {
public:
    explicit DMLInsertBase(const std::string& dbName) : DMLBase<Record, List>(dbName) {}

    // Inserts `record` with the record-less text; on exactly one changed
    // row, keeps the connection's last insert row id.
    virtual void ExecuteSingle(const Record& record);

    // -1 until an ExecuteSingle changed exactly one row.
    long long LastInsertRowId() const { return lastInsertRowId; }

protected:
    long long lastInsertRowId = -1;
};

template <typename Record, typename List>
void DMLInsertBase<Record, List>::ExecuteSingle(const Record& record) {
    this->count = 0;
    this->failed = false;
    std::string sql;
    this->ComposeSQL(sql);
    IDataStorage* const db = this->storage;
    if (sql.empty() || db == nullptr) {
        return;
    }
    try {
        std::unique_ptr<IDataManipulation> stmt(db->CreateDataManipulation(sql));
        if (stmt == nullptr) {
            this->failed = true;
            return;
        }
        this->Bind(stmt.get(), record);
        if (stmt->Exec(true) == 1) {
            this->count = 1;
            lastInsertRowId = db->LastInsertRowId();
        }
        return;
    } catch (const SQLiteException&) {
        // The statement or the connection has logged it.
    } catch (const std::exception& e) {
        LogStdException(e);
    } catch (...) {
        LogUnknownException();
    }
    this->failed = true;
}

}  // namespace commonutil
