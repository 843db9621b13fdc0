/*
 * Supplies the text and key binding of a delete and turns a failed run into a count of -1.
 */
#include "cacheDB/RemoveConfigCacheCommand.h"

#include "cacheDB/IDataManipulation.h"
#include "log/UtilLogger.h"

namespace commonutil {

void RemoveConfigCacheCommand::Execute(const std::list<ConfigCache>& records) {
    DMLBase::Execute(records);
    if (Failed()) {
        // Replaces whatever count the base run left.
        count = -1;
    }
}

void RemoveConfigCacheCommand::ComposeSQL(std::string& sql) { (void)sql; }

// The text depends on matchType alone; the record's key enters through Bind, so records differ
// only in the bound value.
void RemoveConfigCacheCommand::ComposeSQL(const ConfigCache& record, std::string& sql) {
    (void)record;
    std::string where;
    if (!ComposeMatchClause(where)) {
        QEL_LOG_WARN("commonutil::RemoveConfigCacheCommand::ComposeSQL") << "unknown type : " << matchType;
        sql.clear();
        return;
    }
    sql = "DELETE FROM ConfigCacheTab" + where + ";";
}

void RemoveConfigCacheCommand::Bind(IDataManipulation* stmt, const ConfigCache& record) {
    if (!BindMatch(stmt, record.key)) {
        QEL_LOG_WARN("commonutil::RemoveConfigCacheCommand::Bind") << "unknown type : " << matchType;
    }
}

}  // namespace commonutil
