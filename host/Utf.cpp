#include "Utf.h"

#include <utf8.h>

#include <iterator>

namespace {

bool isLead(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A surrogate that is not half of a lead-then-trail pair.
bool hasUnpairedSurrogate(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isLead(text[i])) {
            if (i + 1 < text.size() && isTrail(text[i + 1])) {
                ++i;
                continue;
            }
            return true;
        }
        if (isTrail(text[i])) return true;
    }
    return false;
}

std::wstring withoutUnpairedSurrogates(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (isLead(c) && i + 1 < text.size() && isTrail(text[i + 1])) {
            out.push_back(c);
            out.push_back(text[++i]);
        } else if (isLead(c) || isTrail(c)) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool isValidUtf8(const std::string& text) { return utf8::is_valid(text.begin(), text.end()); }

namespace {

// UTF-8 never takes fewer bytes than UTF-16 takes code units, so one buffer of
// the input's length holds the result and the conversion writes through a plain
// pointer instead of growing a string unit by unit.
std::wstring utf8ToUtf16(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    wchar_t* end = utf8::utf8to16(text.begin(), text.end(), &out[0]);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

}  // namespace

std::wstring toUtf16(const std::string& text) {
    if (utf8::is_valid(text.begin(), text.end())) return utf8ToUtf16(text);
    std::string fixed;
    fixed.reserve(text.size() + text.size() / 2);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed));
    return utf8ToUtf16(fixed);
}

std::string toUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    if (hasUnpairedSurrogate(text)) {
        std::wstring fixed = withoutUnpairedSurrogates(text);
        utf8::utf16to8(fixed.begin(), fixed.end(), std::back_inserter(out));
    } else {
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    }
    return out;
}
