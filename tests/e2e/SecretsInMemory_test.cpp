// After its requests are answered, the host keeps no copy of a PIN or of a
// document anywhere in its memory: not in freed heap blocks, not in what a
// grown buffer left behind, not on its stack. The real host serves the
// requests, then is stopped while it waits for the next frame, and its
// writable memory is searched through /proc/<pid>/mem for the PIN and for the
// document (decoded, and in its Base64 form), as UTF-8 and as wide text.
//
// At that moment nothing holds them legitimately: the request text, its tree,
// the answer (which echoes the PIN) and the staged file are gone, and the
// provider's context that held the PIN has been released.
//
// The requests are laid out so the PIN falls at different places of the
// conversion and serializer buffers: padding members of varied length before
// it, an unknown action that carries it, bytes that are not UTF-8 after it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"
#include "tests/support/MemoryScan.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Distinctive enough that nothing else in the host's memory looks like them.
const std::string kSecretPin = "Pq7-zX4wQ9-secret";
// 48 bytes, so the Base64 text of the document repeats with the pattern.
const std::string kPattern = "ORVEX-document-pattern-0123456789-abcdefghijklm!";

std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(v >> shift) & 63];
    }
    return text;  // the tests only encode whole groups
}

std::string document() {
    std::string text;
    for (int i = 0; i < 100; ++i) text += kPattern;
    return text;
}

class SecretsInMemory : public SharedHomeSuite {
protected:
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        csp_->createContainer("c1", 80, kSecretPin);
    }

    void SetUp() override {
        SharedHomeSuite::SetUp();
        HostProcess probe(csp_->env());
        std::string reason;
        // The host makes itself undumpable: only a tracer with CAP_SYS_PTRACE reads it.
        if (!test_support::canReadMemory(probe.pid(), &reason))
            GTEST_SKIP() << "the host's memory cannot be read here: " << reason;
    }

    // Stops the host in its wait for the next frame and searches its memory. After a
    // PKCS#7 signature, OpenSSL (inside the provider) has had the document in a 4 KiB
    // buffer of its own that it frees unwiped; a later block of the host takes that
    // memory and wipes it, but a sanitizer's quarantine keeps freed blocks out of use,
    // so there the document is not looked for after a PKCS#7 signature.
    static void expectNoSecrets(HostProcess& host, bool afterPkcs7 = false) {
        // A stopped host would outlive a failed test and keep its pipes open.
        struct Resume {
            pid_t pid;
            ~Resume() { test_support::resume(pid); }
        } resume{host.pid()};
        ASSERT_TRUE(test_support::stopWhenReadingInput(host.pid()))
            << "the host did not come back to reading its input";
        // The document as two patterns in a row: every buffer of the host holds it in runs
        // far longer than that. The provider's digest keeps its last block (64 bytes)
        // in its own state, which is the provider's to wipe and not looked for here.
        std::vector<std::string> needles = {kSecretPin};
        if (!(afterPkcs7 && kSanitized)) {
            needles.push_back(kPattern + kPattern);
            needles.push_back(base64Encode(kPattern));
        }
        for (const std::string& needle : needles) {
            const auto hits = test_support::findInMemory(host.pid(), needle);
            EXPECT_TRUE(hits.empty()) << "\"" << needle << "\" found at\n"
                                      << test_support::describe(hits);
        }
        test_support::resume(host.pid());
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }

    static std::string padding(std::size_t length) { return std::string(length, 'p'); }
};

// Padding lengths that move the PIN across the 1024-unit conversion buffer,
// the 4096-byte one of the answer and the first size of the answer's text.
const std::size_t kPaddings[] = {0, 1000, 1021, 3000, 4090, 4100, 9000};

}  // namespace

TEST_F(SecretsInMemory, openSignClose_leavesNoPinAndNoDocument) {
    const std::string content = base64Encode(document());
    for (const char* signatureType : {"PKCS#7", ""}) {
        for (const std::size_t pad : {std::size_t{0}, std::size_t{3000}, std::size_t{9000}}) {
            SCOPED_TRACE(std::string(*signatureType ? signatureType : "raw") + ", padding " +
                         std::to_string(pad));
            HostProcess host(csp_->env());
            const std::string opened =
                host.request(request({{"requestAction", "openCryptoProvider"},
                                      {"aPadding", padding(pad)},
                                      {"containerName", "c1"},
                                      {"providerName", providerName(80)},
                                      {"password", kSecretPin}}));
            ASSERT_EQ(dataString(opened, "result"), "success") << opened.substr(0, 300);
            const double handle = dataNumber(opened, "handleProvider").value_or(0);
            const std::string signed_ =
                host.request(request({{"requestAction", "getSignature"},
                                      {"aPadding", padding(pad)},
                                      {"providerName", providerName(80)},
                                      {"contentFile", content},
                                      {"signatureType", signatureType},
                                      Member::num("handleProvider", handle)}));
            EXPECT_EQ(dataString(signed_, "result"), "success") << signed_.substr(0, 300);
            expectClosed(host, handle);
            expectNoSecrets(host, *signatureType != '\0');
        }
    }
}

TEST_F(SecretsInMemory, signingOnItsOwnContext_leavesNoPinAndNoDocument) {
    const std::string content = base64Encode(document());
    for (const std::size_t pad : kPaddings) {
        SCOPED_TRACE("padding " + std::to_string(pad));
        HostProcess host(csp_->env());
        const std::string answer = host.request(request({{"requestAction", "getSignature"},
                                                         {"aPadding", padding(pad)},
                                                         {"containerName", "c1"},
                                                         {"providerName", providerName(80)},
                                                         {"password", kSecretPin},
                                                         {"contentFile", content},
                                                         {"signatureType", "PKCS#7"}}));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer.substr(0, 300);
        expectNoSecrets(host, true);
    }
}

// The answer echoes the PIN: its buffers held it too.
TEST_F(SecretsInMemory, unknownActionWithAPin_leavesNoPin) {
    for (const std::size_t pad : kPaddings) {
        SCOPED_TRACE("padding " + std::to_string(pad));
        HostProcess host(csp_->env());
        const std::string answer = host.request(request({{"requestAction", "nothing"},
                                                         {"aPadding", padding(pad)},
                                                         {"password", kSecretPin},
                                                         {"zPadding", padding(pad / 2)}}));
        EXPECT_EQ(dataString(answer, "password"), kSecretPin) << answer.substr(0, 300);
        expectNoSecrets(host);
    }
}

// A frame that is not UTF-8 gets no answer; what was converted of it, up to
// the bad byte, held the PIN.
TEST_F(SecretsInMemory, invalidUtf8AfterThePin_leavesNoPin) {
    for (const std::size_t pad : kPaddings) {
        SCOPED_TRACE("padding " + std::to_string(pad));
        HostProcess host(csp_->env());
        const std::string body = R"({"contentId":"t1","data":{"requestAction":"nothing","a":")" +
                                 padding(pad) + R"(","password":")" + kSecretPin +
                                 R"(","z":"\xff"}})";
        std::string bytes = body;
        bytes.replace(bytes.find("\\xff"), 4, "\xff");
        host.expectNoAnswer(frame(bytes));
        expectNoSecrets(host);
    }
}
