// Standard Base64 (RFC 4648, standard alphabet, "=" padding). The encoder writes
// no line breaks; the decoder skips ASCII blanks and line ends, as many encoders
// wrap their output, and refuses anything else outside the alphabet, a pad
// that does not end a group, and data after the padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace orvex {

// Built before main runs; the character at position v stands for the value v.
static const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

class Base64 {
public:
    static bool is_base64(unsigned char c) { return classes().of[c] < SPACE; }

    static std::string base64_encode(const unsigned char* bytes, uint32_t n) {
        std::string out;
        out.reserve(4 * ((static_cast<std::size_t>(n) + 2) / 3));
        uint32_t i = 0;
        // n - i, not i + 3: near 2^32 bytes the sum would wrap and read past the end.
        for (; n - i >= 3; i += 3) {
            unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
            out.push_back(base64_chars[b0 >> 2]);
            out.push_back(base64_chars[((b0 & 0x03) << 4) + (b1 >> 4)]);
            out.push_back(base64_chars[((b1 & 0x0F) << 2) + (b2 >> 6)]);
            out.push_back(base64_chars[b2 & 0x3F]);
        }
        uint32_t rest = n - i;
        if (rest > 0) {
            unsigned b0 = bytes[i], b1 = rest > 1 ? bytes[i + 1] : 0;
            out.push_back(base64_chars[b0 >> 2]);
            out.push_back(base64_chars[((b0 & 0x03) << 4) + (b1 >> 4)]);
            out.push_back(rest > 1 ? base64_chars[(b1 & 0x0F) << 2] : '=');
            out.push_back('=');
        }
        return out;
    }

    // The bytes of a valid text; no bytes for a text that is not valid Base64.
    static std::vector<unsigned char> base64_decode(const std::string& text) {
        std::vector<unsigned char> out;
        std::size_t size = 0;
        if (!decodedSize(text.data(), text.size(), size) || size == 0) return out;
        out.resize(size + 3);  // the decoder may write up to a group ahead of the last byte
        Decoder decoder;
        std::size_t n = decoder.feed(text.data(), text.size(), out.data());
        n += decoder.finish(out.data() + n);
        out.resize(n);
        return out;
    }

    // Checks a text, given as code units of any width (char, wchar_t), and gives
    // the number of bytes it decodes to. False when the text is not valid: a
    // character outside the alphabet other than a blank (space, tab, CR, LF), a
    // pad before the third character of a group or more pads than the group
    // lacks, anything but blanks after a pad, or a group of a single character.
    // A last group without its pads is valid and decodes as if they were there.
    template <class Char>
    static bool decodedSize(const Char* text, std::size_t n, std::size_t& size) {
        const unsigned char* of = classes().of;
        std::size_t data = 0, i = 0;
        // Four data characters at a time while no blank or pad comes.
        while (n - i >= 4) {
            const auto c0 = unit(text[i]), c1 = unit(text[i + 1]), c2 = unit(text[i + 2]),
                       c3 = unit(text[i + 3]);
            if ((c0 | c1 | c2 | c3) > 0x7F || (of[c0] | of[c1] | of[c2] | of[c3]) >= SPACE) {
                // One character the slow way, then back to whole groups.
                const auto c = unit(text[i]);
                if (c > 0x7F || of[c] == BAD) return false;
                if (of[c] == PAD) break;
                if (of[c] < SPACE) ++data;
                ++i;
                continue;
            }
            data += 4;
            i += 4;
        }
        int pads = 0;
        for (; i < n; ++i) {
            const auto c = unit(text[i]);
            if (c > 0x7F) return false;
            const unsigned char k = of[c];
            if (k == SPACE) continue;
            if (k == BAD) return false;
            if (k == PAD) {
                ++pads;
                continue;
            }
            if (pads > 0) return false;  // data after the padding
            ++data;
        }
        const std::size_t rest = data % 4;
        if (rest == 1) return false;
        if (pads > 0 && (rest == 0 || pads > static_cast<int>(4 - rest))) return false;
        size = data / 4 * 3 + (rest == 0 ? 0 : rest - 1);
        return true;
    }

    // Decodes a text checked by decodedSize, in pieces of any size and split
    // anywhere. feed writes at most the piece's length * 3 / 4 + 3 bytes; finish
    // writes the bytes of a last group without pads (at most 2).
    class Decoder {
    public:
        template <class Char>
        std::size_t feed(const Char* text, std::size_t n, unsigned char* out) {
            const unsigned char* of = classes().of;
            unsigned char* start = out;
            std::size_t i = 0;
            while (i < n && !done_) {
                if (k_ == 0 && n - i >= 4) {
                    const auto c0 = unit(text[i]), c1 = unit(text[i + 1]), c2 = unit(text[i + 2]),
                               c3 = unit(text[i + 3]);
                    if ((c0 | c1 | c2 | c3) <= 0x7F) {
                        const unsigned v0 = of[c0], v1 = of[c1], v2 = of[c2], v3 = of[c3];
                        if ((v0 | v1 | v2 | v3) < SPACE) {
                            const std::uint32_t g = v0 << 18 | v1 << 12 | v2 << 6 | v3;
                            out[0] = static_cast<unsigned char>(g >> 16);
                            out[1] = static_cast<unsigned char>(g >> 8);
                            out[2] = static_cast<unsigned char>(g);
                            out += 3;
                            i += 4;
                            continue;
                        }
                    }
                }
                const auto c = unit(text[i++]);
                const unsigned v = c > 0x7F ? BAD : of[c];
                if (v == SPACE) continue;
                if (v >= PAD) {
                    done_ = true;  // the padding ends the data; the check saw the rest
                    break;
                }
                group_ = group_ << 6 | v;
                if (++k_ == 4) {
                    out[0] = static_cast<unsigned char>(group_ >> 16);
                    out[1] = static_cast<unsigned char>(group_ >> 8);
                    out[2] = static_cast<unsigned char>(group_);
                    out += 3;
                    k_ = 0;
                    group_ = 0;
                }
            }
            return static_cast<std::size_t>(out - start);
        }

        std::size_t finish(unsigned char* out) {
            // Bits left over in the last character are dropped.
            std::size_t n = 0;
            if (k_ == 2) {
                out[n++] = static_cast<unsigned char>(group_ >> 4);
            } else if (k_ == 3) {
                out[n++] = static_cast<unsigned char>(group_ >> 10);
                out[n++] = static_cast<unsigned char>(group_ >> 2);
            }
            k_ = 0;
            group_ = 0;
            return n;
        }

    private:
        std::uint32_t group_ = 0;
        int k_ = 0;
        bool done_ = false;
    };

private:
    // Character classes: the value 0..63 of an alphabet character, or one of these.
    static constexpr unsigned char SPACE = 64, PAD = 65, BAD = 66;

    struct Classes {
        unsigned char of[256]{};
        constexpr Classes() {
            for (int c = 0; c < 256; ++c) of[c] = BAD;
            for (int c = 'A'; c <= 'Z'; ++c) of[c] = static_cast<unsigned char>(c - 'A');
            for (int c = 'a'; c <= 'z'; ++c) of[c] = static_cast<unsigned char>(c - 'a' + 26);
            for (int c = '0'; c <= '9'; ++c) of[c] = static_cast<unsigned char>(c - '0' + 52);
            of[static_cast<unsigned char>('+')] = 62;
            of[static_cast<unsigned char>('/')] = 63;
            of[static_cast<unsigned char>(' ')] = SPACE;
            of[static_cast<unsigned char>('\t')] = SPACE;
            of[static_cast<unsigned char>('\r')] = SPACE;
            of[static_cast<unsigned char>('\n')] = SPACE;
            of[static_cast<unsigned char>('=')] = PAD;
        }
    };

    static const Classes& classes() {
        static constexpr Classes table{};
        return table;
    }

    // A code unit as an unsigned number, so that a negative char or wchar_t is
    // never taken for ASCII.
    template <class Char>
    static auto unit(Char c) {
        return static_cast<std::make_unsigned_t<Char>>(c);
    }
};

}  // namespace orvex
