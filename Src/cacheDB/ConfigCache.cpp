/*
 * Copies the three fields of a QelConfigCache record into a cache row.
 */
#include "cacheDB/ConfigCache.h"

#include "QelUtilRecords.h"

namespace commonutil {

ConfigCache::ConfigCache(const QelConfigCache& record)
    : autoId(record.autoId), key(record.key), value(record.value) {}

}  // namespace commonutil
