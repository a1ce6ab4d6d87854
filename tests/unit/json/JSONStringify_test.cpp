#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "json/JSON.h"
#include "json/JSONValue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "text/Utf.h"

namespace {

std::string toNarrow(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

TEST(JSONStringify, Literals) {
    EXPECT_EQ(JSONValue().Stringify(), L"null");
    EXPECT_EQ(JSONValue(true).Stringify(), L"true");
    EXPECT_EQ(JSONValue(false).Stringify(), L"false");
    EXPECT_EQ(JSONValue(JSONArray()).Stringify(), L"[]");
    EXPECT_EQ(JSONValue(JSONObject()).Stringify(), L"{}");
}

TEST(JSONStringify, Numbers_haveFifteenSignificantDigits) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const wchar_t* expected;
    } cases[] = {
        {0.0, L"0"},
        {-0.0, L"-0"},
        {3, L"3"},
        {-2.5, L"-2.5"},
        {100, L"100"},
        {0.1, L"0.1"},
        {0.30000000000000004, L"0.3"},
        {0.0001, L"0.0001"},
        {0.00001, L"1e-05"},
        {999999999999999.0, L"999999999999999"},
        {1e15, L"1e+15"},
        {9007199254740992.0, L"9.00719925474099e+15"},
        {1.5e300, L"1.5e+300"},
        {-1.25e-300, L"-1.25e-300"},
        {4294967295.0, L"4294967295"},
        {inf, L"null"},
        {-inf, L"null"},
        {std::nan(""), L"null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.expected)));
        EXPECT_EQ(JSONValue(c.value).Stringify(), c.expected);
        EXPECT_EQ(JSONValue(c.value).Stringify(true, true), c.expected);
    }
}

TEST(JSONStringify, Numbers_useADecimalPointWhateverTheLocale) {
    // A locale with a decimal comma, compiled into a private directory so the test does not
    // depend on which locales the machine has generated.
    const test_support::TempDir tmp("json_locale");
    const std::string& dir = tmp.path();
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::string text;
    bool haveLocale = false;
    if (test_support::runProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"})
                .status == 0 &&
        setenv("LOCPATH", dir.c_str(), 1) == 0 &&
        std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        haveLocale = std::string(std::localeconv()->decimal_point) == ",";
        text =
            toNarrow(JSONValue(-2.5).Stringify()) + " " + toNarrow(JSONValue(1.5e-7).Stringify());
    }
    std::setlocale(LC_ALL, saved.c_str());
    unsetenv("LOCPATH");
    if (!haveLocale) GTEST_SKIP() << "cannot build a locale with a decimal comma (localedef)";
    EXPECT_EQ(text, "-2.5 1.5e-07");
}

TEST(JSONStringify, Object_membersInKeyOrderWithoutBlanks) {
    JSONObject store;
    store[L"b"] = new JSONValue(1.0);
    store[L"a"] = new JSONValue(L"x");
    store[L"c"] = new JSONValue(JSONArray{new JSONValue(), new JSONValue(false)});
    EXPECT_EQ(JSONValue(store).Stringify(), L"{\"a\":\"x\",\"b\":1,\"c\":[null,false]}");
}

TEST(JSONStringify, Strings_escapeWhatJSONRequires) {
    const struct {
        std::wstring input;
        const wchar_t* compact;    // ASCII-only flag off
        const wchar_t* asciiOnly;  // flag on
    } cases[] = {
        {L"\"\\/", L"\"\\\"\\\\\\/\"", L"\"\\\"\\\\\\/\""},
        {L"https://x.org/a", L"\"https:\\/\\/x.org\\/a\"", L"\"https:\\/\\/x.org\\/a\""},
        {L"\b\f\n\r\t", L"\"\\b\\f\\n\\r\\t\"", L"\"\\b\\f\\n\\r\\t\""},
        {L"\u00e9", L"\"\u00e9\"", L"\"\\u00E9\""},
        {L"\x7F", L"\"\x7F\"", L"\"\\u007F\""},
        {L" ~", L"\" ~\"", L"\" ~\""},
        // Controls without a short escape are escaped in compact text too, so that a
        // browser's JSON reader accepts the answer.
        {std::wstring(L"a\0b", 3), L"\"a\\u0000b\"", L"\"a\\u0000b\""},
        {L"\x01\x1F\x0B", L"\"\\u0001\\u001F\\u000B\"", L"\"\\u0001\\u001F\\u000B\""},
        // A character above U+FFFF arrives as two UTF-16 code units.
        {L"\xD83D\xDE00", L"\"\xD83D\xDE00\"", L"\"\\uD83D\\uDE00\""},
        // Lone surrogates pass through; making them valid is the UTF-8 converter's job.
        {L"\xDC00", L"\"\xDC00\"", L"\"\\uDC00\""},
        // A whole code point in one element (narrow input converts so) is written as its
        // surrogate pair rather than cut to four digits.
        {L"\U0001F600", L"\"\U0001F600\"", L"\"\\uD83D\\uDE00\""},
        // Beyond Unicode: no escape can express it, so it becomes U+FFFD.
        {std::wstring(1, static_cast<wchar_t>(0x110000)), L"\"\x110000\"", L"\"\\uFFFD\""},
        {L"", L"\"\"", L"\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.asciiOnly));
        EXPECT_EQ(JSONValue(c.input).Stringify(false, false), c.compact);
        EXPECT_EQ(JSONValue(c.input).Stringify(false, true), c.asciiOnly);
    }
}

TEST(JSONStringify, AsciiOnlyFlag_reachesKeysAndNestedStrings) {
    JSONObject inner;
    inner[L"\u00e9"] = new JSONValue(L"\u00e8");
    JSONObject store;
    store[L"k"] = new JSONValue(JSONArray{new JSONValue(inner)});
    JSONValue v(store);
    EXPECT_EQ(v.Stringify(false, true), L"{\"k\":[{\"\\u00E9\":\"\\u00E8\"}]}");
    EXPECT_EQ(v.Stringify(false, false), L"{\"k\":[{\"\u00e9\":\"\u00e8\"}]}");
}

TEST(JSONStringify, DocumentStringify_isCompactAndAsciiOnly) {
    EXPECT_EQ(JSON::Stringify(nullptr), L"");
    JSONValue s(L"\u00e9");
    EXPECT_EQ(JSON::Stringify(&s), L"\"\\u00E9\"");
    JSONValue array(JSONArray{new JSONValue(1.0), new JSONValue(2.0)});
    EXPECT_EQ(JSON::Stringify(&array), L"[1,2]");
}

TEST(JSONStringify, IndentedLayout) {
    EXPECT_EQ(JSONValue(JSONArray()).Stringify(true), L"[\n  \n]");
    EXPECT_EQ(JSONValue(JSONObject()).Stringify(true), L"{\n  \n}");

    JSONObject store;
    store[L"k"] = new JSONValue(JSONArray{new JSONValue(7.0)});
    EXPECT_EQ(JSONValue(store).Stringify(true), L"{\n  \"k\":[\n    7\n  ]\n}");

    // Only the first member of a container starts on a line of its own.
    JSONObject two;
    two[L"a"] = new JSONValue(1.0);
    two[L"b"] = new JSONValue(L"x");
    EXPECT_EQ(JSONValue(two).Stringify(true), L"{\n  \"a\":1,\"b\":\"x\"\n}");
    EXPECT_EQ(JSONValue(L"s").Stringify(true), L"\"s\"");
}

// What the browser end relies on: the compact answer reads back as the same tree.
TEST(JSONStringify, CompactText_parsesBackToTheSameTree) {
    std::wstring every;
    for (wchar_t c = 0; c < 0x80; ++c) every.push_back(c);
    every += L"\u00e9\u20ac\xD83D\xDE00\xD800\xFFFF";
    JSONObject store;
    store[every] = new JSONValue(every);
    store[L"n"] =
        new JSONValue(JSONArray{new JSONValue(-0.0), new JSONValue(123456789012345.0),
                                new JSONValue(0.5), new JSONValue(true), new JSONValue()});
    JSONValue v(store);
    for (bool asciiOnly : {false, true}) {
        SCOPED_TRACE(asciiOnly);
        const std::wstring text = v.Stringify(false, asciiOnly);
        std::unique_ptr<JSONValue> back(JSON::Parse(text.c_str()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->ObjectKeys(), v.ObjectKeys());
        EXPECT_EQ(back->Child(L"n")->Stringify(), v.Child(L"n")->Stringify());
        EXPECT_EQ(back->AsObject().at(every)->AsString(), every);
        EXPECT_TRUE(std::signbit(back->Child(L"n")->Child(std::size_t{0})->AsNumber()));
    }
}

TEST(JSONStringify, LongString_isWrittenWhole) {
    std::wstring content;
    for (int i = 0; i < 100000; ++i) content += L"0123456789/\u00e9\"";
    std::wstring expected = L"\"";
    for (int i = 0; i < 100000; ++i) expected += L"0123456789\\/\u00e9\\\"";
    expected += L"\"";
    EXPECT_EQ(JSONValue(content).Stringify(), expected);
}

// The counted length is the one the compact text has once converted to UTF-8,
// for every kind of character the serializer treats apart; a limit stops the
// count early with a result above it.
TEST(JSONStringify, Utf8Length_isTheLengthOfTheCompactTextInUtf8) {
    const std::wstring texts[] = {
        L"",
        L"plain ascii",
        L"quote \" backslash \\ slash /",
        L"\b\f\n\r\t and \x01\x1f",
        L"\x7f del",
        L"\u00e9\u07ff\u0800\uffff",
        // A pair, a lone lead before ASCII, a lone lead at the end, a lone trail.
        std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'x', wchar_t(0xD800), L'y', wchar_t(0xDC00),
                     wchar_t(0xD800)},
        // A lead before an escaped character is alone too.
        std::wstring{wchar_t(0xD800), L'"'},
        // Elements beyond 16 bits count as their low 16 bits, as the converter takes them.
        std::wstring{wchar_t(0x1D83D), wchar_t(0x1DE00), wchar_t(0x10041)},
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(toNarrow(JSONValue(text).Stringify(false, true)));
        const JSONValue value(text);
        EXPECT_EQ(value.Utf8Length(), toUtf8(value.Stringify(false, false)).size());
    }

    JSONObject members;
    members[L"k\u00e9y"] = new JSONValue(std::wstring(L"v\"al"));
    members[L"n"] = new JSONValue(-2.5);
    members[L"z"] = new JSONValue(std::numeric_limits<double>::infinity());
    JSONArray elements;
    elements.push_back(new JSONValue());
    elements.push_back(new JSONValue(true));
    elements.push_back(new JSONValue(false));
    elements.push_back(new JSONValue(JSONObject()));
    elements.push_back(new JSONValue(JSONArray()));
    members[L"a"] = new JSONValue(elements);
    const JSONValue tree(members);
    EXPECT_EQ(tree.Utf8Length(), toUtf8(tree.Stringify(false, false)).size());

    const JSONValue longString(std::wstring(100000, L'a'));
    EXPECT_GT(longString.Utf8Length(10), 10u);
    EXPECT_LT(longString.Utf8Length(10), 100u);
    EXPECT_GT(tree.Utf8Length(5), 5u);
}

}  // namespace
