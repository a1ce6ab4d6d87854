// What the signing and certificate tests share: the containers of a suite over
// the provider types, the test CA that puts issued certificates into "MY", the
// requests of the signing actions and the reading of their answers.
//
//     class RawSignature : public SigningSuite<SigningHome::Issuer::none> {};
//     TEST_P(RawSignature, ...) {
//         const CspHome& csp = home_->csp;
//         HostProcess host(csp.env());
//         const std::string signature = answeredSignature(host.request(
//             signatureRequest(signingContainer(type()), provider(), kPin, file)));
//     }
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"

// The PIN of the signing containers.
inline const std::string kPin = "1234";

// The container with a signature key under kPin, and the one with only an
// exchange key and no PIN, of a provider type.
std::string signingContainer(int type);
std::string exchangeContainer(int type);

// How many calls of the function the call log shows as succeeded.
std::size_t okCalls(const CspHome& csp, const std::string& function);

// A sparse file of that size in the directory, its path: it costs no disk and no
// time to make, however large.
std::string writeSparseFile(const TempDir& dir, const std::string& name, std::uintmax_t size);

// ---- Requests --------------------------------------------------------------------

std::string openProviderRequest(const std::string& container, const std::string& provider,
                                const std::string& password);
// Closes the page's context and expects that to succeed.
void expectClosed(HostProcess& host, double handle);

std::string certificateRequest(const std::string& container, const std::string& provider,
                               const std::string& password, const std::string& storageType);

// getSignature on a context the host opens itself; signatureType is always sent,
// storageType only by the second form.
std::string signatureRequest(const std::string& container, const std::string& provider,
                             const std::string& password, const std::string& file,
                             const std::string& signatureType = "");
std::string signatureRequest(const std::string& container, const std::string& provider,
                             const std::string& password, const std::string& file,
                             const std::string& signatureType, const std::string& storageType);
// getSignature on the page's context.
std::string signatureRequestOnHandle(double handle, const std::string& provider,
                                     const std::string& file, const std::string& signatureType);
std::string signatureRequestOnHandle(double handle, const std::string& provider,
                                     const std::string& file, const std::string& signatureType,
                                     const std::string& storageType);

// ---- Answers -----------------------------------------------------------------------

// Expects a successful answer and gives its Base64 member decoded.
std::string successBytes(const std::string& answer, const std::string& member);
// The same for an answer that must also carry no description.
std::string answeredCertificate(const std::string& answer);
std::string answeredSignature(const std::string& answer);

// A refused getSignature: no signature, and exactly that description...
void expectSignatureError(const std::string& answer, const std::string& description);
// ... or one that starts with the prefix.
void expectSignatureErrorPrefix(const std::string& answer, const std::string& prefix);

// ---- The home of a suite over the provider types -----------------------------------

// Made once per suite: the keys and the CAs cost key generation and openssl,
// and the cases only read them.
struct SigningHome {
    enum class Issuer {
        none,          // the containers with their self-signed certificates, nothing in "MY"
        oneRsaCa,      // one RSA test CA issues the certificates of every type
        caOfEachType,  // each type's test CA has a key of that type, as a real CA would
    };

    // For every provider type the two containers, each key with its self-signed
    // certificate. With an issuer, "MY" also gets the exchange container's
    // certificate and, for the signing container's key, one the test CA issued:
    // it differs from the self-signed one in the container, so an answer shows
    // which way the host took. A failure stops the building (ASSERT).
    void build(Issuer issuer);

    CspHome csp;
    TempDir ca;                         // the CAs' keys, requests and issued certificates
    std::map<int, std::string> caPem;   // the CA that issued the type's certificate (file)
    std::map<int, std::string> issued;  // the issued certificate of the type (DER)
};

// A suite parameterised by provider type over one SigningHome.
template <SigningHome::Issuer issuer>
class SigningSuite : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        home_ = new SigningHome;
        home_->build(issuer);
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(home_, nullptr);
        if (issuer != SigningHome::Issuer::none) {
            ASSERT_FALSE(home_->issued[GetParam()].empty());
        }
        home_->csp.clearCallLog();
    }

    int type() const { return GetParam(); }
    std::string provider() const { return providerName(GetParam()); }

    inline static SigningHome* home_ = nullptr;
};

// A suite on one provider home that its SetUpTestSuite makes in csp_; the call
// log starts afresh for every case.
class SharedHomeSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete csp_;
        csp_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(csp_, nullptr);
        csp_->clearCallLog();
    }

    inline static CspHome* csp_ = nullptr;
};

// "type80": the name of a case of a SigningSuite.
std::string providerTypeName(const ::testing::TestParamInfo<int>& info);
