// Makes the host executable start when the current user logs on, and tells
// whether it does, through the per-user Run key of the registry. It has no
// state: the registry holds everything, so calls from any thread meet only
// there.
#pragma once

#include <string>

namespace commonutil {

class RegistryUtility {
public:
    // Adds (isAdd) or removes the Run value of the executable at exePath;
    // true on success, also when there was nothing to remove.
    static bool SetAutoStart(bool isAdd, const std::string& exePath);
    // True when the executable's Run value holds exePath, ignoring case.
    static bool GetAutoStart(const std::string& exePath);
    // The executable's name: between the last "/" and the first ".exe"
    // (everything after the last "/" when ".exe" comes before it or not at
    // all); "KDT" when the path has no "/".
    static std::string GetExeName(const std::string& path);
};

}  // namespace commonutil
