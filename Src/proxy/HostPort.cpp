#include "proxy/HostPort.h"

#include <climits>
#include <cstddef>

namespace commonutil {

namespace {

// atoi of text, except that a value that does not fit an int gives 0 (no
// port) rather than an undefined result.
int ParsePort(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return 0;
        }
    }
    if (negative) {
        value = -value;
    }
    return value > INT_MAX ? 0 : static_cast<int>(value);
}

}  // namespace

void SplitHostPort(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = 0;
        return;
    }
    host = text.substr(0, colon);
    port = ParsePort(text.substr(colon + 1, 24));
}

}  // namespace commonutil
