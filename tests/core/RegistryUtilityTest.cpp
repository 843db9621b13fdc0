/*
 * Tests autostart registration: a program path is turned into a value name, and that name with the
 * path is stored under the Run key, where it shows up as a .desktop file in the temporary
 * directory. Most tests go through SetAutoStart and GetAutoStart and then compare the directory,
 * the file text and the log. One test writes raw bytes into the registry instead, to reach values
 * that lack their closing NUL.
 */
#include "core/RegistryUtility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/registry.h"
#include "support/RegistrySeed.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::CountLogLines;
using qeltest::ListDir;
using qeltest::ReadFile;

constexpr char kRun[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class RegistryUtilityTest : public qeltest::TempDirTest {
protected:
    std::string EntryDir() const { return Path(".config/autostart"); }
    std::string Entry(const std::string& name) const { return ReadFile(EntryDir() + "/" + name + ".desktop"); }
};

TEST_F(RegistryUtilityTest, ExeNameIsTheTextBetweenTheLastSeparatorAndTheFirstExe) {
    struct Case {
        const char* path;
        const char* name;
    };
    // The name runs from behind the last '/' to the first ".exe", found with case respected. In
    // "/Apps/Tool.exe" these are at 5 and 10, which leaves the four characters "Tool". A ".exe" in
    // front of the last separator, as in "/Old.exe.d/Tool.exe", cuts nothing off, and a path
    // without any separator gives "KDT".
    const Case cases[] = {
        {"/Apps/Tool.exe", "Tool"},
        {"/Apps/Tool.exe.bak", "Tool"},
        {"Tool.exe", "KDT"},
        {"/Apps/Tool.EXE", "Tool.EXE"},
        {"/Apps/Tool", "Tool"},
        {"/Old.exe.d/Tool", "Tool"},
        {"/Old.exe.d/Tool.exe", "Tool.exe"},
        {"/Old.exe.d/", ""},
        {"/Apps/.exe", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegistryUtility::GetExeName(c.path), c.name) << c.path;
    }
    // Only the first two paths have the positions 5 and 10. The huge number is the 64-bit "not
    // found" value of the string search, logged for the path without a separator.
    EXPECT_EQ(CountLogLines("} front = 5,end = 10"), 2);
    EXPECT_EQ(CountLogLines("} front = 18446744073709551615,end = 4"), 1);
}

TEST_F(RegistryUtilityTest, AddingTwiceKeepsOneEntryWithTheLatestPath) {
    EXPECT_TRUE(RegistryUtility::SetAutoStart(true, "/Apps/Tool.exe"));
    EXPECT_TRUE(RegistryUtility::SetAutoStart(true, "/Other Apps/Tool.exe"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>({"Tool.desktop"}));
    // The path with a space stands in quotes in the Exec line, and as plain text in the line below
    // it.
    EXPECT_EQ(Entry("Tool"),
              "[Desktop Entry]\nType=Application\nName=Tool\nExec=\"/Other Apps/Tool.exe\"\n"
              "X-QelUtils-Path=/Other Apps/Tool.exe\n");
    EXPECT_TRUE(RegistryUtility::GetAutoStart("/Other Apps/Tool.exe"));
    EXPECT_FALSE(RegistryUtility::GetAutoStart("/Apps/Tool.exe"));
    // Each SetAutoStart call logs the name once. The two lookups account for one result of 1 and
    // one of 0.
    EXPECT_EQ(CountLogLines("} exeName = Tool,isAddorDel = 1"), 2);
    EXPECT_EQ(CountLogLines("} bResult = 1"), 1);
    EXPECT_EQ(CountLogLines("} bResult = 0"), 1);
}

TEST_F(RegistryUtilityTest, LookupIgnoresCaseAndRemovalTouchesOnlyItsOwnPath) {
    EXPECT_FALSE(RegistryUtility::GetAutoStart("/Apps/Tool.exe"));
    // Removing something that was never registered counts as success and creates no file.
    EXPECT_TRUE(RegistryUtility::SetAutoStart(false, "/Apps/Tool.exe"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());

    ASSERT_TRUE(RegistryUtility::SetAutoStart(true, "/Apps/Tool.exe"));
    const std::string entry = Entry("Tool");
    // Name and folder may differ in case, but ".exe" stays in lower case here, since the name is
    // cut at exactly that text.
    EXPECT_TRUE(RegistryUtility::GetAutoStart("/APPS/TOOL.exe"));
    // The name is the same but the path is not, so the call succeeds and leaves the other
    // program's entry as it was.
    EXPECT_TRUE(RegistryUtility::SetAutoStart(false, "/Elsewhere/Tool.exe"));
    EXPECT_EQ(Entry("Tool"), entry);

    EXPECT_TRUE(RegistryUtility::SetAutoStart(false, "/apps/tool.exe"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
    EXPECT_FALSE(RegistryUtility::GetAutoStart("/Apps/Tool.exe"));
    EXPECT_EQ(CountLogLines("} exeName = tool,isAddorDel = 0"), 1);
}

TEST_F(RegistryUtilityTest, EmptyNameUsesTheDefaultValueOfTheRunKey) {
    // The path gives an empty name, so no .desktop file appears, yet the lookup finds the path and
    // still tells it from another one.
    ASSERT_TRUE(RegistryUtility::SetAutoStart(true, "/Apps/.exe"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
    EXPECT_TRUE(RegistryUtility::GetAutoStart("/Apps/.exe"));
    EXPECT_FALSE(RegistryUtility::GetAutoStart("/Other/.exe"));
    EXPECT_TRUE(RegistryUtility::SetAutoStart(false, "/Apps/.exe"));
    EXPECT_FALSE(RegistryUtility::GetAutoStart("/Apps/.exe"));
}

// The lookup reads at most 4096 bytes (the longest path, NUL included) and
// always has a NUL after them, so a value stored without its terminator is
// compared within the buffer; a longer path is never registered.
TEST_F(RegistryUtilityTest, LookupNeverReadsPastTheQueryBuffer) {
    struct Case {
        std::size_t pathLength;
        bool terminated;
        bool registered;
    };
    const Case cases[] = {
        {4095, true, true},    // 4096 bytes with the NUL
        {4096, false, true},   // fills the buffer without a NUL
        {4096, true, false},   // 4097 bytes do not fit
        {5000, false, false},
    };
    for (const Case& c : cases) {
        // The leading '/' and "/Tool.exe" make up 10 characters, so filling with pathLength - 10
        // gives exactly the wanted length.
        const std::string path = "/" + std::string(c.pathLength - 10, 'd') + "/Tool.exe";
        ASSERT_EQ(path.size(), c.pathLength);
        qeltest::SeedRegistryBytes(win32::HKEY_CURRENT_USER, kRun, "Tool", c.terminated ? path + '\0' : path);
        EXPECT_EQ(RegistryUtility::GetAutoStart(path), c.registered) << c.pathLength << " " << c.terminated;
    }
}

TEST_F(RegistryUtilityTest, PathTooLongToLookUpIsNotRegistered) {
    const std::string longest = "/" + std::string(4085, 'd') + "/Tool.exe";
    ASSERT_EQ(longest.size(), 4095u);
    EXPECT_TRUE(RegistryUtility::SetAutoStart(true, longest));
    EXPECT_TRUE(RegistryUtility::GetAutoStart(longest));
    EXPECT_TRUE(RegistryUtility::SetAutoStart(false, longest));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());

    // One more character makes 4096, or 4097 bytes with the NUL. Registering is refused and leaves
    // no file, so no entry can exist that the lookup could not read.
    EXPECT_FALSE(RegistryUtility::SetAutoStart(true, longest + "x"));
    EXPECT_EQ(ListDir(EntryDir()), std::vector<std::string>());
}

}  // namespace
}  // namespace commonutil
