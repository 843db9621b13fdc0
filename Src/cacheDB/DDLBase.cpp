/*
 * Runs the schema text that a subclass composes on the database its constructor looked up, and
 * turns a missing text, a missing database or a failed statement into false.
 */
#include "cacheDB/DDLBase.h"

#include <exception>

#include "cacheDB/DataModel.h"
#include "cacheDB/IDataStorage.h"
#include "cacheDB/SQLiteException.h"
#include "log/UtilLogger.h"

namespace commonutil {

bool DDLBase::Execute() {
    std::string sql;
    ComposeSQL(sql);
    if (sql.empty()) {
        QEL_LOG_INFO("commonutil::DDLBase::Execute") << "sql.empty()";
        return false;
    }
    try {
        // The name was not registered when this command was constructed.
        if (storage == nullptr) {
            return false;
        }
        storage->Exec(sql);
        return true;
    } catch (const SQLiteException&) {
        // The connection has logged it.
    } catch (const std::exception& e) {
        LogStdException(e);
    } catch (...) {
        LogUnknownException();
    }
    return false;
}

}  // namespace commonutil
