// A schema statement without parameters (CREATE TABLE, CREATE INDEX), run
// on the calling thread's connection. Same thread rules as DataModelBase.
#pragma once

#include <string>

#include "cacheDB/DataModelBase.h"

namespace commonutil {

class DDLBase : public DataModelBase {
public:
    explicit DDLBase(const std::string& dbName) : DataModelBase(dbName, 0) {}

    // Runs the composed statement. false when there was nothing to run, no
    // database, or the statement failed; no exception leaves.
    bool Execute();
};

}  // namespace commonutil
