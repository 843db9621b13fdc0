#include "cacheDB/AddConfigCacheCommand.h"

#include "cacheDB/IDataManipulation.h"

namespace commonutil {

void AddConfigCacheCommand::ComposeSQL(std::string& sql) {
    sql = "INSERT OR REPLACE INTO ConfigCacheTab( AUTOID, KEY, VALUE) VALUES ( ?, ?, ? );";
}

void AddConfigCacheCommand::Bind(IDataManipulation* stmt, const ConfigCache& record) {
    if (record.autoId >= 1) {
        stmt->Bind(1, record.autoId);
    } else {
        // NULL lets SQLite assign the row number. The statement keeps its
        // bindings across a reset, so an earlier record's autoId must be
        // cleared explicitly.
        stmt->BindNull(1);
    }
    stmt->Bind(2, record.key);
    stmt->Bind(3, record.value);
}

}  // namespace commonutil
