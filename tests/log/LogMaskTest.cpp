/*
 * Checks how values are masked for logging by comparing tables of inputs with exact results. One
 * rule chooses the stars by length; the name rule works on UTF-16 units, around an @ or in the
 * middle, and must not split a character. The identifier rule and the dispatcher by kind are
 * checked mostly against these two, so a change to either rule shows up in several tests.
 */
#include "log/LogMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/Utf16Text.h"

namespace commonutil {
namespace {

// U+1F600 (two UTF-16 units, four UTF-8 bytes) and U+FFFD.
constexpr char kEmoji[] = "\xF0\x9F\x98\x80";
// What a UTF-16 conversion typically puts in place of half a surrogate pair; finding it in a
// result means that a character was cut.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

struct MaskCase {
    std::string input;
    std::string expected;
};

// The kept parts don't grow steadily: ten characters keep 4 and 2, eleven keep 3 and 2, as do the
// longer rows.
TEST(LogMaskTest, MaskByLengthKeepsLengthAndStarsByTable) {
    const std::vector<MaskCase> cases = {
        {"", ""},
        {"a", "*"},
        {"ab", "**"},
        {"abc", "***"},
        {"abcd", "ab*d"},
        {"abcde", "abc*e"},
        {"abcdef", "a***ef"},
        {"abcdefg", "ab***fg"},
        {"abcdefgh", "ab****gh"},
        {"abcdefghi", "abc****hi"},
        {"abcdefghij", "abcd****ij"},
        {"abcdefghijk", "abc******jk"},
        {"0123456789ABCDEF", "012***********EF"},
        {"abcdefghijklmnopqrstuvwxyz", "abc*********************yz"},
    };
    for (const MaskCase& c : cases) {
        EXPECT_EQ(MaskByLength(c.input), c.expected) << c.input;
        // Addresses follow the same table, so one set of cases serves both functions.
        EXPECT_EQ(MaskIpAddress(c.input), c.expected) << c.input;
    }
}

TEST(LogMaskTest, MaskNameStarsAroundAtOrMiddleInUtf16Units) {
    const std::string emoji = kEmoji;
    const std::vector<MaskCase> cases = {
        {"", ""},
        {"a", "*"},
        {"abc", "***"},
        {"ab@cd", "a***d"},
        {"@abcd", "@***d"},
        {"abcd@", "a***@"},
        {"abcd", "a***"},
        {"abcdefgh", "abc***gh"},
        {"abcdefghijk", "abcd***hijk"},
        {"abcdefghijkl", "abcd*****jkl"},
        {"user.name@example.com", "user.nam***xample.com"},
        // Chinese: one unit (three UTF-8 bytes) per character, starred whole.
        {"\xE5\xBC\xA0\xE4\xB8\x89", "**"},
        {"\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0\xE6\x9D\x8E\xE5\x9B\x9B", "\xE5\xBC\xA0***\xE5\x9B\x9B"},
        {"\xE7\x8E\x8B@\xE4\xBE\x8B\xE5\xAD\x90", "***\xE5\xAD\x90"},
        // Outside the BMP a character is two units. A range that keeps the
        // pair whole stars both units; one that would cut it takes the
        // whole pair, so the result stays valid UTF-8 of the same length.
        {emoji, "**"},
        {"ab" + emoji + "cd", "ab***d"},
        {"a" + emoji + "bcd", "a****d"},
        {"abcd" + emoji, "ab****"},
        {emoji + "@x" + emoji, "****" + emoji},
    };
    for (const MaskCase& c : cases) {
        const std::string masked = MaskName(c.input);
        EXPECT_EQ(masked, c.expected) << c.input;
        EXPECT_EQ(masked.find(kReplacement), std::string::npos) << c.input;
        // Length is compared in UTF-16 units, since bytes differ: a starred Chinese character
        // shrinks from three bytes to one.
        EXPECT_EQ(Utf8ToUtf16(masked).size(), Utf8ToUtf16(c.input).size()) << c.input;
    }
}

TEST(LogMaskTest, MaskIdOrNameKeepsOnly32ByteIdentifiersWithoutAt) {
    const std::string id32 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(MaskIdOrName(id32), id32);
    // Each value breaks one condition: 31 bytes, 33 bytes, and 32 bytes with an @ at index 15.
    for (const std::string& value : {id32.substr(0, 31), id32 + "0", id32.substr(0, 15) + "@" + id32.substr(16)}) {
        EXPECT_EQ(MaskIdOrName(value), MaskName(value)) << value;
        EXPECT_NE(MaskIdOrName(value), value) << value;
    }
}

TEST(LogMaskTest, MaskLogValueDispatchesByKind) {
    const std::string id32 = "0123456789abcdef0123456789abcdef";
    const std::string name = "abcdefghijkl";
    // Kinds without a rule of their own, negative ones included, fall back to masking by length:
    // 12 characters keep 3 and 2 around 7 stars.
    const std::vector<std::pair<int, std::string>> byLength = {{0, name}, {4, name}, {5, name}, {99, name}, {-1, name}};
    for (const auto& c : byLength) {
        EXPECT_EQ(MaskLogValue(c.second, c.first), "abc*******kl") << c.first;
    }
    EXPECT_EQ(MaskLogValue(id32, 1), id32);
    EXPECT_EQ(MaskLogValue(name, 1), "abcd*****jkl");
    // Kind 2 masks even a 32-byte identifier, which kind 1 returns unchanged.
    EXPECT_EQ(MaskLogValue(id32, 2), MaskName(id32));
    EXPECT_NE(MaskLogValue(id32, 2), id32);
    EXPECT_EQ(MaskLogValue("10.1.2.3", 3), "10****.3");
}

}  // namespace
}  // namespace commonutil
