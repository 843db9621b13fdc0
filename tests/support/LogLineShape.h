// Shape checks for the lines of the front end's log files, shared by the
// front-end suites. Hand-written rather than std::regex: the library's regex
// overflows the stack on lines of thousands of characters and warns under
// the sanitizer builds.
#pragma once

#include <cstddef>
#include <string>

namespace qeltest {

// True when `text` from `pos` on starts with `shape`, where "#" stands for
// any decimal digit; advances pos past it.
inline bool EatShape(const std::string& text, std::size_t& pos, const char* shape) {
    std::size_t i = pos;
    for (; *shape != '\0'; ++shape, ++i) {
        if (i >= text.size()) {
            return false;
        }
        const char c = text[i];
        if (*shape == '#' ? (c < '0' || c > '9') : c != *shape) {
            return false;
        }
    }
    pos = i;
    return true;
}

// True when the whole of `text` has the shape ("#" for any digit).
inline bool MatchesShape(const std::string& text, const char* shape) {
    std::size_t pos = 0;
    return EatShape(text, pos, shape) && pos == text.size();
}

// Reads a run of decimal digits.
inline bool EatNumber(const std::string& text, std::size_t& pos, std::string* digits = nullptr) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ++pos;
    }
    if (digits != nullptr) {
        *digits = text.substr(start, pos - start);
    }
    return pos > start;
}

// "Jotter(v3.0) Begin Time:2020-06-06 14:27:33.123", the first line of every
// log file.
inline bool IsJotterHeader(const std::string& line) {
    return MatchesShape(line, "Jotter(v3.0) Begin Time:####-##-## ##:##:##.###");
}

// Length of the stamp "2020-06-06 14:27:33.123[T: 4312]" at the start of
// line ("%5d" for the thread id), 0 when there is none. The thread id's
// digits go to *tid.
inline std::size_t StampLength(const std::string& line, std::string* tid = nullptr) {
    std::size_t pos = 0;
    if (!EatShape(line, pos, "####-##-## ##:##:##.###[T:")) {
        return 0;
    }
    const std::size_t fieldStart = pos;
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    std::string digits;
    if (!EatNumber(line, pos, &digits) || pos >= line.size() || line[pos] != ']') {
        return 0;
    }
    const std::size_t width = pos - fieldStart;
    if (width != (digits.size() < 5 ? 5 : digits.size())) {
        return 0;
    }
    if (tid != nullptr) {
        *tid = digits;
    }
    return pos + 1;
}

}  // namespace qeltest
