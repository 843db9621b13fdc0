#include "service/MessageRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::uint32_t kSlots = 2048;

bool PushText(MessageRing& ring, const std::string& text) {
    return ring.PushCopy(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Pops one text; "<none>" when Pop fails.
std::string PopText(MessageRing& ring) {
    char* text = nullptr;
    if (!ring.Pop(&text)) {
        return "<none>";
    }
    std::unique_ptr<char[]> owned(text);
    return owned.get();
}

TEST(MessageRingTest, RefusesNullEmptyAndUnterminatableTexts) {
    struct Case {
        const char* data;
        std::uint32_t length;
    } const cases[] = {{nullptr, 5}, {"abc", 0}, {"abc", UINT32_MAX}};
    MessageRing ring(kSlots);
    for (const Case& c : cases) {
        EXPECT_FALSE(ring.PushCopy(c.data, c.length)) << c.length;
    }
    EXPECT_EQ(ring.Count(), 0u);
    EXPECT_EQ(PopText(ring), "<none>");
}

TEST(MessageRingTest, FullAtCapacityAndFirstInFirstOut) {
    MessageRing ring(kSlots);
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        ASSERT_TRUE(PushText(ring, "t" + std::to_string(i)));
    }
    EXPECT_FALSE(PushText(ring, "overflow"));
    EXPECT_EQ(ring.Count(), kSlots);

    EXPECT_EQ(PopText(ring), "t0");
    EXPECT_TRUE(PushText(ring, "late"));
    EXPECT_FALSE(PushText(ring, "overflow"));
    for (std::uint32_t i = 1; i < kSlots; ++i) {
        ASSERT_EQ(PopText(ring), "t" + std::to_string(i));
    }
    EXPECT_EQ(PopText(ring), "late");
    EXPECT_EQ(ring.Count(), 0u);
}

TEST(MessageRingTest, CopiesExactlyTheGivenBytesInnerNulIncluded) {
    const char data[] = {'a', 'b', '\0', 'c', 'd', 'e', 'f'};
    MessageRing ring(kSlots);
    ASSERT_TRUE(ring.PushCopy(data, 5));
    char* text = nullptr;
    ASSERT_TRUE(ring.Pop(&text));
    std::unique_ptr<char[]> owned(text);
    const char expected[] = {'a', 'b', '\0', 'c', 'd', '\0'};
    EXPECT_EQ(std::memcmp(text, expected, sizeof expected), 0);
}

TEST(MessageRingTest, PopWithoutTextOrPlaceTakesNothing) {
    MessageRing ring(kSlots);
    char sentinel[] = "untouched";
    char* out = sentinel;
    EXPECT_FALSE(ring.Pop(&out));
    EXPECT_EQ(out, sentinel);

    ASSERT_TRUE(PushText(ring, "kept"));
    EXPECT_FALSE(ring.Pop(nullptr));
    EXPECT_EQ(ring.Count(), 1u);
    EXPECT_EQ(PopText(ring), "kept");

    // A slot stored without a text is consumed and reported as none.
    ASSERT_TRUE(ring.Push(nullptr));
    EXPECT_EQ(PopText(ring), "<none>");
    EXPECT_EQ(ring.Count(), 0u);
}

TEST(MessageRingTest, CountersWrapAtTwoToThe32) {
    const std::uint32_t starts[] = {UINT32_MAX, UINT32_MAX - 5, UINT32_MAX - kSlots + 1, 0u - kSlots / 2};
    for (const std::uint32_t start : starts) {
        SCOPED_TRACE(start);
        MessageRing ring(kSlots);
        ring.SetCountersForTest(start);
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            ASSERT_TRUE(PushText(ring, std::to_string(i)));
        }
        EXPECT_FALSE(PushText(ring, "overflow"));
        EXPECT_EQ(ring.Count(), kSlots);
        for (std::uint32_t i = 0; i < kSlots; ++i) {
            ASSERT_EQ(PopText(ring), std::to_string(i));
        }
        EXPECT_EQ(PopText(ring), "<none>");
        // Texts left queued are released with the ring.
        EXPECT_TRUE(PushText(ring, "left"));
    }
}

}  // namespace
