#include "proxy/UrlText.h"

#include <cctype>
#include <cstddef>

namespace commonutil {

namespace {

// Where the authority of `url` begins: after "scheme://" when the text
// starts with a scheme, after a leading "//", else at 0.
std::size_t AuthorityStart(const std::string& url) {
    const std::size_t separator = url.find("://");
    if (separator != std::string::npos && separator > 0 &&
        std::isalpha(static_cast<unsigned char>(url[0])) != 0) {
        bool scheme = true;
        for (std::size_t i = 1; i < separator && scheme; ++i) {
            const unsigned char c = static_cast<unsigned char>(url[i]);
            scheme = std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
        }
        if (scheme) {
            return separator + 3;
        }
    }
    return url.compare(0, 2, "//") == 0 ? 2 : 0;
}

}  // namespace

std::string UrlWithoutUserInfo(const std::string& url) {
    const std::size_t start = AuthorityStart(url);
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos || at < start) {
        return url;
    }
    // A password typed with an unencoded "/", "?" or "#" ends the authority
    // early ("http://user:pa/ss@host/"): once the authority holds a ":",
    // the last "@" of the whole text may end the user information, and
    // everything before it is left out.
    if (at >= end && url.find(':', start) >= end) {
        return url;
    }
    return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace commonutil
