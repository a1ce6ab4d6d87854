#include "Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring units(std::initializer_list<unsigned> list) {
    std::wstring s;
    for (unsigned u : list) s.push_back(static_cast<wchar_t>(u));
    return s;
}

TEST(Utf, ToUtf16_givesOneUnitUpToFFFFAndASurrogatePairAbove) {
    // "é", U+20AC, U+1F600, and an embedded 0 byte.
    const std::string text("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0z", 11);
    EXPECT_EQ(toUtf16(text), units({0xE9, 0x20AC, 0xD83D, 0xDE00, 0, 'z'}));
    EXPECT_TRUE(isValidUtf8(text));
}

TEST(Utf, ToUtf8_joinsPairsAndKeepsZeroElements) {
    EXPECT_EQ(toUtf8(units({'a', 0, 0xD83D, 0xDE00})), std::string("a\0\xF0\x9F\x98\x80", 6));
}

TEST(Utf, IllFormedInput_becomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::wstring expected;
    };
    const Case cases[] = {
        {"a\xFF" "b", units({'a', 0xFFFD, 'b'})},
        {"\xC3", units({0xFFFD})},                     // cut sequence
        {"\xED\xA0\x80", units({0xFFFD})},             // encoded surrogate
        {"\xC0\xAF", units({0xFFFD})},                 // overlong slash
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_FALSE(isValidUtf8(c.bytes));
        EXPECT_EQ(toUtf16(c.bytes), c.expected);
    }
}

TEST(Utf, UnpairedSurrogates_becomeReplacementCharactersInUtf8) {
    EXPECT_EQ(toUtf8(units({'x', 0xD800})), "x\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8(units({0xDC00, 'y'})), "\xEF\xBF\xBDy");
    EXPECT_EQ(toUtf8(units({0xDE00, 0xD83D})), "\xEF\xBF\xBD\xEF\xBF\xBD");
    const std::string fixed = toUtf8(units({0xD83D, 'q'}));
    EXPECT_TRUE(isValidUtf8(fixed));
    EXPECT_EQ(fixed, "\xEF\xBF\xBDq");
}

}  // namespace
