#include "text/Utf.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <iterator>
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
        {"a\xFF"
         "b",
         units({'a', 0xFFFD, 'b'})},
        {"\xC3", units({0xFFFD})},          // cut sequence
        {"\xED\xA0\x80", units({0xFFFD})},  // encoded surrogate
        {"\xC0\xAF", units({0xFFFD})},      // overlong slash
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

// utfcpp as the reference: the conversions must give exactly what it gives,
// replacement characters included.
std::wstring referenceUtf16(const std::string& text) {
    std::string fixed;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed));
    std::wstring out;
    utf8::utf8to16(fixed.begin(), fixed.end(), std::back_inserter(out));
    return out;
}

std::string referenceUtf8(const std::wstring& text) {
    std::wstring fixed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned c = std::char_traits<wchar_t>::to_int_type(text[i]);
        const bool lead = c >= 0xD800 && c <= 0xDBFF, trail = c >= 0xDC00 && c <= 0xDFFF;
        const bool paired = lead && i + 1 < text.size() &&
                            static_cast<unsigned>(text[i + 1]) >= 0xDC00 &&
                            static_cast<unsigned>(text[i + 1]) <= 0xDFFF;
        if (paired) {
            fixed.push_back(text[i]);
            fixed.push_back(text[++i]);
        } else {
            fixed.push_back(lead || trail ? wchar_t(0xFFFD) : text[i]);
        }
    }
    std::string out;
    utf8::utf16to8(fixed.begin(), fixed.end(), std::back_inserter(out));
    return out;
}

// The fast paths work on blocks of 16 and on buffers of 1024 and 4096: a
// sequence placed at every offset around those edges, in ASCII text.
TEST(Utf, SequencesAtBlockAndBufferEdges_convertAsTheReferenceDoes) {
    const std::string pieces[] = {
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",  // well-formed
        "\xFF",
        "\xC3",
        "\xE2\x82",
        "\xED\xA0\x80",
        "\xC0\xAF",  // ill-formed
        "\xF4\x90\x80\x80",
        std::string(1, '\0'),
    };
    const std::size_t offsets[] = {0,    1,    7,    8,    15,   16,   17,  31,
                                   1022, 1023, 1024, 1025, 2047, 4095, 4096};
    for (const std::string& piece : pieces) {
        for (std::size_t offset : offsets) {
            std::string text(offset, 'a');
            text.append(piece).append(40, 'z').append(piece);
            SCOPED_TRACE(testing::Message() << "offset " << offset << " piece " << piece.size());
            const std::wstring wide = toUtf16(text);
            EXPECT_EQ(wide, referenceUtf16(text));
            EXPECT_EQ(isValidUtf8(text), utf8::is_valid(text.begin(), text.end()));
            std::wstring strict = L"old";
            EXPECT_EQ(toUtf16Strict(text.data(), text.size(), strict), isValidUtf8(text));
            EXPECT_EQ(strict, isValidUtf8(text) ? wide : std::wstring());
            EXPECT_EQ(toUtf8(wide), referenceUtf8(wide));
        }
    }
}

TEST(Utf, SurrogatesAtBufferEdges_narrowAsTheReferenceDoes) {
    const std::wstring pieces[] = {
        units({0xD83D, 0xDE00}),       units({0xD800}), units({0xDC00}),
        units({0xDE00, 0xD83D}),       units({0xE9}),   units({0x7F, 0x80}),
        units({0x7FF, 0x800, 0xFFFF}), units({0}),
    };
    const std::size_t offsets[] = {0, 1, 15, 16, 4091, 4092, 4093, 4094, 4095, 4096, 8190};
    for (const std::wstring& piece : pieces) {
        for (std::size_t offset : offsets) {
            SCOPED_TRACE(testing::Message() << "offset " << offset);
            const std::wstring text = std::wstring(offset, L'a') + piece + std::wstring(5, L'z');
            EXPECT_EQ(toUtf8(text), referenceUtf8(text));
            std::string appended = "head";
            appendUtf8(appended, text);
            EXPECT_EQ(appended, "head" + referenceUtf8(text));
        }
    }
}

}  // namespace
