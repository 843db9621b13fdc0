// Styled JSON text with one string member set; nothing in the library calls
// it at present. Stateless; safe for concurrent use.
#pragma once

#include <string>

namespace commonutil {

// Parses `text` strictly; when it is a JSON object, sets member `key` to the
// string `value`. Returns the styled text of what was parsed.
std::string SetJsonStringMember(const std::string& text, const std::string& key, const std::string& value);

}  // namespace commonutil
