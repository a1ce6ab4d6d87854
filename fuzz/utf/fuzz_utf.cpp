// The host's UTF conversions against utfcpp on the same bytes: UTF-8 to UTF-16
// (replacement characters included), the validity test, the strict form, and
// UTF-16 back to UTF-8, also of the fuzz bytes read as 16-bit code units so
// that lone and swapped surrogates are covered.
#include <utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "text/Utf.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_utf: %s\n", what);
    std::abort();
}

std::wstring referenceUtf16(const std::string& text) {
    std::string fixed;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed));
    std::wstring out;
    utf8::utf8to16(fixed.begin(), fixed.end(), std::back_inserter(out));
    return out;
}

bool isLead(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Unpaired surrogates replaced by U+FFFD first, as the host documents.
std::string referenceUtf8(const std::wstring& text) {
    std::wstring fixed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isLead(text[i]) && i + 1 < text.size() && isTrail(text[i + 1])) {
            fixed.push_back(text[i]);
            fixed.push_back(text[++i]);
        } else {
            fixed.push_back(isLead(text[i]) || isTrail(text[i]) ? wchar_t(0xFFFD) : text[i]);
        }
    }
    std::string out;
    utf8::utf16to8(fixed.begin(), fixed.end(), std::back_inserter(out));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = toUtf16(bytes);
    if (wide != referenceUtf16(bytes)) fail("toUtf16 differs from utfcpp");
    const bool valid = utf8::is_valid(bytes.begin(), bytes.end());
    if (isValidUtf8(bytes) != valid) fail("isValidUtf8 differs from utfcpp");
    std::wstring strict;
    if (toUtf16Strict(bytes.data(), bytes.size(), strict) != valid) fail("toUtf16Strict result");
    if (strict != (valid ? wide : std::wstring())) fail("toUtf16Strict text");
    if (toUtf8(wide) != referenceUtf8(wide)) fail("toUtf8 differs from utfcpp");
    if (valid && toUtf8(wide) != bytes) fail("well-formed text does not come back as it was");

    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    if (toUtf8(units) != referenceUtf8(units)) fail("toUtf8 of code units differs from utfcpp");
    return 0;
}
