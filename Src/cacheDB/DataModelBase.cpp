/*
 * Ties a command to its database and turns its match type into a WHERE clause and the binding that
 * goes with it.
 */
#include "cacheDB/DataModelBase.h"

#include "cacheDB/DataStorageMgr.h"
#include "cacheDB/IDataManipulation.h"

namespace commonutil {

DataModelBase::DataModelBase(const std::string& dbName, int matchType)
    : storage(DataStorageMgr::getInst()->GetDataStorage(dbName)), matchType(matchType) {}

void DataModelBase::SetMatchType(int type) { matchType = type; }

bool DataModelBase::ComposeMatchClause(std::string& clause) const {
    if (matchType == 0) {
        clause.clear();
        return true;
    }
    if (matchType == 1) {
        clause = " WHERE KEY = ?";
        return true;
    }
    // The clause keeps its old content here, so the caller must check the result.
    return false;
}

// The key is parameter 1; type 0 has no placeholder, so nothing is bound and the result is still
// true.
bool DataModelBase::BindMatch(IDataManipulation* stmt, const std::string& key) const {
    if (matchType == 1) {
        stmt->Bind(1, key);
    }
    return matchType == 0 || matchType == 1;
}

}  // namespace commonutil
