// Placeholder until the registry store is written.
#include "core/RegistryUtility.h"

namespace commonutil {
bool RegistryUtility::SetAutoStart(bool, const std::string&) { return false; }
bool RegistryUtility::GetAutoStart(const std::string&) { return false; }
std::string RegistryUtility::GetExeName(const std::string&) { return "KDT"; }
}  // namespace commonutil
