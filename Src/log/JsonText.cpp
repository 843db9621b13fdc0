/*
 * Changes parsed JSON only when its root is an object, overwriting an existing key, and writes the
 * root back either way.
 */
#include "log/JsonText.h"

#include <json/json.h>

namespace commonutil {

std::string SetJsonStringMember(const std::string& text, const std::string& key, const std::string& value) {
    Json::Reader reader(Json::Features::strictMode());
    Json::Value root;
    if (reader.parse(text, root, true) && root.isObject()) {
        root[key] = value;
    }
    Json::StyledWriter writer;
    return writer.write(root);
}

}  // namespace commonutil
