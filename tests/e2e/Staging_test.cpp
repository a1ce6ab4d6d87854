// Content sent as Base64 in "contentFile": staged in the host's working
// directory, signed, and removed again, through the real host and provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/StagingHelpers.h"
#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Bytes a text round trip would spoil: NUL, 0xFF, line ends.
const std::string CONTENT =
    std::string("\x00\xFF\x0A\x0D", 4) + "signed through the working directory";

class StagingThroughHost : public ::testing::Test {
protected:
    void SetUp() override {
        csp_.createContainer("c1", 80);
        ASSERT_TRUE(watch_.ok()) << "cannot watch " << WORKING_DIR;
    }
    std::string signRequest(const std::string& content, const std::string& signatureType = "",
                            const std::string& container = "c1") {
        return request({{"requestAction", "getSignature"},
                        {"providerName", providerName(80)},
                        {"containerName", container},
                        {"signatureType", signatureType},
                        {"contentFile", content}});
    }
    // The host staged exactly this file for the request and removed it again.
    void expectStagedAndRemoved(const std::string& path) {
        WorkingDirWatch::Seen seen = watch_.of(path);
        EXPECT_EQ(seen.created, 1) << path;
        EXPECT_EQ(seen.removed, 1) << path;
        EXPECT_FALSE(exists(path)) << "left behind: " << path;
    }

    CspHome csp_;
    WorkingDirWatch watch_;
};

}  // namespace

TEST_F(StagingThroughHost, ContentOnly_signsTheDecodedBytesAndRemovesTheStagedFile) {
    const std::string contentPath = csp_.files().writeFile("content.bin", CONTENT);
    const std::string certificate = csp_.exportCertificate("c1");
    for (std::string type : {"", "PKCS#7"}) {
        SCOPED_TRACE(type.empty() ? "raw" : type);
        HostProcess host(csp_.env());
        // A live host's file under the first name the host will draw (locked,
        // as every staged file is while it exists): the host must draw around
        // it and leave it alone.
        std::vector<std::string> names = drawnNames(host.pid(), 2);
        const std::string planted = names[0];
        ASSERT_FALSE(exists(planted));
        std::ofstream(planted, std::ios::binary) << "planted";
        int live = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(live, 0);
        ASSERT_EQ(flock(live, LOCK_EX | LOCK_NB), 0);

        std::string answer = host.request(signRequest(base64(CONTENT), type));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
        EXPECT_FALSE(dataHas(answer, "contentFile"));
        std::string signature = base64Decode(dataString(answer, "signature").value_or(""));
        std::string details;
        if (type.empty()) {
            EXPECT_TRUE(verifyRawSignature(80, certificate, contentPath, signature, &details))
                << details;
        } else {
            EXPECT_TRUE(verifyCmsSignature(signature, contentPath, certificate, &details))
                << details;
        }
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);

        expectStagedAndRemoved(names[1]);
        EXPECT_EQ(readFile(planted), "planted");
        unlink(planted.c_str());
        close(live);
    }
}

TEST_F(StagingThroughHost, SigningFails_theStagedFileIsRemovedAllTheSame) {
    struct Case {
        const char* what;
        std::string container;
        std::string faults;
    };
    const Case cases[] = {
        {"no such container", "missing", ""},
        {"the provider refuses to sign", "c1", "CryptSignHashA:*:0x80090020"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostProcess host(csp_.env(c.faults));
        const std::string staged = drawnNames(host.pid(), 1)[0];
        std::string answer = host.request(signRequest(base64(CONTENT), "", c.container));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
        expectStagedAndRemoved(staged);
    }
}

TEST_F(StagingThroughHost, PathAndContent_signsThePathAndStagesNothing) {
    const std::string path = csp_.files().writeFile("download.bin", CONTENT);
    HostProcess host(csp_.env());
    const std::string wouldBeStaged = drawnNames(host.pid(), 1)[0];
    std::string answer = host.request(request({{"requestAction", "getSignature"},
                                               {"providerName", providerName(80)},
                                               {"containerName", "c1"},
                                               {"fileDataPath", path},
                                               {"contentFile", base64("other bytes")}}));
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    std::string details;
    EXPECT_TRUE(verifyRawSignature(80, csp_.exportCertificate("c1"), path,
                                   base64Decode(dataString(answer, "signature").value_or("")),
                                   &details))
        << details;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(watch_.of(wouldBeStaged).created, 0);
    EXPECT_EQ(readFile(path), CONTENT) << "the downloaded file must stay as it was";
}

TEST_F(StagingThroughHost, ContentThatStagesNothing_isABadParameter) {
    struct Case {
        const char* what;
        Member content;
    };
    const Case cases[] = {
        {"empty", {"contentFile", ""}},
        {"starts with =", {"contentFile", "=QUJD"}},
        {"blanks only", {"contentFile", " \r\n\t"}},
        {"starts non-ASCII", {"contentFile", "\xC3\xA9QUJD"}},
        {"a lone character", {"contentFile", "Q"}},
        {"not a string", Member::raw("contentFile", "12")},
    };
    HostProcess host(csp_.env());
    // Nothing is drawn when nothing is staged, so every case would use the first name.
    const std::string wouldBeStaged = drawnNames(host.pid(), 1)[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = host.request(request({{"requestAction", "getSignature"},
                                                   {"providerName", providerName(80)},
                                                   {"containerName", "c1"},
                                                   c.content}));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_EQ(dataString(answer, "description"),
                  "Bad parameter fileData in action getSignature");
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(watch_.of(wouldBeStaged).created, 0);
}
