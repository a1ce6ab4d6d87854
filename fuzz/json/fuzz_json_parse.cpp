// Fuzz bytes are read as UTF-8 and converted as the host converts a request body, so the
// parser sees the wide text it sees in production (ill-formed bytes become U+FFFD; other
// code units, lone surrogates included, come in through \u escapes).
//
// Whatever parses must serialize to text that parses again to the same tree. Numbers are
// the one exception: the serializer keeps 15 significant digits and the parser scales one
// power of ten at a time, so a number may move in its last digits between the two trees, and
// one near the limits of double may become infinite (written as null) or zero.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "json/JSON.h"
#include "json/JSONValue.h"
#include "text/Utf.h"

namespace {

bool closeNumbers(double a, double b) {
    if (a == b) return true;
    if (!std::isfinite(a) || !std::isfinite(b)) {
        // Only a value at the edge of the range may turn infinite.
        const double finite = std::isfinite(a) ? a : b;
        return std::isfinite(finite) && std::fabs(finite) > 1e307 &&
               std::signbit(a) == std::signbit(b);
    }
    if (std::fabs(a) < 1e-290 && std::fabs(b) < 1e-290) return true;
    return std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
}

bool sameTree(const JSONValue& a, const JSONValue& b) {
    // An infinite number is written as null.
    if (a.IsNumber() && b.IsNull()) return !std::isfinite(a.AsNumber());
    if (a.IsNull() && b.IsNumber()) return !std::isfinite(b.AsNumber());
    if (a.IsNull() != b.IsNull() || a.IsBool() != b.IsBool() || a.IsNumber() != b.IsNumber() ||
        a.IsString() != b.IsString() || a.IsArray() != b.IsArray() ||
        a.IsObject() != b.IsObject()) {
        return false;
    }
    if (a.IsBool()) return a.AsBool() == b.AsBool();
    if (a.IsNumber()) return closeNumbers(a.AsNumber(), b.AsNumber());
    if (a.IsString()) return a.AsString() == b.AsString();
    if (a.IsArray()) {
        if (a.CountChildren() != b.CountChildren()) return false;
        for (std::size_t i = 0; i < a.CountChildren(); ++i) {
            if (!sameTree(*a.AsArray()[i], *b.AsArray()[i])) return false;
        }
        return true;
    }
    if (a.IsObject()) {
        if (a.ObjectKeys() != b.ObjectKeys()) return false;
        auto ia = a.AsObject().begin();
        auto ib = b.AsObject().begin();
        for (; ia != a.AsObject().end(); ++ia, ++ib) {
            if (!sameTree(*ia->second, *ib->second)) return false;
        }
        return true;
    }
    return true;
}

[[noreturn]] void fail(const char* what, const std::wstring& text) {
    std::fprintf(stderr, "%s\n%s\n", what, toUtf8(text).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring input = toUtf16(std::string(reinterpret_cast<const char*>(data), size));
    std::unique_ptr<JSONValue> first(JSON::Parse(input.c_str()));
    if (!first) return 0;

    const std::wstring text1 = first->Stringify(false, false);
    std::unique_ptr<JSONValue> second(JSON::Parse(text1.c_str()));
    if (!second) fail("compact text does not parse", text1);
    if (!sameTree(*first, *second)) fail("compact text parses to another tree", text1);

    const std::wstring text2 = second->Stringify(false, false);
    if (text2 != text1) {
        std::unique_ptr<JSONValue> third(JSON::Parse(text2.c_str()));
        if (!third || !sameTree(*second, *third)) fail("second serialization differs", text2);
    }

    // The ASCII-only and indented forms carry the same tree: from the same digits and code
    // units the parser builds exactly the same values.
    for (const auto& [indented, asciiOnly] :
         {std::pair{false, true}, {true, false}, {true, true}}) {
        const std::wstring other = first->Stringify(indented, asciiOnly);
        std::unique_ptr<JSONValue> again(JSON::Parse(other.c_str()));
        if (!again) fail("ASCII-only or indented text does not parse", other);
        if (again->Stringify(false, false) != text2)
            fail("ASCII-only or indented text differs", other);
    }
    return 0;
}
