#pragma once

#include <cstddef>
#include <string>

#include "json/JSONValue.h"

// Document entry points and the token readers shared by the value parser.
//
// Text is wide text holding UTF-16 code units, one per wchar_t; the first NUL ends it.
// Every reader works on a cursor (a pointer to the current character) that it advances in
// place. Parsing reports failure only as a null result, with everything built so far freed.
//
// Nesting bound: arrays and objects may nest at most JSON::MaxDepth levels deep (a root
// array counts as level 1). Deeper text parses to null, so no input can exhaust the stack
// through the recursive descent.
class JSON {
public:
    static constexpr std::size_t MaxDepth = 512;

    JSON() = delete;

    // Parses one complete document; null on failure. The caller owns the result.
    static JSONValue* Parse(const wchar_t* data);
    // Converts narrow text with the current locale's multibyte conversion, then parses it;
    // null on an invalid sequence. The conversion gives whole code points, not UTF-16 units.
    static JSONValue* Parse(const char* data);
    // Compact, ASCII-only text of the value; the empty string for a null pointer.
    static std::wstring Stringify(const JSONValue* value);

    // Skips space, tab, CR and LF only; true when text remains after them.
    static bool SkipWhitespace(const wchar_t** data);
    // Reads a string's content from just past its opening quote up to and including the
    // closing quote, translating escapes; false on an unterminated string, a bad escape or
    // a raw control character other than tab.
    static bool ExtractString(const wchar_t** data, std::wstring& str);
    // Consumes a run of decimal digits as a whole number.
    static double ParseInt(const wchar_t** data);
    // Consumes a run of decimal digits as the digits after a decimal point.
    static double ParseDecimal(const wchar_t** data);
};
