#include "core/RegistryUtility.h"

#include <cstdint>

#include "base/PathSeparator.h"
#include "log/UtilLogger.h"
#include "registry/registry.h"
#include "win32/win32.h"

namespace commonutil {
namespace {

// The longest path the system takes (PATH_MAX), NUL included: a path that
// can be registered can always be looked up and removed again.
constexpr std::uint32_t kQuerySize = 4096;

constexpr char kSetAutoStartSite[] = "commonutil::RegistryUtility::SetAutoStart";

// The error line of a registry change that failed: the call, its result and,
// when another process held the store, that.
void LogFailedChange(const char* call, long rc) {
    QEL_LOG_ERROR(kSetAutoStartSite) << call << " failed, rc = " << static_cast<int>(rc)
                                     << (rc == win32::ERROR_LOCK_VIOLATION
                                             ? ": another process holds the registry store's lock"
                                             : "");
}

}  // namespace

std::string RegistryUtility::GetExeName(const std::string& path) {
    const std::string::size_type front = path.rfind(kPathSep);
    const std::string::size_type end = path.find(".exe");
    QEL_LOG_INFO("commonutil::RegistryUtility::GetExeName") << "front = " << front << ",end = " << end;
    if (front == std::string::npos) {
        return "KDT";
    }
    // Executables here rarely carry ".exe": without one the name is the
    // whole last component.
    if (end == std::string::npos) {
        return path.substr(front + 1);
    }
    // When ".exe" comes before the last separator the count wraps, and the
    // name is everything after the separator.
    return path.substr(front + 1, end - front - 1);
}

bool RegistryUtility::GetAutoStart(const std::string& exePath) {
    const std::string name = GetExeName(exePath);
    QEL_LOG_INFO("commonutil::RegistryUtility::GetAutoStart") << "exeName = " << name;
    bool result = true;
    win32::HKEY key = 0;
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, win32::kRunKeyPath, 0, win32::KEY_ALL_ACCESS, &key) !=
        win32::ERROR_SUCCESS) {
        result = false;
    } else {
        // One byte more than the query may fill: a value stored without its
        // NUL still ends inside the buffer when it is compared.
        unsigned char buffer[kQuerySize + 1] = {};
        std::uint32_t type = 0;
        std::uint32_t size = kQuerySize;
        if (win32::RegQueryValueExA(key, name.c_str(), nullptr, &type, buffer, &size) != win32::ERROR_SUCCESS) {
            result = false;
        } else if (win32::_mbsicmp(reinterpret_cast<const unsigned char*>(exePath.c_str()), buffer) != 0) {
            result = false;
        }
        win32::RegCloseKey(key);
    }
    QEL_LOG_INFO("commonutil::RegistryUtility::GetAutoStart") << "bResult = " << result;
    return result;
}

bool RegistryUtility::SetAutoStart(bool isAdd, const std::string& exePath) {
    const std::string name = GetExeName(exePath);
    QEL_LOG_INFO("commonutil::RegistryUtility::SetAutoStart") << "exeName = " << name << ",isAddorDel = " << isAdd;
    win32::HKEY key = 0;
    if (isAdd) {
        if (exePath.size() >= kQuerySize) {
            return false;
        }
        if (win32::RegCreateKeyA(win32::HKEY_CURRENT_USER, win32::kRunKeyPath, &key) != win32::ERROR_SUCCESS) {
            return false;
        }
        const long rc = win32::RegSetValueExA(key, name.c_str(), 0, win32::REG_SZ,
                                              reinterpret_cast<const unsigned char*>(exePath.c_str()),
                                              static_cast<std::uint32_t>(exePath.size() + 1));
        win32::RegCloseKey(key);
        if (rc != win32::ERROR_SUCCESS) {
            LogFailedChange("RegSetValueExA", rc);
        }
        return rc == win32::ERROR_SUCCESS;
    }
    if (!GetAutoStart(exePath)) {
        return true;
    }
    if (win32::RegOpenKeyExA(win32::HKEY_CURRENT_USER, win32::kRunKeyPath, 0, win32::KEY_ALL_ACCESS, &key) !=
        win32::ERROR_SUCCESS) {
        return false;
    }
    const long rc = win32::RegDeleteValueA(key, name.c_str());
    win32::RegCloseKey(key);
    if (rc != win32::ERROR_SUCCESS) {
        LogFailedChange("RegDeleteValueA", rc);
    }
    return rc == win32::ERROR_SUCCESS;
}

}  // namespace commonutil
