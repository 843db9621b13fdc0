// One row of ConfigCacheTab: {AUTOID, KEY, VALUE}. A plain value; any
// thread may use its own copies.
#pragma once

#include <string>

namespace commonutil {

class QelConfigCache;

class ConfigCache {
public:
    ConfigCache() = default;
    explicit ConfigCache(const QelConfigCache& record);

    int autoId = 0;  // below 1: the database assigns the row number
    std::string key;
    std::string value;
};

}  // namespace commonutil
