#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "text/Wipe.h"

class JSON;
class JSONValue;

typedef std::vector<JSONValue*> JSONArray;
typedef std::map<std::wstring, JSONValue*> JSONObject;

enum JSONType : std::int32_t {
    JSONType_Null,
    JSONType_String,
    JSONType_Bool,
    JSONType_Number,
    JSONType_Array,
    JSONType_Object
};

// One JSON value. A value owns its payload and, through an array or object, every child;
// children are heap-allocated one by one and never shared, so deleting a root frees the tree.
// Object members are kept and walked in ascending key order.
class JSONValue {
public:
    JSONValue();
    JSONValue(const wchar_t* char_value);
    JSONValue(const std::wstring& string_value);
    JSONValue(bool bool_value);
    JSONValue(double number_value);
    // The array and object constructors adopt the children the store points to: the caller's
    // store must not delete them afterwards.
    JSONValue(const JSONArray& array_value);
    JSONValue(const JSONObject& object_value);
    // Deep copy: the copy shares nothing with the source.
    JSONValue(const JSONValue& source);
    ~JSONValue();

    // Values are only ever copy-constructed; assigning or moving one would leave two owners.
    JSONValue& operator=(const JSONValue&) = delete;
    JSONValue(JSONValue&&) = delete;
    JSONValue& operator=(JSONValue&&) = delete;
    // A narrow literal would otherwise silently become the bool true.
    JSONValue(const char*) = delete;

    bool IsNull() const;
    bool IsString() const;
    bool IsBool() const;
    bool IsNumber() const;
    bool IsArray() const;
    bool IsObject() const;

    // Callers test the kind first; on a value of another kind these give an empty string,
    // false, 0 or an empty store rather than reading the wrong payload.
    const std::wstring& AsString() const;
    bool AsBool() const;
    double AsNumber() const;
    const JSONArray& AsArray() const;
    const JSONObject& AsObject() const;

    // Elements of an array or members of an object; 0 for every other kind.
    std::size_t CountChildren() const;
    bool HasChild(std::size_t index) const;
    // The element at index, or null; the parent keeps ownership.
    JSONValue* Child(std::size_t index);
    bool HasChild(const wchar_t* name) const;
    // The member called name, or null; the parent keeps ownership.
    JSONValue* Child(const wchar_t* name);
    // Copies of the keys in ascending order; empty for every kind but object.
    std::vector<std::wstring> ObjectKeys() const;

    // JSON text of the value: indented layout when prettyprint, and every character outside
    // printable ASCII as a \u escape when asciiOnly.
    std::wstring Stringify(bool prettyprint = false, bool asciiOnly = false) const;

    // Parses exactly one value starting at the cursor (no leading whitespace) and leaves the
    // cursor just after it; null on failure, with the cursor position undefined.
    static JSONValue* Parse(const wchar_t** data);

    std::wstring StringifyImpl(std::size_t indentDepth, bool asciiOnly) const;
    static std::wstring StringifyString(const std::wstring& str, bool asciiOnly);

    // The length in bytes of Stringify(false, false) once converted to UTF-8, counted
    // without building the text. Counting stops once the length passes limit: the result
    // is then some number above limit.
    std::size_t Utf8Length(std::size_t limit = SIZE_MAX) const;
    // The same for a string as AppendString writes it with asciiOnly off, quotes included.
    static std::size_t StringUtf8Length(const std::wstring& str, std::size_t limit = SIZE_MAX);
    // 2 * (depth - 1) blanks; none for depth 0 and 1.
    static std::wstring Indent(std::size_t depth);

private:
    static JSONValue* Parse(const wchar_t** data, std::size_t depth);
    static JSONValue* ParseNumber(const wchar_t** data);
    static JSONValue* ParseArray(const wchar_t** data, std::size_t depth);
    static JSONValue* ParseObject(const wchar_t** data, std::size_t depth);

    // Appending forms of the serializer, so nested values and long strings are written into
    // one buffer instead of being copied once per level.
    // The buffer wipes each block it gives up as it grows: the text echoes the PIN.
    void AppendTo(SecretWString& out, std::size_t indentDepth, bool asciiOnly) const;
    static void AppendString(SecretWString& out, const std::wstring& str, bool asciiOnly);
    static void AppendIndent(SecretWString& out, std::size_t depth);
    static void AppendNumber(SecretWString& out, double value);

    JSONType type;
    union {
        bool bool_value;
        double number_value;
        std::wstring* string_value;
        JSONArray* array_value;
        JSONObject* object_value;
    };
};
