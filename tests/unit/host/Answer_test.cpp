#include "host/Answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json/JSON.h"

namespace {

std::unique_ptr<JSONValue> parse(const std::wstring& text) {
    std::unique_ptr<JSONValue> value(JSON::Parse(text.c_str()));
    EXPECT_TRUE(value) << "test request does not parse";
    return value;
}

TEST(CreateAnswer, outputsAreSetOnlyWhenNotEmpty) {
    auto request = parse(LR"({"contentId":"q","data":{"requestAction":"getCertificate"}})");
    EXPECT_EQ(
        createAnswer(*request, L"success", L"", L"", L"MIIB", L"", 5),
        LR"({"contentId":"q","data":{"certificate":"MIIB","requestAction":"getCertificate","result":"success"}})");
    EXPECT_EQ(createAnswer(*request, L"", L"", L"", L"", L"", 0),
              LR"({"contentId":"q","data":{"requestAction":"getCertificate"}})");
    EXPECT_EQ(
        createAnswer(*request, L"success", L"d", L"sig", L"cert", L"a;b", 0),
        LR"({"contentId":"q","data":{"certificate":"cert","containers":"a;b","description":"d","requestAction":"getCertificate","result":"success","signature":"sig"}})");
}

TEST(CreateAnswer, handleProvider_onlyAfterSuccessfulOpen) {
    struct {
        const wchar_t* action;
        const wchar_t* result;
        std::uint64_t handle;
        const wchar_t* answer;
    } cases[] = {
        {L"openCryptoProvider", L"success", 42,
         LR"({"data":{"handleProvider":42,"requestAction":"openCryptoProvider","result":"success"}})"},
        {L"openCryptoProvider", L"success", 999999999999999ull,
         LR"({"data":{"handleProvider":999999999999999,"requestAction":"openCryptoProvider","result":"success"}})"},
        {L"openCryptoProvider", L"success", 1ull << 60,
         LR"({"data":{"handleProvider":1.15292150460685e+18,"requestAction":"openCryptoProvider","result":"success"}})"},
        // A failed open echoes what the request carried, nothing of its own.
        {L"openCryptoProvider", L"error", 42,
         LR"({"data":{"handleProvider":"mine","requestAction":"openCryptoProvider","result":"error"}})"},
        {L"getCertificate", L"success", 42,
         LR"({"data":{"handleProvider":"mine","requestAction":"getCertificate","result":"success"}})"},
    };
    for (const auto& c : cases) {
        auto request = parse(std::wstring(LR"({"data":{"requestAction":")") + c.action +
                             LR"(","handleProvider":"mine"}})");
        EXPECT_EQ(createAnswer(*request, c.result, L"", L"", L"", L"", c.handle), c.answer);
    }
}

TEST(CreateAnswer, requestTreeIsLeftUnchanged) {
    auto request = parse(
        LR"({"contentId":"q","data":{"requestAction":"x","result":"r","contentFile":"QUJD"}})");
    createAnswer(*request, L"error", L"d", L"", L"", L"", 0);
    EXPECT_EQ(
        request->Stringify(false, false),
        LR"({"contentId":"q","data":{"contentFile":"QUJD","requestAction":"x","result":"r"}})");
}

}  // namespace
