// URL texts as the log may show them.
#pragma once

#include <string>

namespace commonutil {

// `url` without the user information of its authority: "user:password@" is
// left out ("http://u:p@host/x" gives "http://host/x"). The authority starts
// after "scheme://" (or a leading "//", else at the start of the text) and
// ends at the first "/", "?" or "#"; its last "@" ends the user information.
// A password may hold an unencoded "/", "?" or "#", as users type it: when
// the authority so found holds a ":", the last "@" of the whole text ends
// the user information ("http://u:pa/ss@host/" gives "http://host/"; so does
// "http://host:80/a@host/", a rare path that loses more than it must).
// Any other text comes back unchanged.
std::string UrlWithoutUserInfo(const std::string& url);

}  // namespace commonutil
