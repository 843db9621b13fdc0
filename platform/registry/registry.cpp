// Placeholder until the store is written: every key is missing.
#include "registry/registry.h"

namespace win32 {
long RegCreateKeyA(HKEY, const char*, HKEY*) { return ERROR_FILE_NOT_FOUND; }
long RegOpenKeyExA(HKEY, const char*, std::uint32_t, std::uint32_t, HKEY*) { return ERROR_FILE_NOT_FOUND; }
long RegSetValueExA(HKEY, const char*, std::uint32_t, std::uint32_t, const unsigned char*, std::uint32_t) {
    return ERROR_FILE_NOT_FOUND;
}
long RegQueryValueExA(HKEY, const char*, std::uint32_t*, std::uint32_t*, unsigned char*, std::uint32_t*) {
    return ERROR_FILE_NOT_FOUND;
}
long RegDeleteValueA(HKEY, const char*) { return ERROR_FILE_NOT_FOUND; }
long RegCloseKey(HKEY) { return ERROR_SUCCESS; }
}  // namespace win32
