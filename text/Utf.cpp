#include "text/Utf.h"

#include <utf8.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "text/Wipe.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Request bodies are mostly ASCII (the Base64 content above all), so both
// directions copy runs of ASCII 16 characters at a time and decode anything
// else one sequence at a time, with no call per character. Well-formed input
// gives exactly what utfcpp gives; ill-formed input takes utfcpp's own road, so
// its replacement characters stay the same too.

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

bool isLead(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isTrail(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Bytes from p (at most n) that are ASCII, counted 16 at a time first.
std::size_t asciiPrefix(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(bytes) != 0) break;
    }
#else
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
#endif
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

// Widens n ASCII bytes to n wide characters. A wide character is 32 bits on
// Linux and 16 on Windows: the same bytes, spread over four or two registers.
void widen(const unsigned char* from, std::size_t n, wchar_t* to) {
    std::size_t i = 0;
#if defined(__SSE2__)
    static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wide characters of 16 or 32 bits");
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero);
        const __m128i high = _mm_unpackhi_epi8(bytes, zero);
        __m128i* out = reinterpret_cast<__m128i*>(to + i);
        if constexpr (sizeof(wchar_t) == 2) {
            _mm_storeu_si128(out, low);
            _mm_storeu_si128(out + 1, high);
        } else {
            _mm_storeu_si128(out, _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(high, zero));
        }
    }
#endif
    for (; i < n; ++i) to[i] = static_cast<wchar_t>(from[i]);
}

// Decodes one well-formed multi-byte sequence at p (lead byte 0x80 or above)
// into its code point; 0 bytes when the sequence is ill-formed or cut by end.
std::size_t decodeSequence(const unsigned char* p, std::size_t n, std::uint32_t& cp) {
    const unsigned char b0 = p[0];
    std::size_t length;
    std::uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (n < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// Appends the UTF-16 form of well-formed UTF-8; false at the first ill-formed
// sequence (out then holds a part of the text).
bool appendUtf16(const unsigned char* p, std::size_t n, std::wstring& out) {
    // Converted through a small buffer, so the result is written once, into
    // storage reserved once, and never zero-filled first.
    wchar_t chunk[1024];
    // The buffer holds request text: wiped on every way out, a failed append included.
    const WipeArrayOnExit wipeChunk(chunk, sizeof chunk);
    std::size_t used = 0;
    bool ok = true;
    std::size_t i = 0;
    while (i < n) {
        if (used > sizeof chunk / sizeof chunk[0] - 2) {
            out.append(chunk, used);
            used = 0;
        }
        const std::size_t room = sizeof chunk / sizeof chunk[0] - used;
        std::size_t ascii = asciiPrefix(p + i, n - i < room ? n - i : room);
        if (ascii != 0) {
            widen(p + i, ascii, chunk + used);
            used += ascii;
            i += ascii;
            continue;
        }
        std::uint32_t cp;
        const std::size_t length = decodeSequence(p + i, n - i, cp);
        if (length == 0) {
            ok = false;
            break;
        }
        i += length;
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            chunk[used++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
            chunk[used++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            chunk[used++] = static_cast<wchar_t>(cp);
        }
    }
    out.append(chunk, used);
    return ok;
}

}  // namespace

bool isValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        i += asciiPrefix(p + i, n - i);
        if (i == n) break;
        std::uint32_t cp;
        const std::size_t length = decodeSequence(p + i, n - i, cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool toUtf16Strict(const char* data, std::size_t size, std::wstring& out) {
    out.clear();
    // UTF-8 never takes fewer bytes than UTF-16 takes code units.
    out.reserve(size);
    if (appendUtf16(reinterpret_cast<const unsigned char*>(data), size, out)) return true;
    wipeString(out);
    return false;
}

std::wstring toUtf16(const std::string& text) {
    std::wstring out;
    if (toUtf16Strict(text.data(), text.size(), out)) return out;
    // Each bad byte may become three: the copy may grow, and wipes what it leaves.
    SecretString fixed;
    fixed.reserve(text.size() + text.size() / 2);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(fixed));
    out.reserve(fixed.size());
    appendUtf16(reinterpret_cast<const unsigned char*>(fixed.data()), fixed.size(), out);
    wipeString(fixed);
    return out;
}

void appendUtf8(std::string& out, const std::wstring& text) {
    appendUtf8(out, text.data(), text.size());
}

namespace {

// The UTF-8 length of the units as appendUtf8 converts them.
std::size_t utf8Length(const wchar_t* p, std::size_t n) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t cp = static_cast<std::uint32_t>(p[i]) & 0xFFFF;
        if (cp < 0x80) {
            length += 1;
        } else if (cp < 0x800) {
            length += 2;
        } else if (isLead(cp) && i + 1 < n &&
                   isTrail(static_cast<std::uint32_t>(p[i + 1]) & 0xFFFF)) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

template <typename String>
void appendUtf8To(String& out, const wchar_t* p, std::size_t n) {
    // Room for all of it at once: the text never moves, so no partial copy of it
    // is left behind in a block given up while it grew.
    out.reserve(out.size() + utf8Length(p, n));
    char chunk[4096];
    // The buffer holds answer text, which echoes the PIN.
    const WipeArrayOnExit wipeChunk(chunk, sizeof chunk);
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < n) {
        if (used > sizeof chunk - 4) {
            out.append(chunk, used);
            used = 0;
        }
        // A run of ASCII units, narrowed without a test per byte of output.
        std::size_t room = sizeof chunk - used;
        std::size_t end = i + (n - i < room ? n - i : room);
        std::size_t start = i;
        while (i < end && static_cast<std::uint32_t>(p[i]) < 0x80) ++i;
        for (std::size_t k = start; k < i; ++k) chunk[used++] = static_cast<char>(p[k]);
        // A run that ends before the buffer does stops at a unit that needs up to
        // four bytes: it starts the next round, which makes room for them first.
        if (i == end || used > sizeof chunk - 4) continue;

        // Each element counts as its low 16 bits, as UTF-16 code units do.
        std::uint32_t cp = static_cast<std::uint32_t>(p[i++]) & 0xFFFF;
        if (isLead(cp)) {
            const std::uint32_t next = i < n ? static_cast<std::uint32_t>(p[i]) & 0xFFFF : 0;
            if (isTrail(next)) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (isTrail(cp)) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            chunk[used++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            chunk[used++] = static_cast<char>(0xC0 | (cp >> 6));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            chunk[used++] = static_cast<char>(0xE0 | (cp >> 12));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            chunk[used++] = static_cast<char>(0xF0 | (cp >> 18));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out.append(chunk, used);
}

}  // namespace

void appendUtf8(std::string& out, const wchar_t* p, std::size_t n) { appendUtf8To(out, p, n); }

void appendUtf8(SecretString& out, const wchar_t* p, std::size_t n) { appendUtf8To(out, p, n); }

std::string toUtf8(const std::wstring& text) {
    std::string out;
    appendUtf8(out, text);
    return out;
}
