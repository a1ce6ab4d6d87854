// How the host reads the request's fields: types, places and letter case, as
// seen in the answer and in the CryptoAPI calls the provider records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/Files.h"

namespace {

// A provider home and call log of its own, removed afterwards.
class ProviderScratch {
public:
    std::vector<std::string> env() const {
        return {"ORVEX_CSP_HOME=" + dir_ + "/home", "ORVEX_CSP_CALL_LOG=" + callLogPath(),
                "HOME=" + dir_, "TMPDIR=" + dir_};
    }
    std::string callLogPath() const { return dir_ + "/calls.log"; }
    // The recorded calls of one function, one line each.
    std::vector<std::string> calls(const std::string& function) const {
        std::ifstream in(callLogPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(function + " ", 0) == 0) lines.push_back(line);
        return lines;
    }

private:
    test_support::TempDir tmp_{"orvex-fields"};
    const std::string dir_ = tmp_.path();
};

struct FieldCase {
    const char* what;
    std::string request;
    std::string answer;
};

class HostRequestFields : public testing::TestWithParam<FieldCase> {};

// Requests answered by the host alone: the provider is never called.
TEST_P(HostRequestFields, answerIsExactly_andNoProviderCall) {
    ProviderScratch scratch;
    {
        HostProcess host(scratch.env());
        EXPECT_EQ(host.request(GetParam().request), GetParam().answer);
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
    std::ifstream log(scratch.callLogPath());
    std::stringstream calls;
    calls << log.rdbuf();
    EXPECT_EQ(calls.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRequestFields,
    testing::Values(
        FieldCase{
            "actionAsNumber_readsAsEmpty", R"({"data":{"requestAction":1}})",
            R"({"data":{"description":"Unknow request action ","requestAction":1,"result":"error"}})"},
        FieldCase{
            "actionMissing_readsAsEmpty", R"({"data":{"providerName":"p"}})",
            R"({"data":{"description":"Unknow request action ","providerName":"p","result":"error"}})"},
        FieldCase{
            "actionOfOtherLetterCase_isNoAction",
            R"({"data":{"requestAction":"OpenCryptoProvider"}})",
            R"({"data":{"description":"Unknow request action OpenCryptoProvider","requestAction":"OpenCryptoProvider","result":"error"}})"},
        FieldCase{
            "actionWithTrailingBlank_isNoAction",
            R"({"data":{"requestAction":"getListContainer "}})",
            R"({"data":{"description":"Unknow request action getListContainer ","requestAction":"getListContainer ","result":"error"}})"},
        FieldCase{"actionAtTheRoot_isNotRead",
                  R"({"requestAction":"closeCryptoProvider","data":{}})",
                  R"({"data":{"description":"Unknow request action ","result":"error"}})"},
        FieldCase{
            "dataAsArray_readsEveryFieldButContentIdAsMissing",
            R"({"contentId":"c","data":["requestAction","closeCryptoProvider"]})",
            R"({"contentId":"c","data":{"description":"Unknow request action ","result":"error"}})"},
        FieldCase{
            "dataAsString_readsEveryFieldButContentIdAsMissing",
            R"({"contentId":"c","data":"closeCryptoProvider"})",
            R"({"contentId":"c","data":{"description":"Unknow request action ","result":"error"}})"},
        FieldCase{
            "closeWithHandleAsString_isABadParameter",
            R"({"data":{"requestAction":"closeCryptoProvider","handleProvider":"123"}})",
            R"({"data":{"description":"Bad parameter handleProvider in action closeCryptoProvider","handleProvider":"123","requestAction":"closeCryptoProvider","result":"error"}})"},
        FieldCase{
            "closeWithHandleAsNull_isABadParameter",
            R"({"data":{"requestAction":"closeCryptoProvider","handleProvider":null}})",
            R"({"data":{"description":"Bad parameter handleProvider in action closeCryptoProvider","handleProvider":null,"requestAction":"closeCryptoProvider","result":"error"}})"},
        FieldCase{
            "closeWithHandleAtTheRoot_isABadParameter",
            R"({"handleProvider":3,"data":{"requestAction":"closeCryptoProvider"}})",
            R"({"data":{"description":"Bad parameter handleProvider in action closeCryptoProvider","requestAction":"closeCryptoProvider","result":"error"}})"},
        // The page's handleProvider is an id the host handed out; with nothing
        // opened every number names none, and none reaches the provider.
        FieldCase{
            "closeWithHandleNeverHandedOut_isAnInvalidHandle",
            R"({"data":{"requestAction":"closeCryptoProvider","handleProvider":1}})",
            R"({"data":{"description":"Error 0x6 - The handle is invalid.","handleProvider":1,"requestAction":"closeCryptoProvider","result":"error"}})"},
        FieldCase{
            "closeWithHandle0_isAnInvalidHandle",
            R"({"data":{"requestAction":"closeCryptoProvider","handleProvider":0}})",
            R"({"data":{"description":"Error 0x6 - The handle is invalid.","handleProvider":0,"requestAction":"closeCryptoProvider","result":"error"}})"},
        FieldCase{
            "closeWithNegativeHandle_isAnInvalidHandle",
            R"({"data":{"requestAction":"closeCryptoProvider","handleProvider":-5}})",
            R"({"data":{"description":"Error 0x6 - The handle is invalid.","handleProvider":-5,"requestAction":"closeCryptoProvider","result":"error"}})"},
        FieldCase{
            "certificateOnHandleNeverHandedOut_isAnInvalidHandle",
            R"({"data":{"requestAction":"getCertificate","handleProvider":12.9,"storageType":"STORAGE"}})",
            R"({"data":{"description":"Error 0x6 - The handle is invalid.","handleProvider":12.9,"requestAction":"getCertificate","result":"error","storageType":"STORAGE"}})"},
        FieldCase{
            "signatureOnHandleNeverHandedOut_isAnInvalidHandle",
            R"({"data":{"requestAction":"getSignature","handleProvider":4294967296,"fileDataPath":"/etc/hostname"}})",
            R"({"data":{"description":"Error 0x6 - The handle is invalid.","fileDataPath":"\/etc\/hostname","handleProvider":4294967296,"requestAction":"getSignature","result":"error"}})"},
        FieldCase{
            "memberNamedLikeContentFileInOtherCase_isEchoed",
            R"({"data":{"requestAction":"x","ContentFile":"QUJD","contentfile":"RA=="}})",
            R"({"data":{"ContentFile":"QUJD","contentfile":"RA==","description":"Unknow request action x","requestAction":"x","result":"error"}})"}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.what); });

}  // namespace
