#include "host/PasswordMask.h"

#include <cwchar>
#include <string>

namespace {

// The container PIN, and the document to sign, which is never logged either:
// of it only its length in characters (as sent, escapes included) is shown.
constexpr wchar_t kPasswordKey[] = L"password";
constexpr wchar_t kContentKey[] = L"contentFile";
// A piece of a document sent in pieces is the document too.
constexpr wchar_t kPieceKey[] = L"contentPiece";

bool isWhitespace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::size_t skipWhitespace(const std::wstring& text, std::size_t i) {
    while (i < text.size() && isWhitespace(text[i])) ++i;
    return i;
}

// Index of the quote that closes a string whose content starts at i; the
// text's size when the string is cut short.
std::size_t stringEnd(const std::wstring& text, std::size_t i) {
    while (i < text.size()) {
        if (text[i] == L'\\')
            i += 2;
        else if (text[i] == L'"')
            return i;
        else
            ++i;
    }
    return text.size();
}

int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Whether the raw content [begin, end) decodes to the key. Decoding stops as
// soon as it cannot match, so a long value costs nothing here.
bool readsAsKey(const std::wstring& text, std::size_t begin, std::size_t end, const wchar_t* key) {
    const std::size_t keyLength = std::wcslen(key);
    std::size_t matched = 0;
    std::size_t i = begin;
    while (i < end) {
        wchar_t c = text[i++];
        if (c == L'\\') {
            if (i >= end) return false;
            wchar_t e = text[i++];
            if (e == L'u') {
                if (end - i < 4) return false;
                int v = 0;
                for (int k = 0; k < 4; ++k) {
                    int h = hexValue(text[i++]);
                    if (h < 0) return false;
                    v = v * 16 + h;
                }
                c = static_cast<wchar_t>(v);
            } else {
                // Every other escape stands for a character that "password" lacks,
                // except the quote, backslash and slash which stand for themselves.
                c = e;
                if (e != L'"' && e != L'\\' && e != L'/') return false;
            }
        }
        if (matched >= keyLength || c != key[matched]) return false;
        ++matched;
    }
    return matched == keyLength;
}

}  // namespace

std::wstring maskPassword(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != L'"') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t contentBegin = i + 1;
        std::size_t close = stringEnd(text, contentBegin);
        std::size_t tokenEnd = close < n ? close + 1 : n;
        out.append(text, i, tokenEnd - i);
        i = tokenEnd;
        if (close >= n) continue;
        const bool isPassword = readsAsKey(text, contentBegin, close, kPasswordKey);
        if (!isPassword && !readsAsKey(text, contentBegin, close, kContentKey) &&
            !readsAsKey(text, contentBegin, close, kPieceKey))
            continue;

        std::size_t colon = skipWhitespace(text, i);
        if (colon >= n || text[colon] != L':') continue;
        std::size_t quote = skipWhitespace(text, colon + 1);
        if (quote >= n || text[quote] != L'"') continue;

        out.append(text, i, quote + 1 - i);
        std::size_t valueClose = stringEnd(text, quote + 1);
        out += L"***";
        if (!isPassword) out += L" " + std::to_wstring(valueClose - (quote + 1)) + L" characters";
        if (valueClose < n) {
            out.push_back(L'"');
            i = valueClose + 1;
        } else {
            i = n;
        }
    }
    return out;
}
