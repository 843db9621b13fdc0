// Creates the unique index on ConfigCacheTab(KEY) when it does not exist.
// Thread rules of DDLBase.
#pragma once

#include <string>

#include "cacheDB/DDLBase.h"

namespace commonutil {

class CreateConfigCacheTabUniqueIndexCommand : public DDLBase {
public:
    explicit CreateConfigCacheTabUniqueIndexCommand(const std::string& dbName) : DDLBase(dbName) {}

    void ComposeSQL(std::string& sql) override;
};

}  // namespace commonutil
