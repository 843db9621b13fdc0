// Base of the config cache database's exceptions: an SQLite result code and
// an error text. Catchers read `code` and `message` directly; what() is
// std::exception's own and does not carry the text. A value type: shares
// nothing, safe to copy across threads.
#pragma once

#include <exception>
#include <string>

namespace commonutil {

class KDTDataException : public std::exception {
public:
    KDTDataException(int code, std::string message);
    KDTDataException(const KDTDataException& other) = default;
    KDTDataException& operator=(const KDTDataException& other) = default;
    ~KDTDataException() override;

    virtual std::string GetClassName() const;
    virtual std::string GetErrMsg() const;

    int code;
    std::string message;
};

}  // namespace commonutil
