// Adds or replaces ConfigCacheTab rows: INSERT OR REPLACE, so a record
// replaces the row of its key and the row of its autoId. Thread rules of
// DMLBase.
#pragma once

#include <list>
#include <string>

#include "cacheDB/ConfigCache.h"
#include "cacheDB/DMLInsertBase.h"

namespace commonutil {

class AddConfigCacheCommand : public DMLInsertBase<ConfigCache, std::list<ConfigCache>> {
public:
    explicit AddConfigCacheCommand(const std::string& dbName) : DMLInsertBase(dbName) {}

    using DMLInsertBase::ComposeSQL;
    void ComposeSQL(std::string& sql) override;
    void Bind(IDataManipulation* stmt, const ConfigCache& record) override;
};

}  // namespace commonutil
