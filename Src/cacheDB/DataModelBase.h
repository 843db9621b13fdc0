// Base of the config cache commands: the database a command works on and
// the match type that selects its rows (0 all rows, 1 the row of a key).
// A command is short-lived and used only by the thread that created it;
// it takes no lock.
#pragma once

#include <string>

namespace commonutil {

class IDataManipulation;
class IDataStorage;

class DataModelBase {
public:
    // Looks the database up once; a name that is not registered leaves
    // the command without a database, and its executions do nothing.
    DataModelBase(const std::string& dbName, int matchType);
    // Deletes nothing: the database belongs to the registry.
    virtual ~DataModelBase() = default;

    DataModelBase(const DataModelBase&) = delete;
    DataModelBase& operator=(const DataModelBase&) = delete;

    virtual void SetMatchType(int type);
    // Writes the command's statement text; an empty text means that there
    // is nothing to run.
    virtual void ComposeSQL(std::string& sql) = 0;

protected:
    // The row selection of the match type: "" for all rows, " WHERE KEY = ?"
    // for the row of a key; false for any other type.
    bool ComposeMatchClause(std::string& clause) const;
    // Binds the key of a match type 1 statement; false for an unknown type.
    bool BindMatch(IDataManipulation* stmt, const std::string& key) const;

    IDataStorage* storage;  // not owned
    int matchType;
};

}  // namespace commonutil
