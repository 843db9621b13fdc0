// Registry stand-in: the six registry calls the library makes, over one
// JSON store file per hive ("HKCU.json", "HKLM.json") in
// $QEL_UTILS_REGISTRY_DIR, else $XDG_CONFIG_HOME/qel_utils/registry, else
// ~/.config/qel_utils/registry (directories are created as needed). Key
// paths and value names match without regard to ASCII case and keep the
// case of their first writer; the empty (or null) value name is the key's
// default value. Places with a Linux meaning of their own:
// - HKCU "SOFTWARE\Microsoft\Windows\CurrentVersion\Run": each named value
//   is an XDG autostart entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart
//   (else ~/.config/autostart); the data is kept exactly in
//   "X-QelUtils-Path=". Only REG_SZ texts of valid UTF-8 without control
//   characters can be stored there, under such names without "/" (else
//   ERROR_INVALID_PARAMETER); an
//   entry that another program made is left alone (not found; replacing it
//   gives ERROR_ACCESS_DENIED). The empty name stays in the JSON store.
// - HKLM "Software\Microsoft\Cryptography" value "MachineGuid", when not
//   stored, is /etc/machine-id as 8-4-4-4-12 lower-case hex; read as a
//   regular file only (a link or FIFO there gives no value).
// - HKCU "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
//   values "ProxyServer" and "ProxyOverride", when not stored, come from
//   http_proxy (host:port, never its credentials) and no_proxy (entries
//   joined by ";").
// These three keys always exist; any other key exists once created.
// Without $HOME (and no directory set by the variables above) nothing is
// found in the store or the autostart directory, and every write to them
// fails with ERROR_REGISTRY_IO_FAILED.
// Store files and entries are read only as regular files: a link there is
// not followed and a FIFO is not waited on. A store file that cannot be
// read as a store (a link, directory or FIFO among them) reads as empty and
// is never replaced: every write to that hive's store fails with
// ERROR_REGISTRY_CORRUPT until the file is repaired or removed; such an
// entry counts as another program's.
// A store that cannot be parsed (nested deeper than the JSON reader's limit,
// say) reads as empty in the same way; no call throws.
// Safe for concurrent use: the changes of one process run one at a time,
// and a change of a store holds the lock file "<store>.lock" beside it, so
// that processes changing values at once keep each other's. That lock is
// waited for at most QMOS_OTHER_PROCESS_WAIT_MS (times the sleep scale);
// then the change fails with ERROR_LOCK_VIOLATION. No call waits behind a
// change that waits for that lock, and reads wait for none: writes replace a
// file through QMOS_ReplaceFile (a temporary file of a unique name, fsync,
// rename), so a reader sees one version and concurrent writers in other
// processes never take each other's temporary file. A replaced file keeps
// its mode; a new store file gets 0600, a new entry 0644.
#pragma once

#include <cstdint>

namespace win32 {

// A hive or an open key. Hives are fixed values; open keys are handed out
// by RegCreateKeyA and RegOpenKeyExA and released by RegCloseKey.
using HKEY = std::uintptr_t;

constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// The keys with a meaning of their own here (see above), relative to their
// hive: HKCU, HKLM, HKCU.
constexpr char kRunKeyPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kCryptographyKeyPath[] = "Software\\Microsoft\\Cryptography";
constexpr char kInternetSettingsKeyPath[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

constexpr std::uint32_t KEY_READ = 0x20019u;
constexpr std::uint32_t KEY_WRITE = 0x20006u;
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003Fu;
constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100u;

constexpr std::uint32_t REG_SZ = 1u;

constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
// Another process held the store's lock file longer than the bound of every
// wait on another process (QMOS_OTHER_PROCESS_WAIT_MS): nothing was changed.
constexpr long ERROR_LOCK_VIOLATION = 33;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_REGISTRY_CORRUPT = 1015;
constexpr long ERROR_REGISTRY_IO_FAILED = 1016;

// Opens `subKey` of `key`, creating it when missing.
long RegCreateKeyA(HKEY key, const char* subKey, HKEY* result);
// Opens an existing `subKey` of `key`; 2 when it does not exist. `options`
// and `access` are not checked.
long RegOpenKeyExA(HKEY key, const char* subKey, std::uint32_t options, std::uint32_t access, HKEY* result);
// Creates or replaces the value `name` with `size` bytes of `data`, kept
// exactly (a text's NUL only when it is counted in `size`).
long RegSetValueExA(HKEY key, const char* name, std::uint32_t reserved, std::uint32_t type,
                    const unsigned char* data, std::uint32_t size);
// Reads the value `name`: on entry *size is the room in `data`; on return
// the size of the value. 2 when it does not exist, 234 when it does not fit
// (nothing is written then, *size is the size needed). A null `data` only
// reports type and size.
long RegQueryValueExA(HKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                      unsigned char* data, std::uint32_t* size);
// Removes the value `name`; 2 when it does not exist.
long RegDeleteValueA(HKEY key, const char* name);
long RegCloseKey(HKEY key);

}  // namespace win32

// ---- Test seam ----------------------------------------------------------
// Reads the machine id from `path` instead of /etc/machine-id; null
// restores the default.
void kiv_registry_TestSetMachineIdPath(const char* path);
