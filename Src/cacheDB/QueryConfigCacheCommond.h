// Reads ConfigCacheTab rows: all of them (match type 0) or the row of the
// condition's key (match type 1), in the order SQLite delivers them.
// Thread rules of DQLBase.
#pragma once

#include <list>
#include <string>

#include "cacheDB/ConfigCache.h"
#include "cacheDB/DQLBase.h"

namespace commonutil {

class QueryConfigCacheCommond
    : public DQLBase<ConfigCache, ConfigCache, std::list<ConfigCache>, std::list<ConfigCache>> {
public:
    explicit QueryConfigCacheCommond(const std::string& dbName) : DQLBase(dbName) {}

    using DQLBase::ComposeSQL;
    void ComposeSQL(std::string& sql) override;
    void Bind(IDataManipulation* stmt, const ConfigCache& condition) override;
    void ReadRow(IDataManipulation* stmt, ConfigCache& row) override;
};

}  // namespace commonutil
