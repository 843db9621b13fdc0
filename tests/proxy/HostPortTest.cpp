// The host and port of a "host:port" proxy setting.
#include "proxy/HostPort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace commonutil {
namespace {

TEST(HostPortTest, SplitHostPortSplitsAtLastColon) {
    struct Case {
        std::string text;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"[::1]:8080", "[::1]", 8080},
        {"proxy.example.com:3128", "proxy.example.com", 3128},
        {"host", "host", 0},
        {"h:", "h", 0},
        {"h:abc", "h", 0},
        {"h:80abc", "h", 80},
        {":443", "", 443},
        {"h:2147483647", "h", 2147483647},
        // Too large for an int: no port rather than an overflowed number.
        {"h:2147483648", "h", 0},
        {"h:123456789012345678901234567890", "h", 0},
        // Only 24 characters after the colon are read.
        {"h:000000000000000000000080999", "h", 80},
    };
    for (const Case& c : cases) {
        std::string host = "stale";
        int port = -7;
        SplitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace commonutil
