#include "cacheDB/DataModel.h"

#include "cacheDB/AddConfigCacheCommand.h"
#include "cacheDB/CreateConfigCacheTabCommand.h"
#include "cacheDB/CreateConfigCacheTabUniqueIndexCommand.h"
#include "cacheDB/IDataManipulation.h"
#include "cacheDB/QueryConfigCacheCommond.h"
#include "cacheDB/RemoveConfigCacheCommand.h"
#include "log/UtilLogger.h"

namespace commonutil {

namespace {

// These values must agree with the match types that DataModelBase turns into a WHERE clause.
constexpr int kMatchAll = 0;
constexpr int kMatchKey = 1;

// INSERT OR IGNORE: the unique index on KEY keeps a row that is there.
class AddAbsentConfigCacheCommand : public AddConfigCacheCommand {
public:
    using AddConfigCacheCommand::AddConfigCacheCommand;
    using AddConfigCacheCommand::ComposeSQL;
    // Only the text differs from the base class. Bind is inherited, so the placeholders must stay
    // in the order AUTOID, KEY, VALUE.
    void ComposeSQL(std::string& sql) override {
        sql = "INSERT OR IGNORE INTO ConfigCacheTab( AUTOID, KEY, VALUE) VALUES ( ?, ?, ? );";
    }
};

// Only the key is set; autoId stays 0 and value stays empty.
ConfigCache KeyCondition(const std::string& key) {
    ConfigCache condition;
    condition.key = key;
    return condition;
}

}  // namespace

DataModel* DataModel::getInst() {
    static DataModel* const instance = new DataModel;
    return instance;
}

bool DataModel::CreateSDKCacheTables() {
    CreateConfigCacheTabCommand command(kCacheDbName);
    const bool ok = command.Execute();
    QEL_LOG_INFO("commonutil::DataModel::CreateSDKCacheTables") << "ConfigCacheTable created.";
    return ok;
}

// IF NOT EXISTS covers an existing index, not a missing table: without ConfigCacheTab the
// statement fails and this gives false. It also fails while the table holds two rows with the same
// key.
bool DataModel::CreateSDKCacheTableIndexs() {
    CreateConfigCacheTabUniqueIndexCommand command(kCacheDbName);
    const bool ok = command.Execute();
    QEL_LOG_INFO("commonutil::DataModel::CreateSDKCacheTableIndexs") << "ConfigCacheTableUniqueIndex created.";
    return ok;
}

// The record travels as a list of one, so DMLBase opens no transaction for it. The insert text
// does not depend on the match type.
int DataModel::AddConfigCache(const ConfigCache& record) {
    AddConfigCacheCommand command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchAll, record);
    return command.Count();
}

int DataModel::AddConfigCacheIfAbsent(const ConfigCache& record) {
    AddAbsentConfigCacheCommand command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchAll, record);
    // A count of 0 alone cannot tell a key that was already there from a failed insert, so Failed
    // is asked first.
    return command.Failed() ? -1 : command.Count();
}

// If the third of three records fails inside the command's own transaction, the two rows counted
// so far are rolled back and the result is 0, not 2. An empty list executes nothing and also gives
// 0.
int DataModel::AddConfigCacheList(const std::list<ConfigCache>& records) {
    AddConfigCacheCommand command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchAll, records);
    return command.Count();
}

int DataModel::RemoveAllConfigCache() {
    RemoveConfigCacheCommand command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchAll, ConfigCache());
    return command.Count();
}

int DataModel::RemoveConfigCacheByKey(const std::string& key) {
    RemoveConfigCacheCommand command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchKey, KeyCondition(key));
    return command.Count();
}

int DataModel::QueryAllConfigCache(std::list<ConfigCache>& rows) {
    QueryConfigCacheCommond command(kCacheDbName);
    command.ExecuteWithMatchType(kMatchAll, ConfigCache(), rows);
    return command.Failed() ? -1 : command.Count();
}

int DataModel::QueryConfigCacheByKey(const std::string& key, ConfigCache* row) {
    QueryConfigCacheCommond command(kCacheDbName);
    command.QueryFirst(kMatchKey, KeyCondition(key), row);
    return command.Failed() ? -1 : command.Count();
}

void LogStdException(const std::exception& e) {
    const char* const text = e.what();
    if (text == nullptr || *text == '\0') {
        QEL_LOG_ERROR("commonutil::LogStdException") << "unknown std exception : ";
    } else {
        QEL_LOG_ERROR("commonutil::LogStdException") << "std exception : " << text;
    }
}

void LogUnknownException() { QEL_LOG_ERROR("commonutil::LogUnknownException") << "unknown exception !"; }

// With firstColumn 0 the fields come from columns 0, 1 and 2, and the returned 3 is the offset to
// the next column. The SELECT must list them in this order.
int ReadConfigCacheColumns(IDataManipulation* stmt, ConfigCache& row, int firstColumn) {
    stmt->GetInt(firstColumn, row.autoId);
    stmt->GetText(firstColumn + 1, row.key);
    stmt->GetText(firstColumn + 2, row.value);
    return 3;
}

}  // namespace commonutil
