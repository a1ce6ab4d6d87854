#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "json/JSON.h"
#include "json/JSONValue.h"
#include "tests/unit/json/AllocationCounter.h"

namespace {

// A rendering of a tree that shows what the serializer would round away: numbers with 17
// digits and their sign, strings code unit for code unit.
std::string describe(const JSONValue& v) {
    if (v.IsNull()) return "null";
    if (v.IsBool()) return v.AsBool() ? "true" : "false";
    if (v.IsNumber()) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", v.AsNumber());
        return buffer;
    }
    if (v.IsString()) {
        std::string out = "\"";
        for (wchar_t c : v.AsString()) {
            const unsigned u = std::char_traits<wchar_t>::to_int_type(c);
            if (u >= 0x20 && u < 0x7F && c != L'\\' && c != L'"') {
                out += static_cast<char>(c);
            } else {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "<%X>", u);
                out += buffer;
            }
        }
        return out + "\"";
    }
    std::string out = v.IsArray() ? "[" : "{";
    if (v.IsArray()) {
        for (const JSONValue* element : v.AsArray()) {
            if (out.size() > 1) out += ",";
            out += describe(*element);
        }
    } else {
        for (const auto& member : v.AsObject()) {
            if (out.size() > 1) out += ",";
            out += describe(JSONValue(member.first)) + ":" + describe(*member.second);
        }
    }
    return out + (v.IsArray() ? "]" : "}");
}

// Parses from a heap buffer that ends exactly at the terminator, so that under the address
// sanitizer any read past the end of the text is caught.
std::unique_ptr<JSONValue> parseExact(const std::wstring& text) {
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[text.size() + 1]);
    std::copy(text.begin(), text.end(), buffer.get());
    buffer[text.size()] = 0;
    return std::unique_ptr<JSONValue>(JSON::Parse(buffer.get()));
}

struct ParseCase {
    const wchar_t* input;
    const char* expected;  // describe() of the result; nullptr when the parse must fail
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class JSONParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(JSONParseTable, Parse_givesTheExpectedTreeOrNull) {
    const ParseCase& c = GetParam();
    const std::ptrdiff_t before = liveAllocations();
    {
        std::unique_ptr<JSONValue> result = parseExact(c.input);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << describe(*result);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(describe(*result), c.expected);
        }
    }
    // A failed parse frees whatever it had built.
    EXPECT_EQ(liveAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JSONParseTable,
    testing::Values(
        ParseCase{L"", nullptr}, ParseCase{L" \t\r\n \n", nullptr}, ParseCase{L"{}", "{}"},
        ParseCase{L"{ }", "{}"}, ParseCase{L"[]", "[]"}, ParseCase{L"[ ]", "[]"},
        ParseCase{L"42", "42"}, ParseCase{L"TRUE", "true"}, ParseCase{L"FaLsE", "false"},
        ParseCase{L"nUlL", "null"}, ParseCase{L"nullx", nullptr}, ParseCase{L"[nullx]", nullptr},
        ParseCase{L"[true, false ,null]", "[true,false,null]"}, ParseCase{L"[1,]", nullptr},
        ParseCase{L"[,1]", nullptr}, ParseCase{L"-0", "-0"}, ParseCase{L"01", nullptr},
        ParseCase{L"[01]", nullptr}, ParseCase{L"1.", nullptr}, ParseCase{L".5", nullptr},
        ParseCase{L"+1", nullptr}, ParseCase{L"-", nullptr}, ParseCase{L"--1", nullptr},
        ParseCase{L"1e", nullptr}, ParseCase{L"1e+", nullptr}, ParseCase{L"2.5E+3", "2500"},
        ParseCase{L"1.5e-3", "0.0015"}, ParseCase{L"1e05", "100000"}, ParseCase{L"1e400", "inf"},
        ParseCase{L"-1e400", "-inf"}, ParseCase{L"1e-400", "0"},
        ParseCase{L"0.3", "0.30000000000000004"},
        // Whitespace is the four JSON characters only.
        ParseCase{L"\f{}", nullptr}, ParseCase{L"\v{}", nullptr}, ParseCase{L"\u00a0{}", nullptr},
        ParseCase{L" \n {\"a\":1} \n ", "{\"a\":1}"}, ParseCase{L"{\"a\":1} x", nullptr},
        ParseCase{L"{\"a\":1}{\"b\":2}", nullptr}, ParseCase{L"\"abc\"", "\"abc\""},
        ParseCase{L"{\"a\":1,}", nullptr}, ParseCase{L"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        ParseCase{L"{\"b\":[1,{\"c\":null}],\"a\":\"x\"}", "{\"a\":\"x\",\"b\":[1,{\"c\":null}]}"},
        ParseCase{L"{a\":1}", nullptr}, ParseCase{L"{\"a\" 1}", nullptr},
        ParseCase{L"{\"a\":}", nullptr}, ParseCase{L"{\"a\":1 \"b\":2}", nullptr},
        ParseCase{L"[1 2]", nullptr},
        // Cut anywhere, a document fails, and values built before the cut are freed.
        ParseCase{L"[", nullptr}, ParseCase{L"{", nullptr},
        ParseCase{L"[\"long enough to be allocated on the heap\", [1, {\"k\":", nullptr},
        ParseCase{L"{\"a\":[\"long enough to be allocated on the heap\"]", nullptr},
        ParseCase{L"tru", nullptr}, ParseCase{L"fals", nullptr}, ParseCase{L"nul", nullptr},
        ParseCase{L"\"abc", nullptr}, ParseCase{L"\"abc\\", nullptr},
        ParseCase{L"\"\\u12", nullptr},
        // String content.
        ParseCase{L"\"a\tb\"", "\"a<9>b\""}, ParseCase{L"\"a\nb\"", nullptr},
        ParseCase{L"\"a\x01\"", nullptr}, ParseCase{L"\"\\u00e9\"", "\"<E9>\""},
        ParseCase{L"\"\\u00E9\"", "\"<E9>\""}, ParseCase{L"\"\\u00g9\"", nullptr},
        ParseCase{L"\"\\u00e\"", nullptr}, ParseCase{L"\"\\x41\"", nullptr},
        ParseCase{L"\"\\/\"", "\"/\""},
        ParseCase{L"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"<22><5C><8><C><A><D><9>\""},
        ParseCase{L"\"a\\u0000b\"", "\"a<0>b\""},
        ParseCase{L"\"\\uD83D\\uDE00\\uDC00\"", "\"<D83D><DE00><DC00>\""},
        ParseCase{L"\"\u00e9\xD83D\xDE00\x7F\"", "\"<E9><D83D><DE00><7F>\""},
        ParseCase{L"{\"\\u00e9\":\"\"}", "{\"<E9>\":\"\"}"}));

TEST(JSONParse, FirstNulEndsTheText) {
    const std::wstring padded(L"{\"a\":true}\0\0garbage", 19);
    std::unique_ptr<JSONValue> v(JSON::Parse(padded.c_str()));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(describe(*v), "{\"a\":true}");
}

TEST(JSONParse, ValueParse_leavesTheCursorJustAfterTheValue) {
    // Nothing checks what follows a literal; the caller fails on it.
    const wchar_t* text = L"truex";
    const wchar_t* cursor = text;
    std::unique_ptr<JSONValue> v(JSONValue::Parse(&cursor));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->AsBool());
    EXPECT_EQ(cursor, text + 4);

    text = L"-12.5e1,";
    cursor = text;
    v.reset(JSONValue::Parse(&cursor));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->AsNumber(), -125.0);
    EXPECT_EQ(*cursor, L',');

    // No whitespace is skipped before the value.
    text = L" 1";
    cursor = text;
    EXPECT_EQ(JSONValue::Parse(&cursor), nullptr);
}

std::wstring nestedArrays(std::size_t depth, bool closed) {
    std::wstring text(depth, L'[');
    if (closed) text.append(depth, L']');
    return text;
}

std::wstring nestedObjects(std::size_t depth) {
    std::wstring text;
    for (std::size_t i = 0; i < depth; ++i) text += L"{\"a\":";
    text += L"1";
    text.append(depth, L'}');
    return text;
}

TEST(JSONParse, NestingUpToTheBound_parses) {
    std::unique_ptr<JSONValue> arrays = parseExact(nestedArrays(JSON::MaxDepth, true));
    ASSERT_NE(arrays, nullptr);
    const JSONValue* v = arrays.get();
    std::size_t depth = 0;
    for (; v->IsArray() && v->CountChildren() == 1; ++depth) v = v->AsArray()[0];
    EXPECT_TRUE(v->IsArray());
    EXPECT_EQ(depth, JSON::MaxDepth - 1);  // the innermost is the empty array
    EXPECT_NE(parseExact(nestedObjects(JSON::MaxDepth)), nullptr);

    // Mixed nesting counts arrays and objects alike.
    std::wstring mixed;
    for (std::size_t i = 0; i < JSON::MaxDepth / 2; ++i) mixed += L"[{\"k\":";
    mixed += L"0";
    for (std::size_t i = 0; i < JSON::MaxDepth / 2; ++i) mixed += L"}]";
    EXPECT_NE(parseExact(mixed), nullptr);
}

TEST(JSONParse, NestingBeyondTheBound_givesNullWithoutExhaustingTheStack) {
    const std::ptrdiff_t before = liveAllocations();
    EXPECT_EQ(parseExact(nestedArrays(JSON::MaxDepth + 1, true)), nullptr);
    EXPECT_EQ(parseExact(nestedObjects(JSON::MaxDepth + 1)), nullptr);
    EXPECT_EQ(parseExact(nestedArrays(100000, false)), nullptr);
    EXPECT_EQ(parseExact(nestedArrays(100000, true)), nullptr);
    EXPECT_EQ(parseExact(L"[" + nestedObjects(JSON::MaxDepth) + L"]"), nullptr);
    EXPECT_EQ(liveAllocations(), before);
}

TEST(JSONParse, HugeExponents_endWithInfinityOrZero) {
    // Scaling one power of ten per unit of the exponent would take practically forever here.
    const struct {
        const wchar_t* input;
        double expected;
    } cases[] = {
        {L"1e999999999", HUGE_VAL},
        {L"-1e99999999999999999999", -HUGE_VAL},
        {L"1e-99999999999999999999", 0.0},
        {L"0e99999999999999999999", 0.0},
        {L"[1E+99999999999999999999,2]", HUGE_VAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.input)));
        std::unique_ptr<JSONValue> v = parseExact(c.input);
        ASSERT_NE(v, nullptr);
        const JSONValue* number = v->IsArray() ? v->AsArray()[0] : v.get();
        ASSERT_TRUE(number->IsNumber());
        EXPECT_EQ(number->AsNumber(), c.expected);
    }
}

TEST(JSONParse, LongString_keepsEveryCodeUnit) {
    std::wstring content;
    for (int i = 0; i < 200000; ++i) content += L"abcdefgh\u00e9\xD83D\xDE00";
    std::wstring text = L"{\"contentFile\":\"" + content + L"\\n" + content + L"\"}";
    std::unique_ptr<JSONValue> v = parseExact(text);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->HasChild(L"contentFile"));
    EXPECT_EQ(v->Child(L"contentFile")->AsString(), content + L"\n" + content);
}

// Restores the process locale after a test that changes it.
class LocaleGuard {
public:
    LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
    ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

TEST(JSONParse, NarrowText_isConvertedWithTheCurrentLocale) {
    LocaleGuard guard;
    std::unique_ptr<JSONValue> v(JSON::Parse("{\"a\": [1, \"x\"]}"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(describe(*v), "{\"a\":[1,\"x\"]}");
    EXPECT_EQ(std::unique_ptr<JSONValue>(JSON::Parse("[1,]")), nullptr);
    EXPECT_EQ(std::unique_ptr<JSONValue>(JSON::Parse("")), nullptr);

    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    v.reset(JSON::Parse("\"\xC3\xA9\""));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->AsString(), L"\u00e9");
    // An invalid multibyte sequence fails the parse.
    EXPECT_EQ(std::unique_ptr<JSONValue>(JSON::Parse("\"\xC3\"")), nullptr);
}

}  // namespace

// Any allocation of a parse may fail, the one that stores a parsed child in its parent's
// array or object among them: the parse then throws, and everything it had built is freed,
// the child that was not stored yet included.
TEST(JSONParse, AllocationFailingAnywhere_freesEverythingBuilt) {
    const std::wstring documents[] = {
        L"[\"a long enough string 1\",\"a long enough string 2\",\"a long enough string 3\","
        L"\"a long enough string 4\",\"a long enough string 5\"]",
        L"{\"k1\":\"a long enough string 1\",\"k2\":[\"a long enough string 2\"],"
        L"\"k3\":{\"k4\":\"a long enough string 3\"}}",
    };
    for (const std::wstring& document : documents) {
        bool completed = false;
        for (std::ptrdiff_t failAt = 0; !completed && failAt < 1000; ++failAt) {
            SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
            const std::ptrdiff_t before = liveAllocations();
            try {
                failAllocationAfter(failAt);
                std::unique_ptr<JSONValue> tree(JSON::Parse(document.c_str()));
                failAllocationAfter(-1);
                completed = tree != nullptr;
                ASSERT_TRUE(completed);
            } catch (const std::bad_alloc&) {
                failAllocationAfter(-1);
            }
            EXPECT_EQ(liveAllocations(), before);
        }
        EXPECT_TRUE(completed);
    }
}
