#include "Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvex::Base64;

namespace {

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::string encode(const std::vector<unsigned char>& b) {
    return Base64::base64_encode(b.data(), static_cast<uint32_t>(b.size()));
}

}  // namespace

TEST(Base64, Rfc4648Vectors_encodeAndDecodeBack) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encode(bytesOf(plain)), text);
        EXPECT_EQ(Base64::base64_decode(text), bytesOf(plain));
    }
}

TEST(Base64, HighBytes_areUnsigned) {
    EXPECT_EQ(encode({0xFF, 0xFF, 0xFF}), "////");
    EXPECT_EQ(encode({0xFB, 0xEF}), "++8=");
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(Base64::base64_decode(encode(all)), all);
}

TEST(Base64, Decode_stopsQuietlyAtFirstUnexpectedCharacter) {
    struct Case {
        std::string text;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"Zm9v\nYmFy", bytesOf("foo")},  // line breaks: first line only
        {"Zm9v\r\nYmFy", bytesOf("foo")},
        {"Zm9v YmFy", bytesOf("foo")},
        {"Zm9v-_8A", bytesOf("foo")},  // URL-safe alphabet stops at "-"
        {"Zm9v_w", bytesOf("foo")},
        {"=Zm9v", {}},
        {" Zm9v", {}},
        {"\xC3\xA9Zm9v", {}},         // non-ASCII byte
        {"Zm9vYg", bytesOf("foob")},  // missing pad gives the same bytes
        {"Zm9vYmE", bytesOf("fooba")},
        {"Zm9vY", bytesOf("foo")},  // a lone leftover character adds nothing
        {"Z", {}},
        {"Zm9v=YmFy", bytesOf("foo")},  // nothing after the pad counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::base64_decode(c.text), c.bytes);
    }
}

TEST(Base64, IsBase64_acceptsExactlyTheAlphabet) {
    for (int c = 0; c < 256; ++c) {
        bool expected = orvex::base64_chars.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(Base64::is_base64(static_cast<unsigned char>(c)), expected) << c;
    }
}
