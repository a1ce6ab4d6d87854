// The Windows build of the host under Wine, against Wine's CryptoAPI (rsaenh,
// crypt32, advapi32): the containers and certificates the setup program made in
// the lane's prefix, every signature checked by the openssl command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"
#include "tests/wine/WineLane.h"

namespace {

const char STRONG[] = "Microsoft Strong Cryptographic Provider";
const char AES[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

class WineHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(lane().prefix.empty())
            << "no Wine prefix: the wine_prefix fixture did not run";
        ASSERT_EQ(lane().keySpecs.size(), 3u) << "the setup program made no containers";
    }

    std::string dataFile(const std::string& name, const std::string& content) {
        return files_.writeFile(name, content);
    }

    TempDir files_;
};

double openedHandle(WineHostProcess& host, const std::string& container) {
    const std::string opened = host.request(openProviderRequest(container, STRONG, ""));
    EXPECT_EQ(dataString(opened, "result"), "success") << opened;
    return dataNumber(opened, "handleProvider").value_or(0);
}

// The host's working directory as Linux sees it: C:\\users\\<user>\\Temp is
// where Wine's TMP points, and the Unix user is Wine's user.
std::string workingDirectory() {
    for (const std::string& user : test_support::entries(lane().prefix + "/drive_c/users")) {
        std::string dir = lane().prefix + "/drive_c/users/" + user + "/Temp/orvex_data_signed";
        if (access(dir.c_str(), F_OK) == 0) return dir;
    }
    return {};
}

std::vector<std::string> stagedFiles() {
    std::vector<std::string> staged;
    for (const std::string& name : test_support::entries(workingDirectory())) {
        if (name.rfind("OrvexDataSigned_", 0) == 0) staged.push_back(name);
    }
    return staged;
}

}  // namespace

TEST_F(WineHost, listContainers_namesTheSetupsContainers) {
    WineHostProcess host;
    const std::string answer =
        host.request(request({{"requestAction", "getListContainer"}, {"providerName", STRONG}}));
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    const std::string list = ";" + dataString(answer, "containers").value_or("") + ";";
    for (const char* name : {"orvex-wine-strong", "orvex-wine-exchange"}) {
        EXPECT_NE(list.find(std::string(";") + name + ";"), std::string::npos)
            << name << ": " << answer;
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Raw signatures of both containers (the exchange container's only key is an
// exchange key), by path and by content, opened by the request or on a handle.
TEST_F(WineHost, rawSignature_verifiesWithOpenssl) {
    const std::string content = "Wine lane raw signature\r\nsecond line\x1a end";
    const std::string path = dataFile("raw.txt", content);
    const std::string base64 = "V2luZSBsYW5lIHJhdyBzaWduYXR1cmUNCnNlY29uZCBsaW5lGiBlbmQ=";
    for (const char* container : {"orvex-wine-strong", "orvex-wine-exchange"}) {
        for (bool onHandle : {false, true}) {
            for (bool byContent : {false, true}) {
                SCOPED_TRACE(std::string(container) + (onHandle ? " on a handle" : " by name") +
                             (byContent ? ", content" : ", path"));
                WineHostProcess host;
                const double handle = onHandle ? openedHandle(host, container) : 0;
                const Member file = byContent ? Member("contentFile", base64)
                                              : Member("fileDataPath", windowsPath(path));
                const std::string body = onHandle ? request({{"requestAction", "getSignature"},
                                                             {"providerName", STRONG},
                                                             file,
                                                             Member::num("handleProvider", handle)})
                                                  : request({{"requestAction", "getSignature"},
                                                             {"containerName", container},
                                                             {"providerName", STRONG},
                                                             file});
                const std::string signature = answeredSignature(host.request(body));
                std::string details;
                EXPECT_TRUE(
                    verifyRawSignature(1, certificateOf(container), path, signature, &details))
                    << details;
                if (onHandle) expectClosed(host, handle);
            }
        }
    }
}

// The path is UTF-8 on the wire and UTF-16 for Windows: a name outside the
// ANSI code page is opened as itself.
TEST_F(WineHost, nonAsciiPath_isSigned) {
    const std::string path =
        dataFile("\xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C-\xE2\x9C\x93.txt",
                 "signed under a Cyrillic name");
    WineHostProcess host;
    const std::string signature =
        answeredSignature(host.request(request({{"requestAction", "getSignature"},
                                                {"containerName", "orvex-wine-strong"},
                                                {"providerName", STRONG},
                                                {"fileDataPath", windowsPath(path)}})));
    std::string details;
    EXPECT_TRUE(
        verifyRawSignature(1, certificateOf("orvex-wine-strong"), path, signature, &details))
        << details;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Microsoft's providers keep no certificate on the key: the container's
// certificate is the one in "MY" whose public key is the container's.
TEST_F(WineHost, certificateFromContainer_isTheSetupsCertificate) {
    for (const char* container : {"orvex-wine-strong", "orvex-wine-exchange"}) {
        SCOPED_TRACE(container);
        WineHostProcess host;
        const std::string answer = host.request(certificateRequest(container, STRONG, "", ""));
        EXPECT_EQ(answeredCertificate(answer), certificateOf(container)) << answer;
    }
}

TEST_F(WineHost, certificateFromMy_isTheSetupsCertificate) {
    for (const char* container : {"orvex-wine-strong", "orvex-wine-exchange"}) {
        SCOPED_TRACE(container);
        WineHostProcess host;
        const std::string answer =
            host.request(certificateRequest(container, STRONG, "", "STORAGE"));
        EXPECT_EQ(answeredCertificate(answer), certificateOf(container)) << answer;
    }
}

// A certificate looked up in "MY" with the page's handle must leave that
// handle open: the next signature on it still works.
TEST_F(WineHost, certificateFromMyOnAHandle_leavesTheHandleUsable) {
    const std::string path = dataFile("after-store.txt", "signed after the store lookup");
    WineHostProcess host;
    const double handle = openedHandle(host, "orvex-wine-strong");
    const std::string certificate = host.request(request({{"requestAction", "getCertificate"},
                                                          {"providerName", STRONG},
                                                          {"storageType", "STORAGE"},
                                                          Member::num("handleProvider", handle)}));
    EXPECT_EQ(answeredCertificate(certificate), certificateOf("orvex-wine-strong")) << certificate;
    const std::string signature = answeredSignature(
        host.request(signatureRequestOnHandle(handle, STRONG, windowsPath(path), "")));
    std::string details;
    EXPECT_TRUE(
        verifyRawSignature(1, certificateOf("orvex-wine-strong"), path, signature, &details))
        << details;
    expectClosed(host, handle);
}

namespace {

// PKCS#7 by path and by content, with the certificate from the container or
// from "MY"; the Strong provider (PROV_RSA_FULL) has no SHA-2.
void expectPkcs7Verifies(const char* storage) {
    const std::string content = "Wine lane PKCS#7\n";
    TempDir files;
    const std::string path = files.writeFile("p7.txt", content);
    const std::string base64 = "V2luZSBsYW5lIFBLQ1MjNwo=";
    for (bool byContent : {false, true}) {
        SCOPED_TRACE(byContent ? "content" : "path");
        WineHostProcess host;
        const std::string answer = host.request(request(
            {{"requestAction", "getSignature"},
             {"containerName", "orvex-wine-strong"},
             {"providerName", STRONG},
             byContent ? Member("contentFile", base64) : Member("fileDataPath", windowsPath(path)),
             {"signatureType", "PKCS#7"},
             {"storageType", storage}}));
        const std::string message = answeredSignature(answer);
        std::string details;
        EXPECT_TRUE(verifyCmsSignature(message, path, certificateOf("orvex-wine-strong"), &details))
            << answer << "\n"
            << details;
    }
}

}  // namespace

TEST_F(WineHost, pkcs7SignatureWithTheContainersCertificate_verifiesWithOpenssl) {
    expectPkcs7Verifies("");
}

TEST_F(WineHost, pkcs7SignatureWithTheCertificateFromMy_verifiesWithOpenssl) {
    expectPkcs7Verifies("STORAGE");
}

namespace {

// A raw signature checked with the certificate's key and the named openssl
// digest ("sha256"), for the digests the shared verifier has no provider type of.
bool verifiesWithDigest(const std::string& digest, const std::string& certificateDer,
                        const std::string& file, const std::string& signature,
                        std::string* details) {
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string sig = dir.writeFile("sig.bin", signature);
    const std::string pub = dir.path() + "/pub.pem";
    const CommandResult key = runCommand(
        {"openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey", "-out", pub});
    if (key.status != 0) {
        *details = "extracting the public key: " + key.err;
        return false;
    }
    const CommandResult verify =
        runCommand({"openssl", "dgst", "-" + digest, "-verify", pub, "-signature", sig, file});
    *details = verify.out + verify.err;
    return verify.status == 0 && verify.out.find("Verified OK") != std::string::npos;
}

const char SHA256_OID[] = "2.16.840.1.101.3.4.2.1";

}  // namespace

// The Enhanced RSA and AES provider (type 24), the one with SHA-2: its
// container is listed, and it signs raw and as PKCS#7 with SHA-256.
TEST_F(WineHost, aesProvider_listsItsContainer) {
    WineHostProcess host;
    const std::string answer =
        host.request(request({{"requestAction", "getListContainer"}, {"providerName", AES}}));
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    const std::string list = ";" + dataString(answer, "containers").value_or("") + ";";
    EXPECT_NE(list.find(";orvex-wine-aes;"), std::string::npos) << answer;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

TEST_F(WineHost, aesProvider_rawSignatureIsSha256) {
    const std::string path = dataFile("aes-raw.txt", "Wine lane raw signature, type 24\n");
    for (bool onHandle : {false, true}) {
        SCOPED_TRACE(onHandle ? "on a handle" : "by name");
        WineHostProcess host;
        double handle = 0;
        if (onHandle) {
            const std::string opened = host.request(openProviderRequest("orvex-wine-aes", AES, ""));
            handle = dataNumber(opened, "handleProvider").value_or(0);
            ASSERT_NE(handle, 0) << opened;
        }
        const std::string body =
            onHandle ? signatureRequestOnHandle(handle, AES, windowsPath(path), "")
                     : signatureRequest("orvex-wine-aes", AES, "", windowsPath(path));
        const std::string signature = answeredSignature(host.request(body));
        std::string details;
        EXPECT_TRUE(verifiesWithDigest("sha256", certificateOf("orvex-wine-aes"), path, signature,
                                       &details))
            << details;
        if (onHandle) expectClosed(host, handle);
    }
}

TEST_F(WineHost, aesProvider_pkcs7DigestIsSha256) {
    const std::string path = dataFile("aes-p7.txt", "Wine lane PKCS#7, type 24\n");
    for (const char* storage : {"", "STORAGE"}) {
        SCOPED_TRACE(std::string("storageType \"") + storage + "\"");
        WineHostProcess host;
        const std::string answer = host.request(
            signatureRequest("orvex-wine-aes", AES, "", windowsPath(path), "PKCS#7", storage));
        const std::string message = answeredSignature(answer);
        EXPECT_EQ(cmsDigestAlgorithm(message), SHA256_OID) << printCms(message);
        std::string details;
        EXPECT_TRUE(verifyCmsSignature(message, path, certificateOf("orvex-wine-aes"), &details))
            << answer << "\n"
            << details;
    }
}

// Wine's providers take no PIN and set no error code when they refuse one: the
// page must still learn that the PIN was refused, not "Success".
TEST_F(WineHost, openWithPin_refusedPinIsAnError) {
    WineHostProcess host;
    const std::string answer =
        host.request(openProviderRequest("orvex-wine-strong", STRONG, "12345678"));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_FALSE(dataHas(answer, "handleProvider")) << answer;
    EXPECT_EQ(dataString(answer, "description").value_or("").rfind("Error 0x80004005", 0), 0u)
        << answer;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// A handle the page made up signs nothing and the host goes on answering.
TEST_F(WineHost, madeUpHandles_signNothing) {
    const std::string path = dataFile("handles.txt", "never signed");
    for (double made : {1.0, 12345.0, 4294967296.0, 4503599627370495.0}) {
        SCOPED_TRACE("handle " + std::to_string(made));
        WineHostProcess host;
        const std::string answer =
            host.request(signatureRequestOnHandle(made, STRONG, windowsPath(path), ""));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_FALSE(dataHas(answer, "signature")) << answer;
        EXPECT_EQ(host.request(unknownRequest("after")), unknownAnswer("after"));
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}

// A closed handle signs nothing either, and must not name a context opened
// after it (Wine gives the next context the same number).
TEST_F(WineHost, closedHandle_signsNothing) {
    const std::string path = dataFile("handles.txt", "never signed");
    WineHostProcess host;
    const double closed = openedHandle(host, "orvex-wine-strong");
    expectClosed(host, closed);
    const double other = openedHandle(host, "orvex-wine-exchange");
    const std::string answer =
        host.request(signatureRequestOnHandle(closed, STRONG, windowsPath(path), ""));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    if (dataHas(answer, "signature")) {
        const bool byTheOther =
            verifyRawSignature(1, certificateOf("orvex-wine-exchange"), path,
                               base64Decode(dataString(answer, "signature").value_or("")));
        ADD_FAILURE() << "the closed handle " << closed << " signed"
                      << (byTheOther ? " with the key of the container opened after it" : "")
                      << " (open handle " << other << ")";
    }
    expectClosed(host, other);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Content is staged in the user's working directory under the Temp folder
// and gone once the answer is out.
TEST_F(WineHost, stagedContent_isSignedAndRemoved) {
    const std::string path = dataFile("staged.txt", "staged under Wine");
    WineHostProcess host;
    const std::string signature =
        answeredSignature(host.request(request({{"requestAction", "getSignature"},
                                                {"containerName", "orvex-wine-strong"},
                                                {"providerName", STRONG},
                                                {"contentFile", "c3RhZ2VkIHVuZGVyIFdpbmU="}})));
    std::string details;
    EXPECT_TRUE(
        verifyRawSignature(1, certificateOf("orvex-wine-strong"), path, signature, &details))
        << details;
    ASSERT_FALSE(workingDirectory().empty()) << "no working directory in the prefix";
    EXPECT_TRUE(stagedFiles().empty()) << "left behind: " << stagedFiles()[0];
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// A host killed while its content is staged leaves no file: the system deletes
// it with the last handle, which goes with the process.
TEST_F(WineHost, hostKilledWhileContentIsStaged_leavesNoStagedFile) {
    ASSERT_TRUE(stagedFiles().empty()) << "a staged file before the test: " << stagedFiles()[0];
    // 48 MiB of zeros: long enough to write and hash that the file is seen.
    const std::string content(std::size_t{64} << 20, 'A');
    WineHostProcess host;
    ASSERT_TRUE(host.send(request({{"requestAction", "getSignature"},
                                   {"containerName", "orvex-wine-strong"},
                                   {"providerName", STRONG},
                                   {"contentFile", content}})));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> seen;
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        seen = stagedFiles();
        if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(seen.empty()) << "the content was never seen staged";
    ::kill(host.pid(), SIGKILL);
    host.waitExit();
    // wineserver closes the dead process's handles as it notices the death.
    std::vector<std::string> left = stagedFiles();
    for (int i = 0; i < 200 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        left = stagedFiles();
    }
    EXPECT_TRUE(left.empty()) << "left behind by the killed host: " << left[0];
}

// Wide strings are UTF-16 units of 16 bits on Windows (32 on Linux): text goes
// through the host as it does on Linux, long ASCII runs (copied 16 at a time)
// and characters outside the BMP (surrogate pairs) included, and an unpaired
// surrogate from an escape becomes U+FFFD.
TEST_F(WineHost, textOfEveryKind_isEchoedAsOnLinux) {
    const std::string ascii(37, 'a');
    const struct {
        const char* what;
        std::string sent, echoed;
    } cases[] = {
        {"ASCII runs around Cyrillic and an emoji",
         ascii + "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80" + ascii,
         ascii + "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80" + ascii},
        {"a surrogate pair as escapes", ascii + "\\ud83d\\ude00", ascii + "\xF0\x9F\x98\x80"},
        {"an unpaired surrogate", ascii + "\\ud800" + ascii, ascii + "\xEF\xBF\xBD" + ascii},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A host that garbles text may never answer: each case its own host,
        // and a wait of seconds, not the minute of a signing.
        WineHostProcess host;
        EXPECT_EQ(host.request(unknownRequest(c.sent), std::chrono::seconds(10)),
                  unknownAnswer(c.echoed));
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}

// The staging lock is a named mutex every host of the session shares. A host
// that finds it held by a process that never lets go waits a bounded time,
// then stages without it (exclusive creation keeps names apart).
TEST_F(WineHost, stagingLockHeldByAnother_isWaitedForAndThenDoneWithout) {
    const std::string marker = files_.path() + "/held";
    test_support::ChildProcess holder(
        "wine",
        {ORVEX_WINE_SETUP_EXE, "--hold-lock", "orvexDataSignedCreateDataFileLock",
         windowsPath(marker), "60"},
        wineEnv());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(access(marker.c_str(), F_OK), 0) << "the holder never took the lock";

    const std::string path = dataFile("locked.txt", "staged without the lock");
    WineHostProcess host;
    const auto start = std::chrono::steady_clock::now();
    const std::string signature = answeredSignature(
        host.request(request({{"requestAction", "getSignature"},
                              {"containerName", "orvex-wine-strong"},
                              {"providerName", STRONG},
                              {"contentFile", "c3RhZ2VkIHdpdGhvdXQgdGhlIGxvY2s="}})));
    const auto waited = std::chrono::steady_clock::now() - start;
    std::string details;
    EXPECT_TRUE(
        verifyRawSignature(1, certificateOf("orvex-wine-strong"), path, signature, &details))
        << details;
    // The same lock as the holder's, so the host did wait for it (about 2 s).
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    holder.kill();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Standard input and output carry frames, not text: a length byte of 0x0A,
// 0x0D or 0x1A (LF, CR, and the end of a text file on Windows), in a request's
// header or in an answer's, goes through unchanged.
TEST_F(WineHost, framesOfEveryLengthByte_areAnsweredExactly) {
    const std::size_t requestBase = unknownRequest("").size();
    const std::size_t answerBase = unknownAnswer("").size();
    struct Case {
        const char* what;
        std::size_t length;
        bool ofTheAnswer;
    };
    const Case cases[] = {
        {"request 0x10A", 0x10A, false},   {"request 0x10D", 0x10D, false},
        {"request 0x11A", 0x11A, false},   {"request 0x0D0A", 0x0D0A, false},
        {"request 0x0A0D", 0x0A0D, false}, {"request 0x1A1A", 0x1A1A, false},
        {"answer 0x10A", 0x10A, true},     {"answer 0x10D", 0x10D, true},
        {"answer 0x11A", 0x11A, true},     {"answer 0x0A0D", 0x0A0D, true},
        {"answer 0x1A0A", 0x1A0A, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id(c.length - (c.ofTheAnswer ? answerBase : requestBase), 'x');
        ASSERT_EQ((c.ofTheAnswer ? unknownAnswer(id) : unknownRequest(id)).size(), c.length);
        WineHostProcess host;
        // The host answers within a second; a host that took part of the frame
        // for something else waits for bytes that never come.
        const auto wait = std::chrono::seconds(5);
        const std::string answer = host.request(unknownRequest(id), wait);
        if (answer != unknownAnswer(id)) {
            // Out of step: nothing more to learn from this host.
            ADD_FAILURE() << "an answer of " << answer.size() << " bytes instead of "
                          << unknownAnswer(id).size() << ": " << answer.substr(0, 60);
            continue;
        }
        // The stream is still in step after it.
        EXPECT_EQ(host.request(unknownRequest("next"), wait), unknownAnswer("next"));
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}
