// The one exception the database access layer raises, always by value: an
// SQLite result code with SQLite's error text, or the code's name when that
// text is empty. A value type: shares nothing.
#pragma once

#include <string>

#include "cacheDB/KDTDataException.h"

namespace commonutil {

class SQLiteException : public KDTDataException {
public:
    SQLiteException(int code, const std::string& message);
    SQLiteException(const SQLiteException& other) = default;
    SQLiteException& operator=(const SQLiteException& other) = default;
    ~SQLiteException() override;

    std::string GetClassName() const override;
};

// The name of an SQLite result code ("SQLITE_CORRUPT" for 11), or the empty
// text for a code the table does not list (0, 27, 28, most extended codes).
const char* SQLiteResultCodeName(int code);

}  // namespace commonutil
