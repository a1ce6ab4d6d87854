#include "json/JSON.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

JSONValue* JSON::Parse(const char* data) {
    if (data == nullptr) return nullptr;
    const std::size_t length = std::strlen(data);
    std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[length + 1]);
    if (!wide) return nullptr;
    // Converting the terminator too leaves the buffer NUL-terminated.
    if (std::mbstowcs(wide.get(), data, length + 1) == static_cast<std::size_t>(-1)) {
        return nullptr;
    }
    return Parse(wide.get());
}

JSONValue* JSON::Parse(const wchar_t* data) {
    if (data == nullptr) return nullptr;
    if (!SkipWhitespace(&data)) return nullptr;

    JSONValue* value = JSONValue::Parse(&data);
    if (value == nullptr) return nullptr;

    // Only whitespace may follow the root.
    if (SkipWhitespace(&data)) {
        delete value;
        return nullptr;
    }
    return value;
}

std::wstring JSON::Stringify(const JSONValue* value) {
    if (value == nullptr) return std::wstring();
    return value->Stringify(false, true);
}

bool JSON::SkipWhitespace(const wchar_t** data) {
    while (**data == L' ' || **data == L'\t' || **data == L'\r' || **data == L'\n') ++(*data);
    return **data != 0;
}

namespace {

// Code units are compared as unsigned values: wchar_t is signed here, and a unit that does
// not fit in 31 bits must not pass for a control character.
inline std::uint32_t unit(wchar_t c) { return static_cast<std::uint32_t>(c); }

// A string's plain characters: everything but the quote, the backslash and the raw control
// characters other than tab (the terminating NUL among them). A table for the ASCII range
// keeps the test to one comparison and one load per character.
struct PlainTable {
    bool ascii[0x80];
    constexpr PlainTable() : ascii() {
        for (int c = 0x20; c < 0x80; ++c) ascii[c] = c != '"' && c != '\\';
        ascii[static_cast<int>('\t')] = true;
    }
};
constexpr PlainTable plain;

inline bool isPlainStringChar(wchar_t c) {
    const std::uint32_t u = unit(c);
    return u < 0x80 ? plain.ascii[u] : true;
}

inline int hexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Raw characters from p up to the closing quote or the end of the text, escapes counted as
// written: never fewer than the string's content once its escapes are translated.
std::size_t rawLengthToClose(const wchar_t* p) {
    const wchar_t* q = p;
    while (*q != 0 && *q != L'"') q += (*q == L'\\' && q[1] != 0) ? 2 : 1;
    return static_cast<std::size_t>(q - p);
}

}  // namespace

bool JSON::ExtractString(const wchar_t** data, std::wstring& str) {
    str.clear();
    const wchar_t* p = *data;
    bool reserved = false;
    for (;;) {
        // Append the run of plain characters in one call, so long strings stay cheap.
        const wchar_t* run = p;
        while (isPlainStringChar(*p)) ++p;
        if (*p == L'\\' && !reserved) {
            // With escapes the content comes in pieces: room for all of it at once means the
            // string never moves, so no partial copy of it is left behind in freed memory.
            reserved = true;
            str.reserve(str.size() + static_cast<std::size_t>(p - run) + rawLengthToClose(p));
        }
        if (p != run) str.append(run, static_cast<std::size_t>(p - run));

        if (*p == L'"') {
            *data = p + 1;
            return true;
        }
        if (*p != L'\\') {
            // The end of the text, or a raw control character.
            *data = p;
            return false;
        }

        // clang-format off
        ++p;  // onto the escape character
        switch (*p) {
            case L'"': str.push_back(L'"'); break;
            case L'\\': str.push_back(L'\\'); break;
            case L'/': str.push_back(L'/'); break;
            case L'b': str.push_back(L'\b'); break;
            case L'f': str.push_back(L'\f'); break;
            case L'n': str.push_back(L'\n'); break;
            case L'r': str.push_back(L'\r'); break;
            case L't': str.push_back(L'\t'); break;
            // clang-format on
            case L'u': {
                // Each digit is checked before the next is read, so a terminator among the
                // four stops the scan before anything past it is touched.
                std::uint32_t codeUnit = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit = hexDigitValue(p[i]);
                    if (digit < 0) {
                        *data = p;
                        return false;
                    }
                    codeUnit = (codeUnit << 4) | static_cast<std::uint32_t>(digit);
                }
                // Surrogates pass through unpaired: the text is already UTF-16.
                str.push_back(static_cast<wchar_t>(codeUnit));
                p += 4;
                break;
            }
            default:
                *data = p;
                return false;
        }
        ++p;
    }
}

double JSON::ParseInt(const wchar_t** data) {
    double integer = 0;
    while (**data >= L'0' && **data <= L'9') {
        integer = integer * 10 + (**data - L'0');
        ++(*data);
    }
    return integer;
}

double JSON::ParseDecimal(const wchar_t** data) {
    double decimal = 0.0;
    double factor = 0.1;
    while (**data >= L'0' && **data <= L'9') {
        decimal = decimal + (**data - L'0') * factor;
        factor *= 0.1;
        ++(*data);
    }
    return decimal;
}
