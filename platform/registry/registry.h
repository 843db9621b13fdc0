// Registry stand-in: the six registry calls the library makes, over one
// JSON store file per hive ("HKCU.json", "HKLM.json") in
// $QEL_UTILS_REGISTRY_DIR, else $XDG_CONFIG_HOME/qel_utils/registry, else
// ~/.config/qel_utils/registry. Key and value names match without regard
// to case; the empty value name is the key's default value. Places with a
// Linux meaning of their own:
// - HKCU "SOFTWARE\Microsoft\Windows\CurrentVersion\Run": each named value
//   is an XDG autostart entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart
//   (else ~/.config/autostart); the data is kept exactly in
//   "X-QelUtils-Path=".
// - HKLM "Software\Microsoft\Cryptography" value "MachineGuid", when not
//   stored, is /etc/machine-id as 8-4-4-4-12 lower-case hex.
// - HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
//   values "ProxyServer" and "ProxyOverride", when not stored, come from
//   http_proxy (host:port) and no_proxy.
// Every call may be made from any thread; writes replace the store file
// through a temporary file and a rename, under one process-wide lock.
#pragma once

#include <cstdint>

namespace win32 {

// A hive or an open key. Hives are fixed values; open keys are handed out
// by RegCreateKeyA and RegOpenKeyExA and released by RegCloseKey.
using HKEY = std::uintptr_t;

constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

constexpr std::uint32_t KEY_READ = 0x20019u;
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003Fu;
constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100u;

constexpr std::uint32_t REG_SZ = 1u;

constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_MORE_DATA = 234;

// Opens `subKey` of `key`, creating it when missing.
long RegCreateKeyA(HKEY key, const char* subKey, HKEY* result);
// Opens an existing `subKey` of `key`; 2 when it does not exist.
long RegOpenKeyExA(HKEY key, const char* subKey, std::uint32_t options, std::uint32_t access, HKEY* result);
// Creates or replaces the value `name` with `size` bytes of `data`.
long RegSetValueExA(HKEY key, const char* name, std::uint32_t reserved, std::uint32_t type,
                    const unsigned char* data, std::uint32_t size);
// Reads the value `name`: on entry *size is the room in `data`; on return
// the size of the value. 2 when it does not exist, 234 when it does not fit
// (nothing is written then, *size is the size needed).
long RegQueryValueExA(HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                      unsigned char* data, std::uint32_t* size);
// Removes the value `name`; 2 when it does not exist.
long RegDeleteValueA(HKEY key, const char* name);
long RegCloseKey(HKEY key);

}  // namespace win32
