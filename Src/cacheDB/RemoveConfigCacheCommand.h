// Deletes ConfigCacheTab rows: all of them (match type 0) or the row of the
// record's key (match type 1). A failed delete counts -1, so a caller can
// tell it from zero rows deleted. Thread rules of DMLBase.
#pragma once

#include <list>
#include <string>

#include "cacheDB/ConfigCache.h"
#include "cacheDB/DMLBase.h"

namespace commonutil {

class RemoveConfigCacheCommand : public DMLBase<ConfigCache, std::list<ConfigCache>> {
public:
    explicit RemoveConfigCacheCommand(const std::string& dbName) : DMLBase(dbName) {}

    void Execute(const std::list<ConfigCache>& records) override;
    // Composes nothing: the text is composed from a record, so an empty
    // list deletes nothing.
    void ComposeSQL(std::string& sql) override;
    void ComposeSQL(const ConfigCache& record, std::string& sql) override;
    void Bind(IDataManipulation* stmt, const ConfigCache& record) override;
};

}  // namespace commonutil
