// The "host:port" text of a system proxy setting. Stateless; safe for
// concurrent use.
#pragma once

#include <string>

namespace commonutil {

// Splits at the last ":"; port 0 when there is none, no digits follow or the
// number does not fit an int.
void SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace commonutil
