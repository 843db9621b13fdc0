// The URL text that log lines show: without the user information.
#include "proxy/UrlText.h"

#include <gtest/gtest.h>

namespace commonutil {
namespace {

TEST(UrlTextTest, TheUserInformationIsLeftOut) {
    struct Case {
        const char* url;
        const char* shown;
    } const cases[] = {
        {"http://user:secret@host/", "http://host/"},
        {"https://user@host:8443/path?q=1", "https://host:8443/path?q=1"},
        {"http://us%40er:p@ss@10.0.0.1", "http://10.0.0.1"},  // the last "@" ends it
        {"http://:pw@[::1]:80/x", "http://[::1]:80/x"},
        {"user:secret@host/detect", "host/detect"},  // no scheme
        {"//user:secret@host/", "//host/"},
        {"http://host/", "http://host/"},
        {"http://host/path@x", "http://host/path@x"},  // an "@" after the authority
        {"http://host?to=a@b", "http://host?to=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        // A password with an unencoded "/", "?" or "#", as typed.
        {"http://user:pa/ss@host/", "http://host/"},
        {"http://user:pa#s?s@host:8080/x", "http://host:8080/x"},
        {"http://user:p@ss/w@host/x", "http://host/x"},
        {"user:pa/ss@host", "host"},
        {"http://host:8080/path@x", "http://x"},  // taken for one too
        {"", ""},
        {"@", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlWithoutUserInfo(c.url), c.shown) << c.url;
    }
}

}  // namespace
}  // namespace commonutil
