/*
 * Keeps the code and text given at construction; GetClassName and GetErrMsg are virtual, so a
 * subclass can answer differently.
 */
#include "cacheDB/KDTDataException.h"

#include <utility>

namespace commonutil {

KDTDataException::KDTDataException(int code, std::string message) : code(code), message(std::move(message)) {}

KDTDataException::~KDTDataException() = default;

std::string KDTDataException::GetClassName() const { return "KDTDataException"; }

std::string KDTDataException::GetErrMsg() const { return message; }

}  // namespace commonutil
