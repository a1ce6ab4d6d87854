#include "staging/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Base64, Decode_skipsBlanksAndRefusesEverythingElseOutsideTheAlphabet) {
    struct Case {
        std::string text;
        bool valid;
        std::vector<unsigned char> bytes;  // when valid
    };
    const Case cases[] = {
        // Wrapped as many encoders write it: blanks and line ends are skipped.
        {"Zm9v\nYmFy", true, bytesOf("foobar")},
        {"Zm9v\r\nYmFy\r\n", true, bytesOf("foobar")},
        {" Zm9v\tYm Fy ", true, bytesOf("foobar")},
        {"Zm9vYg==\n", true, bytesOf("foob")},
        {"Zm9vYg= =", true, bytesOf("foob")},
        // A last group without its pads decodes as if they were there.
        {"Zm9vYg", true, bytesOf("foob")},
        {"Zm9vYmE", true, bytesOf("fooba")},
        {"Zm9vYg=", true, bytesOf("foob")},
        {"", true, {}},
        {" \r\n\t", true, {}},
        // URL-safe characters, other characters, NUL and non-ASCII bytes.
        {"Zm9v-_8A", false, {}},
        {"Zm9v_w==", false, {}},
        {"Zm9v.YmFy", false, {}},
        {"Zm9v\fYmFy", false, {}},  // a form feed is not one of the blanks
        {std::string("Zm9v\0YmFy", 9), false, {}},
        {"\xC3\xA9Zm9v", false, {}},
        // Pads that end no group, too many pads, data after the padding.
        {"=Zm9v", false, {}},
        {"Zm9v=", false, {}},
        {"Zm9vY=", false, {}},
        {"Zm9vYg===", false, {}},
        {"Zm9vYmE==", false, {}},
        {"Zm9v=YmFy", false, {}},
        {"Zm8=YmFy", false, {}},
        {"Zg==Zg==", false, {}},
        // A group of one character carries no byte: the text was cut.
        {"Zm9vY", false, {}},
        {"Z", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t size = 12345;
        EXPECT_EQ(Base64::decodedSize(c.text.data(), c.text.size(), size), c.valid);
        EXPECT_EQ(Base64::base64_decode(c.text), c.bytes);
        if (c.valid) {
            EXPECT_EQ(size, c.bytes.size());
        }
    }
}

// Wide text is what the staging decodes: a code unit whose low byte is an
// alphabet character must not pass for it.
TEST(Base64, WideText_outsideAsciiIsRefused) {
    const std::wstring cases[] = {
        std::wstring(L"Zm9v") + static_cast<wchar_t>(0x100 + 'Y') + L"mFy",
        std::wstring(L"Zm9v") + static_cast<wchar_t>(0x10000 + '=') + L"=",
        std::wstring(L"Zm9vYmF") + static_cast<wchar_t>(-1),
        L"Zm9v\u3000YmFy",  // an ideographic space is not a blank
    };
    for (const auto& text : cases) {
        std::size_t size = 0;
        EXPECT_FALSE(Base64::decodedSize(text.data(), text.size(), size));
    }
}

// The staging decodes in pieces; any split, and wide or narrow code units,
// must give the bytes of the whole text at once.
TEST(Base64, DecoderInPieces_givesTheBytesOfTheWholeText) {
    std::vector<unsigned char> bytes(200);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37);
    for (std::size_t length : {200u, 199u, 198u}) {
        std::string text = encode({bytes.begin(), bytes.begin() + static_cast<long>(length)});
        // Wrapped at 76 characters and once more at an odd place.
        for (std::size_t at = 76; at < text.size(); at += 78) text.insert(at, "\r\n");
        text.insert(7, " ");
        const std::wstring wide(text.begin(), text.end());
        const std::vector<unsigned char> whole(bytes.begin(),
                                               bytes.begin() + static_cast<long>(length));
        for (std::size_t piece : {1u, 2u, 3u, 5u, 64u, 1000u}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, pieces of " + std::to_string(piece));
            Base64::Decoder decoder;
            std::vector<unsigned char> out(wide.size() + 8);
            std::size_t n = 0;
            for (std::size_t at = 0; at < wide.size(); at += piece) {
                n += decoder.feed(wide.data() + at, std::min(piece, wide.size() - at),
                                  out.data() + n);
            }
            n += decoder.finish(out.data() + n);
            out.resize(n);
            EXPECT_EQ(out, whole);
        }
    }
}

TEST(Base64, IsBase64_acceptsExactlyTheAlphabet) {
    for (int c = 0; c < 256; ++c) {
        bool expected = orvex::base64_chars.find(static_cast<char>(c)) != std::string::npos;
        EXPECT_EQ(Base64::is_base64(static_cast<unsigned char>(c)), expected) << c;
    }
}
