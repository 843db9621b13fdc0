// Creates ConfigCacheTab when it does not exist. Thread rules of DDLBase.
#pragma once

#include <string>

#include "cacheDB/DDLBase.h"

namespace commonutil {

class CreateConfigCacheTabCommand : public DDLBase {
public:
    explicit CreateConfigCacheTabCommand(const std::string& dbName) : DDLBase(dbName) {}

    void ComposeSQL(std::string& sql) override;
};

}  // namespace commonutil
