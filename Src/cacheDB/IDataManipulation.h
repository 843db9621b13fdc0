// A prepared statement of the config cache database. Parameter indexes
// count from 1, column numbers from 0. Failures raise SQLiteException. A
// statement is used by the one thread that owns its connection.
#pragma once

#include <string>

namespace commonutil {

class IDataManipulation {
public:
    virtual ~IDataManipulation() = default;

    virtual void Bind(int index, const std::string& text) = 0;
    virtual void Bind(int index, long long value) = 0;
    virtual void Bind(int index, double value) = 0;
    virtual void Bind(int index, int value) = 0;
    // Executes a statement that yields no row; returns the rows changed by
    // the connection's last insert, update or delete, -1 when the connection
    // cannot be found.
    virtual int Exec(bool reset) = 0;
    virtual void Reset() = 0;
    // true when a row is ready to read.
    virtual bool NextRow() = 0;
    // Leaves `out` unchanged for an SQL NULL.
    virtual void GetText(int column, std::string& out) = 0;
    virtual void GetInt64(int column, long long& out) = 0;
    virtual void GetInt(int column, int& out) = 0;
    // Binds SQL NULL: a statement reused for a list of records must clear a
    // value that an earlier record bound.
    virtual void BindNull(int index) = 0;
};

}  // namespace commonutil
