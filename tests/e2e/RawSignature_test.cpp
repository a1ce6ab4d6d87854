// The bare signature of getSignature through the real host, for every provider
// type the software provider installs, verified by the openssl command line.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_UNDER_ASAN 1
#endif
#endif

namespace {

// The hash algorithm id the catalogue gives each type, as the call log writes it.
std::string catalogueAlgId(int type) {
    static const std::map<int, std::string> ids = {
        {75, "0x801E"}, {80, "0x8021"}, {81, "0x8022"}, {1, "0x8004"}};
    return ids.at(type);
}

std::size_t signatureSize(int type) { return type == 81 ? 128 : type == 1 ? 256 : 64; }

std::vector<std::string> hashedLengths(const CspHome& csp) {
    std::vector<std::string> lengths;
    for (const auto& call : csp.calls("CryptHashData")) lengths.push_back(call.arg("len"));
    return lengths;
}

class RawSignature : public SigningSuite<SigningHome::Issuer::none> {};

}  // namespace

// Around the 4096-byte read buffer: nothing to hash, exactly one buffer, one byte more.
TEST_P(RawSignature, filesAroundTheBufferSize_verifyWithOpenssl) {
    const CspHome& csp = home_->csp;
    const std::string cert = csp.exportCertificate(signingContainer(type()));
    struct Case {
        std::uint64_t size;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {{0, {}}, {4096, {"4096"}}, {4097, {"4096", "1"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
        const std::string file =
            csp.files().writeRandomFile("f" + std::to_string(c.size) + ".bin", c.size);
        csp.clearCallLog();
        HostProcess host(csp.env());
        const std::string signature = answeredSignature(
            host.request(signatureRequest(signingContainer(type()), provider(), kPin, file)));
        EXPECT_EQ(signature.size(), signatureSize(type()));
        std::string details;
        EXPECT_TRUE(verifyRawSignature(type(), cert, file, signature, &details)) << details;

        const auto hashes = csp.calls("CryptCreateHash");
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(hashes[0].arg("algId"), catalogueAlgId(type()));
        EXPECT_EQ(hashedLengths(csp), c.chunks);
        EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
        EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), 1u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();

        // The verifier is not blind: one flipped bit, or another file, fails.
        if (c.size == 4097) {
            std::string flipped = signature;
            flipped[flipped.size() / 2] ^= 0x01;
            EXPECT_FALSE(verifyRawSignature(type(), cert, file, flipped));
            const std::string other = csp.files().writeFile("other.bin", "other content");
            EXPECT_FALSE(verifyRawSignature(type(), cert, other, signature));
        }
    }
}

TEST_P(RawSignature, exchangeKeyOnly_signsWithTheExchangeKey) {
    const CspHome& csp = home_->csp;
    const std::string file = csp.files().writeRandomFile("x.bin", 5000);
    HostProcess host(csp.env());
    const std::string signature = answeredSignature(
        host.request(signatureRequest(exchangeContainer(type()), provider(), "", file)));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(type(),
                                   csp.exportCertificate(exchangeContainer(type()), "exchange"),
                                   file, signature, &details))
        << details;

    // Size query with the signature key refused, then the exchange key for both calls.
    std::vector<std::string> keySpecs;
    for (const auto& call : csp.calls("CryptSignHashA"))
        keySpecs.push_back(call.arg("keySpec") + (call.ok ? " ok" : " fail"));
    EXPECT_EQ(keySpecs, (std::vector<std::string>{"2 fail", "1 ok", "1 ok"}));
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

TEST_P(RawSignature, signatureTypeOtherThanExactlyPKCS7_takesTheRawWay) {
    const CspHome& csp = home_->csp;
    const std::string cert = csp.exportCertificate(signingContainer(type()));
    const std::string file = csp.files().writeRandomFile("t.bin", 100);
    HostProcess host(csp.env());
    for (const std::string signatureType : {"pkcs#7", "PKCS7", " PKCS#7", "PKCS#7 ", "RAW"}) {
        SCOPED_TRACE("signature type \"" + signatureType + "\"");
        csp.clearCallLog();
        const std::string signature = answeredSignature(host.request(
            signatureRequest(signingContainer(type()), provider(), kPin, file, signatureType)));
        EXPECT_TRUE(verifyRawSignature(type(), cert, file, signature));
        EXPECT_EQ(csp.count("CryptSignMessage"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, RawSignature, ::testing::Values(75, 80, 81, 1),
                         providerTypeName);

namespace {

// Signs the file in a fresh host and gives the host's peak RSS while it still runs.
long peakRssAfterSigning(const CspHome& csp, const std::string& file, int type) {
    HostProcess host(csp.env());
    const std::string answer = host.request(signatureRequest("big", providerName(type), "", file),
                                            std::chrono::minutes(5));
    const std::string signature = answeredSignature(answer);
    std::string details;
    EXPECT_TRUE(verifyRawSignature(type, csp.exportCertificate("big"), file, signature, &details))
        << details;
    const long peak = peakRssKb(host.pid());
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    return peak;
}

}  // namespace

// The file is streamed: a file of 300 MiB costs the host no more memory than a
// small one. The sparse file takes no disk and no time to make.
TEST(RawSignatureLargeFile, peakMemoryDoesNotGrowWithTheFile) {
#ifdef ORVEX_UNDER_ASAN
    GTEST_SKIP() << "memory figures under AddressSanitizer say nothing about the host";
#endif
    CspHome csp;
    csp.createContainer("big", 80);
    const std::string small = csp.files().writeRandomFile("small.bin", 4097);
    const std::uintmax_t largeSize = 300ull << 20;
    const std::string large = writeSparseFile(csp.files(), "large.bin", largeSize);

    const long smallPeak = peakRssAfterSigning(csp, small, 80);
    const long largePeak = peakRssAfterSigning(csp, large, 80);
    RecordProperty("peakRssSmallKb", std::to_string(smallPeak));
    RecordProperty("peakRssLargeKb", std::to_string(largePeak));
    ASSERT_GT(smallPeak, 0);
    ASSERT_GT(largePeak, 0);
    EXPECT_LT(largePeak - smallPeak, 32 * 1024)
        << "peak RSS " << smallPeak << " KiB for a small file, " << largePeak << " KiB for 300 MiB";
    EXPECT_EQ(std::filesystem::file_size(large), largeSize);  // signed, not touched
}
