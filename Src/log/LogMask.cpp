/*
 * Replaces part of a value with stars for logging. A kind number selects the rule: one takes a
 * range from a table of byte lengths, the other converts to UTF-16 and centres the range on an @
 * or on the middle. Both pass inclusive indexes to one template that works on byte and UTF-16
 * strings alike.
 */
#include "log/LogMask.h"

#include <cstddef>

#include "log/Utf16Text.h"

namespace commonutil {

namespace {

// Stars positions first..last (inclusive) of a copy of value.
template <typename String>
String StarRange(String value, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last && i < value.size(); ++i) {
        value[i] = '*';
    }
    return value;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string MaskLogValue(const std::string& value, int kind) {
    switch (kind) {
        case kMaskIdOrName:
            return MaskIdOrName(value);
        case kMaskName:
            return MaskName(value);
        case kMaskIpAddress:
            return MaskIpAddress(value);
        default:
            return MaskByLength(value);
    }
}

std::string MaskByLength(const std::string& value) {
    const std::size_t len = value.size();
    switch (len) {
        case 0:
            return value;
        case 1:
        case 2:
        case 3:
            return std::string(len, '*');
        case 4:
            return StarRange(value, 2, 2);
        case 5:
            return StarRange(value, 3, 3);
        case 6:
            return StarRange(value, 1, 3);
        case 7:
            return StarRange(value, 2, 4);
        case 8:
            return StarRange(value, 2, 5);
        case 9:
            return StarRange(value, 3, 6);
        case 10:
            return StarRange(value, 4, 7);
        // From 11 bytes on, the first three and the last two stay: at 11 the range is 3 to 8.
        default:
            return StarRange(value, 3, len - 3);
    }
}

std::string MaskIdOrName(const std::string& value) {
    if (value.size() == 32 && value.find('@') == std::string::npos) {
        return value;
    }
    return MaskName(value);
}

std::string MaskName(const std::string& value) {
    std::u16string units = Utf8ToUtf16(value);
    const std::size_t len = units.size();
    if (len == 0) {
        return std::string();
    }
    if (len <= 3) {
        return std::string(len, '*');
    }
    std::size_t first;
    std::size_t last;
    const std::size_t at = units.find(u'@');
    // An @ at either end lacks a neighbour on one side and falls to the middle rule. Otherwise
    // "user@host" has its @ at 4, stars 3 to 5 and gives "use***ost".
    if (at != std::u16string::npos && at > 0 && at < len - 1) {
        first = at - 1;
        last = at + 1;
    } else {
        // With at least 4 units the range stays inside the text: 4 gives 1 to 3, 12 gives 4 to 8.
        const std::size_t mid = len / 2;
        const std::size_t half = len <= 11 ? 1 : 2;
        first = mid - half;
        last = mid + half;
    }
    // A range that cuts a surrogate pair takes the whole pair, so that no
    // lone half is left to turn into U+FFFD and the length in units stays.
    if (first > 0 && IsLowSurrogate(units[first]) && IsHighSurrogate(units[first - 1])) {
        --first;
    }
    if (last + 1 < len && IsHighSurrogate(units[last]) && IsLowSurrogate(units[last + 1])) {
        ++last;
    }
    // A star takes one byte in UTF-8, so the result can have fewer bytes than value although the
    // unit count is kept.
    return Utf16ToUtf8(StarRange(std::move(units), first, last));
}

std::string MaskIpAddress(const std::string& value) { return MaskByLength(value); }

}  // namespace commonutil
