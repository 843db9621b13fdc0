/*
 * Checks bounded string, formatting and memory functions for three things: the return value, what
 * is left in the destination, and the bytes around it. Most destinations come from Buffer, which
 * starts filled with a visible character, so a cleared destination differs from an untouched one
 * and a stray write shows. The text and formatting tests walk a table, with a fresh Buffer and one
 * call per row, and then try null or zero-sized destinations separately. Copying and formatting
 * report failure differently: the former by an error code, the latter by -1.
 */
#include "safebnd/safebnd.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qeltest::TempDirTest;

class SafebndTest : public TempDirTest {};

// Must not be NUL, or an untouched byte would look like a cleared one.
constexpr char kFill = '#';

// A destination of `size` bytes inside a larger block, so writes past its
// end show up in the guard bytes.
struct Buffer {
    // The size may be at most 80, because 8 guard bytes on each side must also fit into the
    // 96-byte block.
    explicit Buffer(std::size_t size) : size(size) { std::memset(block, kFill, sizeof block); }
    char* data() { return block + 8; }
    // With size 5 the destination is block[8] to block[12], and the guards compared are block[0]
    // to block[7] and block[13] to block[20].
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < 8; ++i) {
            if (block[i] != kFill || block[8 + size + i] != kFill) {
                return false;
            }
        }
        return true;
    }
    std::size_t size;
    char block[96];
};

struct TextCase {
    const char* name;
    std::size_t destMax;
    const char* src;
    std::size_t count;  // for the counted functions
    int result;         // 0 or the error
    // An empty string here is a real demand, even in error rows: the fill holds no NUL, so the
    // function must have written one.
    const char* expected;
};

TEST_F(SafebndTest, StrcpyS) {
    // "hello" needs 6 bytes with its NUL, so a destMax of 6 succeeds and 5 is a range error that
    // empties the destination.
    const TextCase cases[] = {
        {"fits", 16, "hello", 0, 0, "hello"},
        {"exactly fits", 6, "hello", 0, 0, "hello"},
        {"one too small", 5, "hello", 0, SAFEBND_ERANGE, ""},
        {"empty source", 1, "", 0, 0, ""},
        {"null source", 8, nullptr, 0, SAFEBND_EINVAL, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer dest(c.destMax);
        EXPECT_EQ(strcpy_s(dest.data(), c.destMax, c.src), c.result);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardsIntact());
    }
    // With a destMax of 0 there is no room even for a NUL, so the first byte must keep its fill.
    Buffer dest(8);
    EXPECT_EQ(strcpy_s(dest.data(), 0, "x"), SAFEBND_EINVAL);
    EXPECT_TRUE(dest.GuardsIntact() && dest.data()[0] == kFill);
    EXPECT_EQ(strcpy_s(nullptr, 8, "x"), SAFEBND_EINVAL);
}

TEST_F(SafebndTest, StrncpyS) {
    // The room needed is the smaller of count and the source length, plus one for the NUL. Count 3
    // of "hello" therefore fits into 4 bytes, while count 5 does not fit into 5.
    const TextCase cases[] = {
        {"whole text", 16, "hello", 10, 0, "hello"},
        {"cut at count", 16, "hello", 3, 0, "hel"},
        {"count fits, text would not", 4, "hello", 3, 0, "hel"},
        {"exactly fits", 6, "hello", 5, 0, "hello"},
        {"one too small", 5, "hello", 5, SAFEBND_ERANGE, ""},
        {"count zero", 4, "hello", 0, 0, ""},
        {"null source", 8, nullptr, 3, SAFEBND_EINVAL, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer dest(c.destMax);
        EXPECT_EQ(strncpy_s(dest.data(), c.destMax, c.src, c.count), c.result);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardsIntact());
    }
    EXPECT_EQ(strncpy_s(nullptr, 8, "x", 1), SAFEBND_EINVAL);
}

TEST_F(SafebndTest, StrncatS) {
    // Every case appends to "ab".
    const TextCase cases[] = {
        {"fits", 16, "cde", 10, 0, "abcde"},
        {"cut at count", 16, "cde", 1, 0, "abc"},
        {"exactly fits", 6, "cde", 3, 0, "abcde"},
        {"one too small", 5, "cde", 3, SAFEBND_ERANGE, ""},
        {"count keeps it small", 4, "cde", 1, 0, "abc"},
        {"null source", 8, nullptr, 3, SAFEBND_EINVAL, ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer dest(c.destMax);
        // Copies three bytes, so the NUL that marks where to append is in place. A total of 2 + 3
        // + 1 = 6 bytes fits exactly, and in the error rows "ab" is lost as well.
        std::memcpy(dest.data(), "ab", 3);
        EXPECT_EQ(strncat_s(dest.data(), c.destMax, c.src, c.count), c.result);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardsIntact());
    }
    // No NUL lies within the 4 bytes and a guard byte follows, so the search for the end of the
    // text must stop at destMax. Which error is returned is left open, but the destination must
    // end up empty.
    Buffer unterminated(4);
    std::memcpy(unterminated.data(), "abcd", 4);
    EXPECT_NE(strncat_s(unterminated.data(), 4, "x", 1), 0);
    EXPECT_STREQ(unterminated.data(), "");
    EXPECT_TRUE(unterminated.GuardsIntact());
    EXPECT_EQ(strncat_s(nullptr, 8, "x", 1), SAFEBND_EINVAL);
}

TEST_F(SafebndTest, SprintfS) {
    struct Case {
        const char* name;
        std::size_t destMax;
        int result;
        const char* expected;
    };
    // Each formats "id=%d %s" with 42 and "ok": 8 characters.
    const Case cases[] = {
        {"fits", 32, 8, "id=42 ok"},
        {"exactly fits", 9, 8, "id=42 ok"},
        {"one too small", 8, -1, ""},
        {"room for the NUL only", 1, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer dest(c.destMax);
        EXPECT_EQ(sprintf_s(dest.data(), c.destMax, "id=%d %s", 42, "ok"), c.result);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardsIntact());
        if (c.result < 0) {  // nothing of the cut output remains behind the NUL
            // EXPECT_STREQ stops at the first NUL, so this compares all destMax bytes with zeros.
            EXPECT_EQ(std::string(dest.data(), c.destMax), std::string(c.destMax, '\0'));
        }
    }
    Buffer dest(8);
    EXPECT_EQ(sprintf_s(dest.data(), 0, "%s", "x"), -1);
    EXPECT_EQ(dest.data()[0], kFill);
    EXPECT_EQ(sprintf_s(nullptr, 8, "%s", "x"), -1);
}

TEST_F(SafebndTest, SnprintfS) {
    struct Case {
        const char* name;
        std::size_t destMax;
        std::size_t count;
        int result;
        const char* expected;
    };
    // Each formats "%s-%d" with "abc" and 7: 5 characters.
    const Case cases[] = {
        {"fits under count", 16, 10, 5, "abc-7"},
        {"count exactly the length", 16, 5, 5, "abc-7"},
        {"cut at count", 16, 3, -1, "abc"},
        {"count zero", 16, 0, -1, ""},
        {"count at destMax acts as sprintf_s", 6, 6, 5, "abc-7"},
        {"sprintf_s overflow", 5, 9, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer dest(c.destMax);
        EXPECT_EQ(snprintf_s(dest.data(), c.destMax, c.count, "%s-%d", "abc", 7), c.result);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardsIntact());
    }
    EXPECT_EQ(snprintf_s(nullptr, 8, 4, "%s", "x"), -1);
}

TEST_F(SafebndTest, MemcpySAndMemmoveS) {
    using Copy = int (*)(void*, std::size_t, const void*, std::size_t);
    // Both functions must behave alike as long as the ranges do not overlap.
    for (Copy copy : {Copy(&memcpy_s), Copy(&memmove_s)}) {
        Buffer dest(8);
        EXPECT_EQ(copy(dest.data(), 8, "12345678", 8), 0);
        EXPECT_EQ(std::string(dest.data(), 8), "12345678");
        // A shorter copy adds no NUL and leaves the rest alone, so "45678" stays behind "abc".
        EXPECT_EQ(copy(dest.data(), 8, "abc", 3), 0);
        EXPECT_EQ(std::string(dest.data(), 8), "abc45678");
        EXPECT_EQ(copy(dest.data(), 8, "abc", 0), 0);
        EXPECT_EQ(std::string(dest.data(), 8), "abc45678");

        // Too large: no partial copy, the destination is cleared.
        EXPECT_EQ(copy(dest.data(), 8, "123456789", 9), SAFEBND_ERANGE);
        EXPECT_EQ(std::string(dest.data(), 8), std::string(8, '\0'));
        EXPECT_TRUE(dest.GuardsIntact());

        EXPECT_EQ(copy(dest.data(), 8, nullptr, 3), SAFEBND_EINVAL);
        EXPECT_EQ(copy(nullptr, 8, "abc", 3), SAFEBND_EINVAL);
        EXPECT_EQ(copy(dest.data(), 0, "abc", 3), SAFEBND_EINVAL);
        EXPECT_TRUE(dest.GuardsIntact());
    }

    // Moves "abcd" one place to the right onto itself. A naive forward copy would smear the first
    // 'a' over the range instead.
    char overlapping[] = "abcdef";
    EXPECT_EQ(memmove_s(overlapping + 1, 5, overlapping, 4), 0);
    EXPECT_STREQ(overlapping, "aabcdf");
    char same[] = "abcdef";
    // The same overlapping ranges are an error for memcpy_s, which is where the two functions
    // part.
    EXPECT_EQ(memcpy_s(same + 1, 5, same, 4), SAFEBND_EOVERLAP);
}

TEST_F(SafebndTest, MemsetS) {
    Buffer dest(16);
    EXPECT_EQ(memset_s(dest.data(), 16, 'k', 16), 0);
    EXPECT_EQ(std::string(dest.data(), 16), std::string(16, 'k'));
    // Only count bytes change, not the whole destination, so 12 of the 16 keep their 'k'.
    EXPECT_EQ(memset_s(dest.data(), 16, 0, 4), 0);
    EXPECT_EQ(std::string(dest.data(), 16), std::string(4, '\0') + std::string(12, 'k'));
    // More than the destination: fills all of it, reports the overflow.
    EXPECT_EQ(memset_s(dest.data(), 16, 'z', 17), SAFEBND_ERANGE);
    EXPECT_EQ(std::string(dest.data(), 16), std::string(16, 'z'));
    EXPECT_TRUE(dest.GuardsIntact());
    EXPECT_EQ(memset_s(nullptr, 16, 0, 16), SAFEBND_EINVAL);
    EXPECT_EQ(memset_s(dest.data(), 0, 0, 16), SAFEBND_EINVAL);
    // The 'z' from the overflowing call is still there, so a destMax of 0 wrote nothing.
    EXPECT_EQ(dest.data()[0], 'z');
}

}  // namespace
