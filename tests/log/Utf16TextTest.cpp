#include "log/Utf16Text.h"

#include <gtest/gtest.h>

#include <string>

namespace commonutil {
namespace {

// U+1F600 (two UTF-16 units, four UTF-8 bytes) and U+FFFD.
constexpr char kEmoji[] = "\xF0\x9F\x98\x80";
constexpr char kReplacement[] = "\xEF\xBF\xBD";

TEST(Utf16TextTest, ConversionsBothWays) {
    const std::string mixed = std::string("a\xE4\xB8\xAD") + kEmoji + "z";
    const std::u16string units = u"a\u4E2D\U0001F600z";
    EXPECT_EQ(Utf8ToUtf16(mixed), units);
    EXPECT_EQ(Utf16ToUtf8(units), mixed);
    EXPECT_EQ(Utf8ToUtf16(""), u"");
    EXPECT_EQ(Utf16ToUtf8(u""), "");
    // Invalid input becomes U+FFFD; the result ends at an embedded NUL.
    EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), std::string("a") + kReplacement + "b");
    EXPECT_EQ(Utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    // The worst case of three bytes a unit fits the buffer.
    const std::u16string wide(1000, u'\u4E2D');
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(wide)), wide);
}

}  // namespace
}  // namespace commonutil
