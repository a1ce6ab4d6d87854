#include "json/JSONValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "json/JSON.h"
#include "text/Wipe.h"

namespace {

inline std::uint32_t unit(wchar_t c) { return static_cast<std::uint32_t>(c); }

// True when none of the next n characters is the terminator: the literals are compared only
// after this, so the comparison never reads past the end of the text.
bool hasChars(const wchar_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == 0) return false;
    }
    return true;
}

// Literals are matched ignoring the case of ASCII letters only, whatever the locale says
// about other characters.
bool matchesLiteral(const wchar_t* p, const wchar_t* literal) {
    for (; *literal != 0; ++p, ++literal) {
        wchar_t c = *p;
        if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
        if (c != *literal) return false;
    }
    return true;
}

// Owns the children collected while an array or object is being parsed, so every way out of
// a failed parse frees them.
struct ArrayGuard {
    JSONArray store;
    ~ArrayGuard() {
        for (JSONValue* v : store) delete v;
    }
};

struct ObjectGuard {
    JSONObject store;
    ~ObjectGuard() {
        for (auto& member : store) delete member.second;
    }
};

const std::wstring emptyString;
const JSONArray emptyArray;
const JSONObject emptyObject;

}  // namespace

JSONValue::JSONValue() : type(JSONType_Null), number_value(0) {}

JSONValue::JSONValue(const wchar_t* char_value)
    : type(JSONType_String), string_value(new std::wstring(char_value)) {}

JSONValue::JSONValue(const std::wstring& string_value_)
    : type(JSONType_String), string_value(new std::wstring(string_value_)) {}

JSONValue::JSONValue(bool bool_value_) : type(JSONType_Bool), bool_value(bool_value_) {}

JSONValue::JSONValue(double number_value_) : type(JSONType_Number), number_value(number_value_) {}

JSONValue::JSONValue(const JSONArray& array_value_)
    : type(JSONType_Array), array_value(new JSONArray(array_value_)) {}

JSONValue::JSONValue(const JSONObject& object_value_)
    : type(JSONType_Object), object_value(new JSONObject(object_value_)) {}

JSONValue::JSONValue(const JSONValue& source) : type(source.type), number_value(0) {
    switch (source.type) {
        case JSONType_String:
            string_value = new std::wstring(*source.string_value);
            break;
        case JSONType_Bool:
            bool_value = source.bool_value;
            break;
        case JSONType_Number:
            number_value = source.number_value;
            break;
        case JSONType_Array: {
            ArrayGuard copy;
            copy.store.reserve(source.array_value->size());
            for (const JSONValue* element : *source.array_value) {
                std::unique_ptr<JSONValue> child(new JSONValue(*element));
                copy.store.push_back(child.get());
                static_cast<void>(child.release());
            }
            array_value = new JSONArray();
            array_value->swap(copy.store);
            break;
        }
        case JSONType_Object: {
            ObjectGuard copy;
            for (const auto& member : *source.object_value) {
                // Insertion in key order: each new member goes at the end of the tree.
                std::unique_ptr<JSONValue> child(new JSONValue(*member.second));
                copy.store.emplace_hint(copy.store.end(), member.first, child.get());
                static_cast<void>(child.release());
            }
            object_value = new JSONObject();
            object_value->swap(copy.store);
            break;
        }
        case JSONType_Null:
            break;
    }
}

JSONValue::~JSONValue() {
    switch (type) {
        case JSONType_Array:
            for (JSONValue* element : *array_value) delete element;
            delete array_value;
            break;
        case JSONType_Object:
            for (auto& member : *object_value) delete member.second;
            delete object_value;
            break;
        case JSONType_String:
            // Request strings carry the PIN and the document; answers echo them.
            wipeString(*string_value);
            delete string_value;
            break;
        case JSONType_Null:
        case JSONType_Bool:
        case JSONType_Number:
            break;
    }
}

bool JSONValue::IsNull() const { return type == JSONType_Null; }
bool JSONValue::IsString() const { return type == JSONType_String; }
bool JSONValue::IsBool() const { return type == JSONType_Bool; }
bool JSONValue::IsNumber() const { return type == JSONType_Number; }
bool JSONValue::IsArray() const { return type == JSONType_Array; }
bool JSONValue::IsObject() const { return type == JSONType_Object; }

const std::wstring& JSONValue::AsString() const {
    return type == JSONType_String ? *string_value : emptyString;
}
bool JSONValue::AsBool() const { return type == JSONType_Bool ? bool_value : false; }
double JSONValue::AsNumber() const { return type == JSONType_Number ? number_value : 0.0; }
const JSONArray& JSONValue::AsArray() const {
    return type == JSONType_Array ? *array_value : emptyArray;
}
const JSONObject& JSONValue::AsObject() const {
    return type == JSONType_Object ? *object_value : emptyObject;
}

std::size_t JSONValue::CountChildren() const {
    switch (type) {
        case JSONType_Array:
            return array_value->size();
        case JSONType_Object:
            return object_value->size();
        default:
            return 0;
    }
}

bool JSONValue::HasChild(std::size_t index) const {
    return type == JSONType_Array && index < array_value->size();
}

JSONValue* JSONValue::Child(std::size_t index) {
    return HasChild(index) ? (*array_value)[index] : nullptr;
}

bool JSONValue::HasChild(const wchar_t* name) const {
    return type == JSONType_Object && name != nullptr && object_value->count(name) != 0;
}

JSONValue* JSONValue::Child(const wchar_t* name) {
    if (type != JSONType_Object || name == nullptr) return nullptr;
    const auto it = object_value->find(name);
    return it == object_value->end() ? nullptr : it->second;
}

std::vector<std::wstring> JSONValue::ObjectKeys() const {
    std::vector<std::wstring> keys;
    if (type == JSONType_Object) {
        keys.reserve(object_value->size());
        for (const auto& member : *object_value) keys.push_back(member.first);
    }
    return keys;
}

// ---- Parsing ----

JSONValue* JSONValue::Parse(const wchar_t** data) { return Parse(data, 0); }

JSONValue* JSONValue::Parse(const wchar_t** data, std::size_t depth) {
    const wchar_t c = **data;
    if (c == L'"') {
        ++(*data);
        std::wstring str;
        if (!JSON::ExtractString(data, str)) {
            wipeString(str);
            return nullptr;
        }
        // Hand the buffer over instead of copying it: request strings can be tens of MiB.
        JSONValue* value = new JSONValue(std::wstring());
        value->string_value->swap(str);
        return value;
    }
    if ((hasChars(*data, 4) && matchesLiteral(*data, L"true")) ||
        (hasChars(*data, 5) && matchesLiteral(*data, L"false"))) {
        const bool value = matchesLiteral(*data, L"true");
        *data += value ? 4 : 5;
        return new JSONValue(value);
    }
    if (hasChars(*data, 4) && matchesLiteral(*data, L"null")) {
        *data += 4;
        return new JSONValue();
    }
    if (c == L'-' || (c >= L'0' && c <= L'9')) return ParseNumber(data);
    if (c == L'{' || c == L'[') {
        // Refusing deep nesting keeps the recursion within a fixed amount of stack.
        if (depth >= JSON::MaxDepth) return nullptr;
        return c == L'{' ? ParseObject(data, depth + 1) : ParseArray(data, depth + 1);
    }
    return nullptr;
}

JSONValue* JSONValue::ParseNumber(const wchar_t** data) {
    bool negative = false;
    if (**data == L'-') {
        negative = true;
        ++(*data);
    }

    double number;
    if (**data == L'0') {
        // A leading zero is the whole integer part; a digit after it is not consumed.
        ++(*data);
        number = 0;
    } else if (**data >= L'1' && **data <= L'9') {
        number = JSON::ParseInt(data);
    } else {
        return nullptr;
    }

    if (**data == L'.') {
        ++(*data);
        if (!(**data >= L'0' && **data <= L'9')) return nullptr;
        number += JSON::ParseDecimal(data);
    }

    if (**data == L'e' || **data == L'E') {
        ++(*data);
        bool negativeExponent = false;
        if (**data == L'-' || **data == L'+') {
            negativeExponent = **data == L'-';
            ++(*data);
        }
        if (!(**data >= L'0' && **data <= L'9')) return nullptr;
        const double exponent = JSON::ParseInt(data);
        // Scaling one power of ten at a time; once the value is 0 or infinite further steps
        // cannot change it, so a huge exponent ends early.
        for (double k = 0; k < exponent; k += 1) {
            number = negativeExponent ? number / 10 : number * 10;
            if (number == 0 || std::isinf(number)) break;
        }
    }

    if (negative) number = -number;
    return new JSONValue(number);
}

JSONValue* JSONValue::ParseArray(const wchar_t** data, std::size_t depth) {
    ++(*data);  // past "["
    ArrayGuard array;
    for (;;) {
        if (!JSON::SkipWhitespace(data)) return nullptr;
        // An empty array closes only before the first element, so "[1,]" fails.
        if (array.store.empty() && **data == L']') {
            ++(*data);
            JSONValue* value = new JSONValue(array.store);
            array.store.clear();
            return value;
        }

        // Owned until the store has it: a push_back that throws frees (and wipes) it.
        std::unique_ptr<JSONValue> element(Parse(data, depth));
        if (!element) return nullptr;
        array.store.push_back(element.get());
        static_cast<void>(element.release());

        if (!JSON::SkipWhitespace(data)) return nullptr;
        if (**data == L']') {
            ++(*data);
            JSONValue* value = new JSONValue(array.store);
            array.store.clear();
            return value;
        }
        if (**data != L',') return nullptr;
        ++(*data);
    }
}

JSONValue* JSONValue::ParseObject(const wchar_t** data, std::size_t depth) {
    ++(*data);  // past "{"
    ObjectGuard object;
    std::wstring key;
    for (;;) {
        if (!JSON::SkipWhitespace(data)) return nullptr;
        if (object.store.empty() && **data == L'}') {
            ++(*data);
            JSONValue* value = new JSONValue(object.store);
            object.store.clear();
            return value;
        }

        if (**data != L'"') return nullptr;
        ++(*data);
        if (!JSON::ExtractString(data, key)) return nullptr;

        if (!JSON::SkipWhitespace(data)) return nullptr;
        if (**data != L':') return nullptr;
        ++(*data);

        if (!JSON::SkipWhitespace(data)) return nullptr;
        // Owned until the store has it: an insertion that throws frees (and wipes) it.
        std::unique_ptr<JSONValue> member(Parse(data, depth));
        if (!member) return nullptr;

        // The last occurrence of a key wins.
        auto it = object.store.find(key);
        if (it != object.store.end()) {
            delete it->second;
            it->second = member.release();
        } else {
            object.store.emplace(std::move(key), member.get());
            static_cast<void>(member.release());
        }

        if (!JSON::SkipWhitespace(data)) return nullptr;
        if (**data == L'}') {
            ++(*data);
            JSONValue* value = new JSONValue(object.store);
            object.store.clear();
            return value;
        }
        if (**data != L',') return nullptr;
        ++(*data);
    }
}

// ---- Serialization ----

std::wstring JSONValue::Stringify(bool prettyprint, bool asciiOnly) const {
    return StringifyImpl(prettyprint ? 1 : 0, asciiOnly);
}

namespace {

// Room for a typical answer at once; a longer text grows geometrically, which is
// cheaper than measuring the exact length in a pass of its own first.
constexpr std::size_t textGuess = 1024;

}  // namespace

std::wstring JSONValue::StringifyImpl(std::size_t indentDepth, bool asciiOnly) const {
    SecretWString out;
    out.reserve(textGuess);
    AppendTo(out, indentDepth, asciiOnly);
    // One block of the final size; the working buffer wipes itself as it goes.
    return std::wstring(out.data(), out.size());
}

std::wstring JSONValue::StringifyString(const std::wstring& str, bool asciiOnly) {
    SecretWString out;
    // The quotes and the characters themselves; escapes grow it further.
    out.reserve(str.size() + 2);
    AppendString(out, str, asciiOnly);
    return std::wstring(out.data(), out.size());
}

std::wstring JSONValue::Indent(std::size_t depth) {
    SecretWString out;
    AppendIndent(out, depth);
    return std::wstring(out.data(), out.size());
}

namespace {

inline std::size_t indentLength(std::size_t depth) { return depth > 1 ? 2 * (depth - 1) : 0; }

// The number as %.15g writes it in the "C" locale; empty for infinity and NaN. to_chars is
// used because it ignores the process locale, so the decimal point is always ".".
std::size_t formatNumber(double value, char (&buffer)[64]) {
    if (std::isinf(value) || std::isnan(value)) return 0;
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return static_cast<std::size_t>(result.ptr - buffer);
}

}  // namespace

void JSONValue::AppendIndent(SecretWString& out, std::size_t depth) {
    out.append(indentLength(depth), L' ');
}

void JSONValue::AppendNumber(SecretWString& out, double value) {
    char buffer[64];
    const std::size_t length = formatNumber(value, buffer);
    if (length == 0) {
        out.append(L"null");
        return;
    }
    out.append(buffer, buffer + length);
}

namespace {

const wchar_t hexDigits[] = L"0123456789ABCDEF";

void appendUnitEscape(SecretWString& out, std::uint32_t codeUnit) {
    const wchar_t escape[6] = {L'\\',
                               L'u',
                               hexDigits[(codeUnit >> 12) & 0xF],
                               hexDigits[(codeUnit >> 8) & 0xF],
                               hexDigits[(codeUnit >> 4) & 0xF],
                               hexDigits[codeUnit & 0xF]};
    out.append(escape, 6);
}

// Characters that go out as they are: printable ASCII other than the three escaped ones, and
// with asciiOnly off also DEL and everything above it. A table for the ASCII range keeps the
// test to one comparison and one load per character.
struct VerbatimTable {
    bool ascii[0x80];
    constexpr VerbatimTable() : ascii() {
        for (int c = 0x20; c < 0x7F; ++c) ascii[c] = c != '"' && c != '\\' && c != '/';
    }
};
constexpr VerbatimTable verbatim;

inline bool isVerbatim(wchar_t c, bool asciiOnly) {
    const std::uint32_t u = unit(c);
    if (u < 0x7F) return verbatim.ascii[u];
    return !asciiOnly;
}

}  // namespace

void JSONValue::AppendString(SecretWString& out, const std::wstring& str, bool asciiOnly) {
    out.push_back(L'"');
    const wchar_t* p = str.data();
    const wchar_t* const end = p + str.size();
    while (p != end) {
        // Copy the run of characters that need no escape in one call.
        const wchar_t* run = p;
        while (p != end && isVerbatim(*p, asciiOnly)) ++p;
        if (p != run) out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;

        const wchar_t c = *p++;
        // clang-format off
        switch (c) {
            case L'"': out.append(L"\\\""); break;
            case L'\\': out.append(L"\\\\"); break;
            case L'/': out.append(L"\\/"); break;
            case L'\b': out.append(L"\\b"); break;
            case L'\f': out.append(L"\\f"); break;
            case L'\n': out.append(L"\\n"); break;
            case L'\r': out.append(L"\\r"); break;
            case L'\t': out.append(L"\\t"); break;
            // clang-format on
            default: {
                // Control characters without a short escape are escaped in either mode, as
                // a browser's JSON reader refuses them raw; anything else reaching here is
                // outside printable ASCII with asciiOnly on.
                const std::uint32_t u = unit(c);
                if (u <= 0xFFFF) {
                    appendUnitEscape(out, u);
                } else if (u <= 0x10FFFF) {
                    // Not a UTF-16 unit (narrow input converts to whole code points): write
                    // the character as its surrogate pair instead of truncating it.
                    const std::uint32_t v = u - 0x10000;
                    appendUnitEscape(out, 0xD800 + (v >> 10));
                    appendUnitEscape(out, 0xDC00 + (v & 0x3FF));
                } else {
                    appendUnitEscape(out, 0xFFFD);
                }
                break;
            }
        }
    }
    out.push_back(L'"');
}

std::size_t JSONValue::StringUtf8Length(const std::wstring& str, std::size_t limit) {
    std::size_t length = 2;  // the quotes
    const std::size_t n = str.size();
    for (std::size_t i = 0; i < n && length <= limit; ++i) {
        const std::uint32_t u = unit(str[i]);
        if (u < 0x7F && verbatim.ascii[u]) {
            ++length;
            continue;
        }
        if (u < 0x80) {
            // The short escapes take two bytes, every other control character \uXXXX.
            const bool shortEscape = u == '"' || u == '\\' || u == '/' || u == '\b' || u == '\f' ||
                                     u == '\n' || u == '\r' || u == '\t';
            length += shortEscape ? 2 : (u == 0x7F ? 1 : 6);
            continue;
        }
        // Written as it is, and converted as appendUtf8 converts a UTF-16 unit (its
        // low 16 bits): a lead surrogate followed by a trail one makes four bytes, a
        // lone surrogate becomes U+FFFD.
        const std::uint32_t cu = u & 0xFFFF;
        if (cu < 0x80) {
            length += 1;
        } else if (cu < 0x800) {
            length += 2;
        } else if (cu >= 0xD800 && cu <= 0xDBFF && i + 1 < n && unit(str[i + 1]) >= 0x80 &&
                   (unit(str[i + 1]) & 0xFFFF) >= 0xDC00 && (unit(str[i + 1]) & 0xFFFF) <= 0xDFFF) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

std::size_t JSONValue::Utf8Length(std::size_t limit) const {
    switch (type) {
        case JSONType_Null:
            return 4;
        case JSONType_Bool:
            return bool_value ? 4 : 5;
        case JSONType_Number: {
            char buffer[64];
            const std::size_t length = formatNumber(number_value, buffer);
            return length == 0 ? 4 : length;
        }
        case JSONType_String:
            return StringUtf8Length(*string_value, limit);
        case JSONType_Array: {
            std::size_t length = 2 + (array_value->empty() ? 0 : array_value->size() - 1);
            for (const JSONValue* element : *array_value) {
                if (length > limit) break;
                length += element->Utf8Length(limit - length);
            }
            return length;
        }
        case JSONType_Object: {
            std::size_t length = 2 + (object_value->empty() ? 0 : object_value->size() - 1);
            for (const auto& member : *object_value) {
                if (length > limit) break;
                length += StringUtf8Length(member.first, limit - length) + 1;
                if (length > limit) break;
                length += member.second->Utf8Length(limit - length);
            }
            return length;
        }
    }
    return 0;
}

void JSONValue::AppendTo(SecretWString& out, std::size_t indentDepth, bool asciiOnly) const {
    const std::size_t childDepth = indentDepth != 0 ? indentDepth + 1 : 0;
    switch (type) {
        case JSONType_Null:
            out.append(L"null");
            break;
        case JSONType_Bool:
            out.append(bool_value ? L"true" : L"false");
            break;
        case JSONType_Number:
            AppendNumber(out, number_value);
            break;
        case JSONType_String:
            AppendString(out, *string_value, asciiOnly);
            break;
        case JSONType_Array: {
            out.push_back(L'[');
            if (indentDepth != 0) {
                out.push_back(L'\n');
                AppendIndent(out, childDepth);
            }
            bool first = true;
            for (const JSONValue* element : *array_value) {
                if (!first) out.push_back(L',');
                first = false;
                element->AppendTo(out, childDepth, asciiOnly);
            }
            if (indentDepth != 0) {
                out.push_back(L'\n');
                AppendIndent(out, indentDepth);
            }
            out.push_back(L']');
            break;
        }
        case JSONType_Object: {
            out.push_back(L'{');
            if (indentDepth != 0) {
                out.push_back(L'\n');
                AppendIndent(out, childDepth);
            }
            bool first = true;
            for (const auto& member : *object_value) {
                if (!first) out.push_back(L',');
                first = false;
                AppendString(out, member.first, asciiOnly);
                out.push_back(L':');
                member.second->AppendTo(out, childDepth, asciiOnly);
            }
            if (indentDepth != 0) {
                out.push_back(L'\n');
                AppendIndent(out, indentDepth);
            }
            out.push_back(L'}');
            break;
        }
    }
}
