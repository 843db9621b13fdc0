/*
 * Supplies the text, key binding and row reading of a select, with matchType steering both clause
 * and binding.
 */
#include "cacheDB/QueryConfigCacheCommond.h"

#include "cacheDB/DataModel.h"
#include "cacheDB/IDataManipulation.h"
#include "log/UtilLogger.h"

namespace commonutil {

void QueryConfigCacheCommond::ComposeSQL(std::string& sql) {
    std::string where;
    if (!ComposeMatchClause(where)) {
        QEL_LOG_WARN("commonutil::QueryConfigCacheCommond::ComposeSQL") << "unknown type : " << matchType;
        // An unknown match type leaves no text from an earlier use.
        sql.clear();
        return;
    }
    sql = "SELECT AUTOID, KEY, VALUE FROM ConfigCacheTab" + where + ";";
}

void QueryConfigCacheCommond::Bind(IDataManipulation* stmt, const ConfigCache& condition) {
    if (!BindMatch(stmt, condition.key)) {
        QEL_LOG_WARN("commonutil::QueryConfigCacheCommond::Bind") << "unknown type : " << matchType;
    }
}

void QueryConfigCacheCommond::ReadRow(IDataManipulation* stmt, ConfigCache& row) {
    // Column 0 is AUTOID; the select list's order must stay in step with this reader.
    ReadConfigCacheColumns(stmt, row, 0);
}

}  // namespace commonutil
