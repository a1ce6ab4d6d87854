// Every provider step of signing made to fail, through the real host: the page
// gets that step's error text, and nothing the host acquired stays acquired.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

struct Fault {
    const char* signatureType;
    const char* storage;
    const char* container;
    const char* faults;
    const char* description;  // exactly what the page gets
};

// The file is 5000 bytes: two chunks to hash.
const Fault kOwnContextFaults[] = {
    // Opening the own context.
    {"", "", "c1", "CryptAcquireContextA:1:0x80090016", "Error 0x80090016 - Keyset does not exist"},
    {"", "", "c1", "CryptSetProvParam:*:0x8010006B",
     "Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented."},
    // The raw signer.
    {"", "", "c1", "CryptCreateHash:1:0x80090008",
     "Error 0x80090008 - Invalid algorithm specified."},
    {"", "", "c1", "CryptHashData:1:0x80090002", "Error 0x80090002 - Bad Hash."},
    {"", "", "c1", "CryptHashData:2:0x8009000E",
     "Error 0x8009000E - Insufficient memory available for the operation."},
    // The signature key's size query fails; the exchange key's answer is the one reported.
    {"", "", "c1", "CryptSignHashA:1:0x80090020", "Error 0x8009000D - Key does not exist."},
    {"", "", "c1", "CryptSignHashA:*:0x80090020", "Error 0x80090020 - An internal error occurred."},
    {"", "", "c1", "CryptSignHashA:2:0x80090003", "Error 0x80090003 - Bad Key."},
    {"", "", "kx", "CryptSignHashA:3:0x80090003", "Error 0x80090003 - Bad Key."},
    // The PKCS#7 signer: the certificate from the container...
    {"PKCS#7", "", "c1", "CryptGetUserKey:*:0x8009000D", "Error 0x8009000D - Key does not exist."},
    {"PKCS#7", "", "c1", "CryptGetKeyParam:1:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
    {"PKCS#7", "", "c1", "CryptGetKeyParam:2:0x80090003", "Error 0x80090003 - Bad Key."},
    // ... or from the store,
    {"PKCS#7", "STORAGE", "c1", "CryptExportPublicKeyInfo:*:0x8009000D",
     "Error 0x8009000D - Key does not exist."},
    {"PKCS#7", "STORAGE", "c1", "CryptExportPublicKeyInfo:2:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
    {"PKCS#7", "STORAGE", "c1", "CertOpenSystemStoreA:1:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
    {"PKCS#7", "STORAGE", "c1", "CertFindCertificateInStore:1:0x80092004",
     "Error 0x80092004 - Cannot find object or property."},
    // ... then the message itself.
    {"PKCS#7", "", "c1", "CertCreateCertificateContext:1:0x8009310B",
     "Error 0x8009310B - ASN1 bad tag value met."},
    {"PKCS#7", "STORAGE", "c1", "CertCreateCertificateContext:1:0x8009310B",
     "Error 0x8009310B - ASN1 bad tag value met."},
    {"PKCS#7", "", "c1", "CertSetCertificateContextProperty:1:0x80070057",
     "Error 0x80070057 - The parameter is incorrect."},
    {"PKCS#7", "", "c1", "CryptEncodeObject:1:0x80092002",
     "Error 0x80092002 - An error occurred during encode or decode operation."},
    {"PKCS#7", "", "c1", "CryptEncodeObject:2:0x80092002",
     "Error 0x80092002 - An error occurred during encode or decode operation."},
    {"PKCS#7", "", "c1", "CryptSignMessage:1:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
    {"PKCS#7", "STORAGE", "c1", "CryptSignMessage:1:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
};

// Faults that hit after the page opened its context (its acquire and PIN calls
// come first in the process's counts).
const Fault kPagesHandleFaults[] = {
    {"", "", "c1", "CryptHashData:1:0x80090002", "Error 0x80090002 - Bad Hash."},
    {"", "", "c1", "CryptSignHashA:2:0x80090003", "Error 0x80090003 - Bad Key."},
    {"PKCS#7", "", "c1", "CryptGetKeyParam:2:0x80090003", "Error 0x80090003 - Bad Key."},
    {"PKCS#7", "STORAGE", "c1", "CertFindCertificateInStore:1:0x80092004",
     "Error 0x80092004 - Cannot find object or property."},
    {"PKCS#7", "", "c1", "CertSetCertificateContextProperty:1:0x80070057",
     "Error 0x80070057 - The parameter is incorrect."},
    {"PKCS#7", "STORAGE", "c1", "CryptSignMessage:1:0x80090020",
     "Error 0x80090020 - An internal error occurred."},
};

std::string traceOf(const Fault& f) {
    return std::string("\"") + f.signatureType + "\" \"" + f.storage + "\" " + f.container + " " +
           f.faults;
}

class SigningFaults : public SharedHomeSuite {
protected:
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        csp_->createContainer("c1", 80, kPin);
        csp_->installCertificate("c1");
        csp_->createContainer("kx", 80, kPin, "exchange");
        file_ = csp_->files().writeRandomFile("data.bin", 5000);
    }

    inline static std::string file_;
};

}  // namespace

TEST_F(SigningFaults, ownContext_eachStepsErrorReachesThePage_andEverythingIsReleased) {
    const CspHome& csp = *csp_;
    for (const auto& f : kOwnContextFaults) {
        SCOPED_TRACE(traceOf(f));
        csp.clearCallLog();
        HostProcess host(csp.env(f.faults));
        expectSignatureError(host.request(signatureRequest(f.container, providerName(80), kPin,
                                                           file_, f.signatureType, f.storage)),
                             f.description);
        // Keys destroyed, hashes destroyed, stores closed, certificates freed and
        // the own context released, when it was acquired at all.
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
        EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), okCalls(csp, "CryptAcquireContextA"));
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}

TEST_F(SigningFaults, pagesHandle_failureLeavesThePagesContextOpenAndUsable) {
    const CspHome& csp = *csp_;
    for (const auto& f : kPagesHandleFaults) {
        SCOPED_TRACE(traceOf(f));
        csp.clearCallLog();
        HostProcess host(csp.env(f.faults));
        const std::string opened =
            host.request(openProviderRequest(f.container, providerName(80), kPin));
        const double handle = dataNumber(opened, "handleProvider").value_or(0);
        ASSERT_NE(handle, 0) << opened;
        const auto pagesContext = csp.openObjects();

        const std::string body =
            signatureRequestOnHandle(handle, providerName(80), file_, f.signatureType, f.storage);
        expectSignatureError(host.request(body), f.description);
        // Only the page's context is still open; the host released nothing of it.
        EXPECT_EQ(csp.openObjects(), pagesContext);
        EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
        EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);

        // The fault was the n-th call only: the same request now signs.
        const std::string again = host.request(body);
        EXPECT_EQ(dataString(again, "result"), "success") << again;
        expectClosed(host, handle);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
}

// Releases are not checked: a release that fails neither spoils a signature nor
// replaces the signer's own error.
TEST_F(SigningFaults, failedReleaseOfTheOwnContext_doesNotChangeTheOutcome) {
    const CspHome& csp = *csp_;
    for (const std::string signatureType : {"", "PKCS#7"}) {
        SCOPED_TRACE(signatureType);
        HostProcess host(csp.env("CryptReleaseContext:*:0x80090020"));
        const std::string signature = answeredSignature(
            host.request(signatureRequest("c1", providerName(80), kPin, file_, signatureType, "")));
        std::string details;
        if (signatureType.empty()) {
            EXPECT_TRUE(
                verifyRawSignature(80, csp.exportCertificate("c1"), file_, signature, &details))
                << details;
        } else {
            EXPECT_TRUE(verifyCmsSignature(signature, file_, csp.exportCertificate("c1"), &details))
                << details;
        }
    }
    HostProcess host(csp.env("CryptReleaseContext:*:0x80090020,CryptSignHashA:*:0x80090003"));
    const std::string answer =
        host.request(signatureRequest("c1", providerName(80), kPin, file_, "", ""));
    EXPECT_EQ(dataString(answer, "description"), "Error 0x80090003 - Bad Key.") << answer;
}
