#include "host/RequestFields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "json/JSON.h"

namespace {

std::unique_ptr<JSONValue> parse(const std::wstring& text) {
    std::unique_ptr<JSONValue> value(JSON::Parse(text.c_str()));
    EXPECT_TRUE(value) << "test request does not parse";
    return value;
}

TEST(RequestFields, stringFields_readFromData_contentIdFromRoot) {
    auto request = parse(
        LR"({"contentId":"id","providerName":"root","data":{
        "requestAction":"getSignature","providerName":"p","containerName":"c","password":"pin",
        "signatureType":"PKCS#7","storageType":"STORAGE","fileDataPath":"/f","contentId":"inner"}})");
    EXPECT_EQ(getContentId(*request), L"id");
    EXPECT_EQ(getRequestAction(*request), L"getSignature");
    EXPECT_EQ(getProviderName(*request), L"p");
    EXPECT_EQ(getContainerName(*request), L"c");
    EXPECT_EQ(getPassword(*request), L"pin");
    EXPECT_EQ(getSignatureType(*request), L"PKCS#7");
    EXPECT_EQ(getStorageType(*request), L"STORAGE");
    EXPECT_EQ(getFileDataPathDownloadFile(*request), L"/f");
}

TEST(RequestFields, fieldOfAnotherType_readsAsMissing) {
    for (const wchar_t* value : {L"1", L"true", L"null", L"[\"a\"]", L"{\"a\":\"b\"}"}) {
        SCOPED_TRACE(std::wstring(value).size());
        auto request =
            parse(std::wstring(LR"({"contentId":)") + value + LR"(,"data":{"requestAction":)" +
                  value + LR"(,"password":)" + value + L"}}");
        EXPECT_EQ(getContentId(*request), L"");
        EXPECT_EQ(getRequestAction(*request), L"");
        EXPECT_EQ(getPassword(*request), L"");
    }
}

TEST(RequestFields, dataThatIsNoObject_givesAnEmptyTable) {
    for (const wchar_t* text :
         {LR"({"contentId":"c","data":["requestAction","x"]})",
          LR"({"contentId":"c","data":"requestAction"})", LR"({"contentId":"c"})"}) {
        auto request = parse(text);
        EXPECT_TRUE(getDataJSON(*request).empty());
        EXPECT_EQ(getRequestAction(*request), L"");
        EXPECT_FALSE(hasHandleProvider(*request));
        EXPECT_EQ(getContentId(*request), L"c");
    }
}

TEST(RequestFields, handleProvider_numberWithFractionDropped_elseZero) {
    struct {
        const wchar_t* json;
        bool has;
        std::uint64_t handle;
    } cases[] = {
        {L"12.9", true, 12},
        {L"0", true, 0},
        {L"7", true, 7},
        {L"999999999999999", true, 999999999999999ull},
        {L"1e19", true, 10000000000000000000ull},  // beyond 2^63, below 2^64
        {L"-0.5", true, 0},
        {L"-5", true, 0},
        {L"1.8446744073709552e19", true, 0},  // 2^64
        {L"1e400", true, 0},                  // infinite
        {L"\"123\"", false, 0},
        {L"null", false, 0},
        {L"true", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.json).size());
        auto request = parse(std::wstring(LR"({"data":{"handleProvider":)") + c.json + L"}}");
        EXPECT_EQ(hasHandleProvider(*request), c.has);
        EXPECT_EQ(getHandleProvider(*request), c.handle);
    }
}

TEST(RequestFields, fileDataPath_winsOverContentFile_andNothingIsStaged) {
    auto request = parse(LR"({"data":{"fileDataPath":"/tmp/x.pdf","contentFile":"QUJD"}})");
    FileToSign file = getFileDataPath(*request);
    EXPECT_EQ(file.path, "/tmp/x.pdf");
    EXPECT_TRUE(file.staged.empty());
}

TEST(RequestFields, contentFileThatIsNoString_stagesNothing) {
    for (const wchar_t* text : {LR"({"data":{"contentFile":5}})", LR"({"data":{}})",
                                LR"({"data":{"fileDataPath":3,"contentFile":null}})"}) {
        auto request = parse(text);
        EXPECT_TRUE(getFileDataPathContentFile(*request).empty());
        EXPECT_EQ(getFileDataPath(*request).path, "");
    }
}

}  // namespace
