// Seeding the registry stand-in's store with the values that the code
// under test reads, for the suites linked with the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "registry/registry.h"

namespace qeltest {

// Stores `bytes` exactly (no NUL added) as the REG_SZ value `name` of `key`
// under `hive`, creating the key; fails the test when the store refuses.
inline void SeedRegistryBytes(win32::HKEY hive, const char* key, const char* name, const std::string& bytes) {
    win32::HKEY handle = 0;
    ASSERT_EQ(win32::RegCreateKeyA(hive, key, &handle), win32::ERROR_SUCCESS);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(win32::RegSetValueExA(handle, name, 0, win32::REG_SZ, data, static_cast<std::uint32_t>(bytes.size())),
              win32::ERROR_SUCCESS);
    (void)win32::RegCloseKey(handle);
}

// The same for a text, stored with its terminating NUL.
inline void SeedRegistryText(win32::HKEY hive, const char* key, const char* name, const std::string& text) {
    SeedRegistryBytes(hive, key, name, text + '\0');
}

}  // namespace qeltest
