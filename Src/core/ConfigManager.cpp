#include "core/ConfigManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "QelUtilRecords.h"
#include "base/PathSeparator.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "win32/win32.h"

namespace commonutil {

namespace {

constexpr char kConfigFileName[] = "config.txt";

// The items of a comma-separated key list, in order. Empty items count (they
// hold a place in GetConfig's output); the empty rest after a trailing comma
// is no item.
std::vector<std::string> SplitKeyList(const std::string& keys) {
    std::vector<std::string> items;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = keys.find(',', start);
        if (comma == std::string::npos) {
            if (start < keys.size()) {
                items.push_back(keys.substr(start));
            }
            return items;
        }
        items.push_back(keys.substr(start, comma - start));
        start = comma + 1;
    }
}

// The reader splits a line at its first "=", ends it at "\n" and drops a
// "\r" before that "\n"; a setting that any of these would change is refused
// rather than written into a file that reads back differently.
bool ReadsBackAsWritten(const ConfigData& data) {
    if (data.key.find_first_of("=\n") != std::string::npos || data.value.find('\n') != std::string::npos) {
        return false;
    }
    return data.value.empty() || data.value.back() != '\r';
}

// A new config.txt gets the mode a plain create gave it under the usual
// umask; a replaced one keeps its own (a 0600 file stays 0600).
constexpr unsigned int kNewFileMode = 0644;

void LogNotRegular(const char* where) {
    QEL_LOG_ERROR(where) << kConfigFileName
                         << " is not a regular file (a link, directory, FIFO or device), left untouched";
}

// After a failed open of `path`: a link, directory, FIFO or device there is
// reported and left as it is; anything else (no file, no permission) is one
// of the file errors that go unreported.
void ReportIfNotRegular(const char* where, const std::string& path) {
    if (QMOS_GetFileKind(path.c_str()) == QMOS_FILE_OTHER) {
        LogNotRegular(where);
    }
}

}  // namespace

ConfigManager* ConfigManager::getInst() {
    static ConfigManager instance;
    return &instance;
}

int ConfigManager::InitConfig(const std::string& dir) {
    if (inited > 0) {
        QEL_LOG_WARN("commonutil::ConfigManager::InitConfig") << "has inited config!";
        return 1;
    }
    inited = 1;

    filePath = WithTrailingSeparator(dir) + kConfigFileName;

    // Opened as a regular file only: a FIFO there must not block the
    // start, and a link (dangling ones too) is not followed out of the
    // directory.
    if (FileExists(filePath)) {
        LoadConfig();
    } else if (QMOS_FILE* file = QMOS_FopenRegular(filePath.c_str(), "wb")) {
        QMOS_Fclose(file);
    } else {
        ReportIfNotRegular("commonutil::ConfigManager::InitConfig", filePath);
    }
    return 0;
}

int ConfigManager::SetConfig(const ConfigData* list, int count) {
    int result = 0;
    for (int i = 0; list != nullptr && i < count; ++i) {
        if (!ReadsBackAsWritten(list[i])) {
            QEL_LOG_ERROR("commonutil::ConfigManager::SetConfig")
                << "element " << i << " left out: its key or value holds a line break or its key an \"=\"";
            result = 1;
            continue;
        }
        configMap[list[i].key] = list[i].value;
    }
    SaveConfig();
    return result;
}

int ConfigManager::GetConfig(const std::string& keys, ConfigData* out, int maxCount) {
    if (out == nullptr) {
        return 0;
    }
    int used = 0;
    for (const std::string& item : SplitKeyList(keys)) {
        if (used >= maxCount) {
            break;
        }
        if (!item.empty()) {
            const auto found = configMap.find(item);
            out[used].key = item;
            out[used].value = found != configMap.end() ? found->second : std::string();
        }
        ++used;
    }
    return used;
}

int ConfigManager::DeleteConfig(const std::string& keys, int type) {
    if (type == 0) {
        for (const std::string& item : SplitKeyList(keys)) {
            if (!item.empty()) {
                configMap.erase(item);
            }
        }
    } else if (type == 1) {
        configMap.clear();
    } else {
        QEL_LOG_ERROR("commonutil::ConfigManager::DeleteConfig") << "DeleteConfig type is error";
        return 1;
    }
    QEL_LOG_INFO("commonutil::ConfigManager::DeleteConfig") << "DeleteConfig end";
    SaveConfig();
    return 0;
}

int ConfigManager::LoadConfig() {
    if (inited < 1) {
        return 1;
    }
    QMOS_FILE* file = QMOS_FopenRegular(filePath.c_str(), "rb");
    if (file == nullptr) {
        const std::uint32_t error = win32::GetLastError();
        if (QMOS_GetFileKind(filePath.c_str()) == QMOS_FILE_OTHER) {
            LogNotRegular("commonutil::ConfigManager::LoadConfig");
        } else if (error != ENOENT) {
            // The file is there but its settings are not known: a save now
            // would replace them with the ones in memory.
            unreadFile_ = true;
            QEL_LOG_ERROR("commonutil::ConfigManager::LoadConfig")
                << "open " << kConfigFileName << " failed, err = " << error << "; it is not rewritten until read";
        }
        return 0;
    }
    // The text's length comes from the bytes read, so a NUL byte in a value
    // is kept.
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = QMOS_Fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    const bool failed = QMOS_Ferror(file) != 0;
    const std::uint32_t error = win32::GetLastError();
    QMOS_Fclose(file);
    if (failed) {
        // Part of the file is not known: nothing of it is taken, and no
        // save may replace the whole file with what was read so far.
        unreadFile_ = true;
        QEL_LOG_ERROR("commonutil::ConfigManager::LoadConfig")
            << "read " << kConfigFileName << " failed, err = " << error
            << "; nothing of it is loaded and it is not rewritten until read whole";
        return 0;
    }
    unreadFile_ = false;
    // A "\r" at the very end, with no "\n" after it, belongs to the value.
    for (std::string::size_type start = 0; start < text.size();) {
        const std::string::size_type end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (end < text.size() && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string::size_type equals = line.find('=');
        if (equals != std::string::npos) {
            configMap.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
        start = end + 1;
    }
    return 0;
}

int ConfigManager::SaveConfig() {
    // Before InitConfig there is no file; the settings live in memory only.
    if (filePath.empty()) {
        return 0;
    }
    if (unreadFile_) {
        QEL_LOG_ERROR("commonutil::ConfigManager::SaveConfig")
            << kConfigFileName << " was not read whole, not rewritten: its settings would be lost";
        return 0;
    }
    std::string text;
    for (const auto& setting : configMap) {
        text += setting.first;
        text += '=';
        text += setting.second;
        text += '\n';
    }

    switch (QMOS_ReplaceFile(filePath.c_str(), text.data(), text.size(), kNewFileMode)) {
    case QMOS_REPLACE_DONE:
        break;
    case QMOS_REPLACE_NOT_REGULAR:
        LogNotRegular("commonutil::ConfigManager::SaveConfig");
        break;
    case QMOS_REPLACE_OPEN_FAILED:
        QEL_LOG_ERROR("commonutil::ConfigManager::SaveConfig")
            << "open temporary config file failed, err = " << win32::GetLastError();
        break;
    case QMOS_REPLACE_WRITE_FAILED:
        QEL_LOG_ERROR("commonutil::ConfigManager::SaveConfig")
            << "write temporary config file failed, err = " << win32::GetLastError();
        break;
    default:
        QEL_LOG_ERROR("commonutil::ConfigManager::SaveConfig")
            << "replace config file failed, err = " << win32::GetLastError();
        break;
    }
    return 0;
}

bool ConfigManager::FileExists(const std::string& path) { return win32::_access(path.c_str(), 0) == 0; }

}  // namespace commonutil
