/*
 * Composes the unique index on KEY, without which adding a key again would store a second row.
 */
#include "cacheDB/CreateConfigCacheTabUniqueIndexCommand.h"

namespace commonutil {

void CreateConfigCacheTabUniqueIndexCommand::ComposeSQL(std::string& sql) {
    sql = "CREATE UNIQUE INDEX IF NOT EXISTS CONFIGCACHE_UNIQUE_INDEX ON ConfigCacheTab(KEY);";
}

}  // namespace commonutil
