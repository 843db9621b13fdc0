#include "cacheDB/CreateConfigCacheTabCommand.h"

namespace commonutil {

// This text is the stored schema of "sdkcache.db". AUTOINCREMENT keeps a
// high-water mark in sqlite_sequence, so a row number is never reused.
void CreateConfigCacheTabCommand::ComposeSQL(std::string& sql) {
    sql =
        "CREATE TABLE IF NOT EXISTS ConfigCacheTab( AUTOID  INTEGER PRIMARY KEY AUTOINCREMENT, "
        "KEY    VARCHAR(256) NOT NULL, VALUE  VARCHAR(512));";
}

}  // namespace commonutil
