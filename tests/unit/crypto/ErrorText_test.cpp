#include <gtest/gtest.h>

#include <string>

#include "crypto/DataSigned.h"
#include "text/Utf.h"

using orvex::DataSigned;

namespace {

// The provider's own text for a code, straight from FormatMessageA.
std::string providerText(DWORD code) {
    LPSTR text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (text == nullptr) return "";
    std::string copy(text);
    LocalFree(text);
    return copy;
}

std::string messageFor(DWORD code) {
    SetLastError(code);
    return toUtf8(DataSigned::systemErrorMessage());
}

}  // namespace

TEST(SystemErrorMessage, prefixesTheProvidersText) {
    struct Case {
        DWORD code;
        const char* prefix;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "Error 0x5 - "},
        {ERROR_NO_MORE_ITEMS, "Error 0x103 - "},
        // High bit set: all eight digits, upper case.
        {static_cast<DWORD>(NTE_BAD_KEYSET), "Error 0x80090016 - "},
        {static_cast<DWORD>(SCARD_W_WRONG_CHV), "Error 0x8010006B - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string text = providerText(c.code);
        ASSERT_FALSE(text.empty()) << "the provider has no text for this code";
        EXPECT_EQ(messageFor(c.code), c.prefix + text);
    }
}

// A provider that fails a call without setting a last error (as Wine's rsaenh
// refuses PP_SIGNATURE_PIN) must not have the failure described as success.
TEST(SystemErrorMessage, failureWithoutLastError_isUnspecifiedFailure) {
    const std::string text = providerText(0x80004005);
    const std::string expected = "Error 0x80004005 - " + (text.empty() ? "unknow error" : text);
    EXPECT_EQ(messageFor(ERROR_SUCCESS), expected);
    EXPECT_EQ(messageFor(ERROR_SUCCESS).find("Success"), std::string::npos);
    // Given as a code, 0 is not rewritten.
    EXPECT_EQ(toUtf8(DataSigned::errorMessage(ERROR_SUCCESS)), "Error 0x0 - " + providerText(0));
}

TEST(SystemErrorMessage, codeWithoutProviderText_saysUnknowError) {
    const DWORD code = 0x2BADC0DE;
    ASSERT_EQ(providerText(code), "");
    EXPECT_EQ(messageFor(code), "Error 0x2BADC0DE - unknow error");
}

TEST(HexStr, twoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(DataSigned::hexStr(bytes, 3), "00ab0f");
    EXPECT_EQ(DataSigned::hexStr(bytes, 0), "");
    EXPECT_EQ(DataSigned::hexStr(nullptr, 0), "");
}
