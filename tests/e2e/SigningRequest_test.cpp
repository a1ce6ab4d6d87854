// getSignature through the real host: what is checked first, which context signs,
// what a missing file gives, and that a file named by the page is left in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const std::string kContainer = "c80";

std::string firstLine(const CspHome& csp) {
    const auto calls = csp.calls();
    return calls.empty() ? std::string() : calls.front().line;
}

class SigningRequest : public SharedHomeSuite {
protected:
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        csp_->createContainer(kContainer, 80, kPin);
    }

    // Opens a context for the page and gives its handle.
    static double openHandle(HostProcess& host) {
        const std::string opened =
            host.request(openProviderRequest(kContainer, providerName(80), kPin));
        const double handle = dataNumber(opened, "handleProvider").value_or(0);
        EXPECT_NE(handle, 0) << opened;
        return handle;
    }
};

}  // namespace

// An empty path is the first thing looked at: whatever else is wrong or right,
// no provider call is made.
TEST_F(SigningRequest, emptyFilePath_isReportedBeforeAnyProviderIsTouched) {
    const CspHome& csp = *csp_;
    const std::vector<std::string> requests = {
        request({{"requestAction", "getSignature"},
                 {"containerName", kContainer},
                 {"providerName", providerName(80)},
                 {"password", kPin}}),
        request({{"requestAction", "getSignature"},
                 {"containerName", kContainer},
                 {"providerName", providerName(80)},
                 {"password", kPin},
                 {"fileDataPath", ""},
                 {"signatureType", "PKCS#7"},
                 {"storageType", "STORAGE"}}),
        request({{"requestAction", "getSignature"},
                 {"providerName", "not in the catalogue"},
                 {"fileDataPath", ""}}),
        request({{"requestAction", "getSignature"},
                 {"providerName", providerName(80)},
                 Member::num("fileDataPath", 7),  // not a string: reads as empty
                 Member::num("handleProvider", 1)}),
    };
    HostProcess host(csp.env());
    for (const auto& body : requests) {
        SCOPED_TRACE(body);
        const std::string answer = host.request(body);
        expectSignatureError(answer, "Bad parameter fileData in action getSignature");
    }
    EXPECT_TRUE(csp.calls().empty()) << firstLine(csp);
}

TEST_F(SigningRequest, unknownAliasWithoutHandle_isTheOpenProviderError) {
    const CspHome& csp = *csp_;
    const std::string file = csp.files().writeFile("a.txt", "content");
    HostProcess host(csp.env());
    for (const std::string signatureType : {"", "PKCS#7"}) {
        SCOPED_TRACE(signatureType);
        const std::string answer =
            host.request(signatureRequest(kContainer, "Crypto-Pro", kPin, file, signatureType));
        expectSignatureError(answer, "Bad parameter providerName in action openCryptoProvider");
    }
    EXPECT_TRUE(csp.calls().empty()) << firstLine(csp);
}

// With a handle the alias only chooses the hash: unknown, it gives algorithm 0,
// which the provider refuses. The page's context is neither opened nor closed,
// and it still signs afterwards.
TEST_F(SigningRequest, pagesHandle_unknownAliasGivesAlgorithmZero_andTheContextStaysUsable) {
    const CspHome& csp = *csp_;
    const std::string file = csp.files().writeRandomFile("h.bin", 5000);
    HostProcess host(csp.env());
    const double handle = openHandle(host);
    csp.clearCallLog();

    const std::string failed = host.request(request({{"requestAction", "getSignature"},
                                                     {"providerName", "not in the catalogue"},
                                                     {"fileDataPath", file},
                                                     Member::num("handleProvider", handle)}));
    expectSignatureErrorPrefix(failed, "Error 0x");
    const auto calls = csp.calls();
    ASSERT_EQ(calls.size(), 1u) << firstLine(csp);
    EXPECT_EQ(calls[0].function, "CryptCreateHash");
    EXPECT_EQ(calls[0].arg("algId"), "0x0");
    EXPECT_FALSE(calls[0].ok);
    EXPECT_EQ(dataString(failed, "description").value_or("").rfind("Error " + calls[0].code, 0), 0u)
        << failed;

    csp.clearCallLog();
    // Container and password play no part on a handle.
    const std::string signedAnswer = host.request(request({{"requestAction", "getSignature"},
                                                           {"containerName", "no such container"},
                                                           {"providerName", providerName(80)},
                                                           {"password", "wrong"},
                                                           {"fileDataPath", file},
                                                           Member::num("handleProvider", handle)}));
    const std::string signature = successBytes(signedAnswer, "signature");
    std::string details;
    EXPECT_TRUE(
        verifyRawSignature(80, csp.exportCertificate(kContainer), file, signature, &details))
        << details;
    EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
    EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();

    expectClosed(host, handle);
}

// A file that cannot be read gives an error, never a signature of nothing, and
// leaves nothing acquired, on an own context and on the page's.
TEST_F(SigningRequest, fileThatCannotBeRead_givesAnError_andReleasesEverything) {
    const CspHome& csp = *csp_;
    const std::string missing = csp.files().path() + "/no such file.bin";
    const std::string directory = csp.files().path();
    HostProcess host(csp.env());
    const double handle = openHandle(host);

    for (const std::string signatureType : {"", "PKCS#7"}) {
        for (const bool onHandle : {false, true}) {
            for (const std::string& path : {missing, directory}) {
                std::string trace = "signature type \"";
                trace.append(signatureType)
                    .append("\"")
                    .append(onHandle ? " on the page's handle " : " on an own context ")
                    .append(path);
                SCOPED_TRACE(trace);
                csp.clearCallLog();
                const std::string body =
                    onHandle
                        ? signatureRequestOnHandle(handle, providerName(80), path, signatureType)
                        : signatureRequest(kContainer, providerName(80), kPin, path, signatureType);
                const std::string answer = host.request(body);
                EXPECT_EQ(dataString(answer, "result"), "error") << answer;
                EXPECT_FALSE(dataHas(answer, "signature")) << answer;
                const std::string description = dataString(answer, "description").value_or("");
                if (path == missing) {
                    EXPECT_EQ(description, "Error open file data");
                } else {
                    EXPECT_FALSE(description.empty()) << answer;
                }
                EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), onHandle ? 0u : 1u);
                EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), onHandle ? 0u : 1u);
                EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
            }
        }
    }
}

TEST_F(SigningRequest, fileNamedByPath_isNeverDeleted) {
    const CspHome& csp = *csp_;
    const std::string content = "the page's own file";
    const std::string file = csp.files().writeFile("keep.txt", content);
    struct Case {
        const char* signatureType;
        const char* password;
        const char* faults;
        const char* result;
    };
    const Case cases[] = {
        {"", kPin.c_str(), "", "success"},
        {"PKCS#7", kPin.c_str(), "", "success"},
        {"", "wrong", "", "error"},  // refused before signing
        {"", kPin.c_str(), "CryptSignHashA:*:0x80090020", "error"},
        {"PKCS#7", kPin.c_str(), "CryptSignMessage:*:0x80090020", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.signatureType) + " " + c.password + " " + c.faults);
        HostProcess host(csp.env(c.faults));
        const std::string answer = host.request(
            signatureRequest(kContainer, providerName(80), c.password, file, c.signatureType));
        EXPECT_EQ(dataString(answer, "result"), c.result) << answer;
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(readFile(file), content);
    }
}

// The message takes the content as one block with a 32-bit length: a file of
// 4 GiB must be refused, not signed as the few bytes its length wraps to. The
// file is sparse, so it costs no disk and the refusal comes before any read.
TEST_F(SigningRequest, pkcs7OfAFileOf4GiB_isRefusedInsteadOfSignedTruncated) {
    const CspHome& csp = *csp_;
    const std::string huge = writeSparseFile(csp.files(), "huge.bin", (4ull << 30) + 5);
    HostProcess host(csp.env());
    const std::string answer =
        host.request(signatureRequest(kContainer, providerName(80), kPin, huge, "PKCS#7"));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_FALSE(dataString(answer, "description").value_or("").empty()) << answer;
    EXPECT_FALSE(dataHas(answer, "signature")) << answer;
    EXPECT_EQ(csp.count("CryptSignMessage"), 0u);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    std::filesystem::remove(huge);
}
