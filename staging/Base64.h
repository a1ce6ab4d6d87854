// Standard Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks),
// with a decoder that stops quietly at the first character it does not expect.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Built before main runs; the character at position v stands for the value v.
static const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "0123456789+/";

class Base64 {
public:
    static bool is_base64(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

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

    static std::vector<unsigned char> base64_decode(const std::string& text) {
        std::vector<unsigned char> out;
        out.reserve(text.size() / 4 * 3 + 3);
        unsigned char group[4];
        int k = 0;
        for (unsigned char c : text) {
            if (c == '=' || !is_base64(c)) break;
            group[k++] = value(c);
            if (k == 4) {
                appendGroup(out, group, 3);
                k = 0;
            }
        }
        // A last group of k characters carries k - 1 bytes; a lone character none.
        if (k > 1) {
            for (int j = k; j < 4; ++j) group[j] = 0;
            appendGroup(out, group, k - 1);
        }
        return out;
    }

private:
    static unsigned char value(unsigned char c) {
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
        return c == '+' ? 62 : 63;
    }

    static void appendGroup(std::vector<unsigned char>& out, const unsigned char* i, int count) {
        const unsigned char bytes[3] = {
            static_cast<unsigned char>((i[0] << 2) + ((i[1] & 0x30) >> 4)),
            static_cast<unsigned char>(((i[1] & 0x0F) << 4) + ((i[2] & 0x3C) >> 2)),
            static_cast<unsigned char>(((i[2] & 0x03) << 6) + i[3])};
        out.insert(out.end(), bytes, bytes + count);
    }
};

}  // namespace orvex
