// Masking of values in log statements: accounts, names, keys, addresses and
// identifiers become partly starred text of the same length; passwords and
// tokens are logged by length only. None of these functions logs, locks or
// keeps state: safe for concurrent use.
#pragma once

#include <string>

namespace commonutil {

// Mask kinds of MaskLogValue.
constexpr int kMaskIdOrName = 1;
constexpr int kMaskName = 2;
constexpr int kMaskIpAddress = 3;

// kind 1 MaskIdOrName, 2 MaskName, 3 MaskIpAddress, anything else MaskByLength.
std::string MaskLogValue(const std::string& value, int kind);
// Stars by length in bytes: 1 to 3 bytes all stars, longer values keep a few
// bytes at both ends.
std::string MaskByLength(const std::string& value);
// A 32-byte value without "@" (an identifier) stays as it is; anything else
// is MaskName.
std::string MaskIdOrName(const std::string& value);
// Stars three UTF-16 units around the first "@", or three (five from 12
// units on) around the middle. Counts and keeps the length in UTF-16 units;
// a range that would cut a surrogate pair stars both of its units.
std::string MaskName(const std::string& value);
std::string MaskIpAddress(const std::string& value);

}  // namespace commonutil
