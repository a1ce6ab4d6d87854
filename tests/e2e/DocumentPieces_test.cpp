// A document sent to the real host in pieces, each its own message: begun with
// beginDocument, appended with appendDocumentPiece, signed by getSignature
// naming it. The signatures are checked with the openssl command line against
// the same bytes as a file, and (RSA) against the host's own signature of that
// file by path; every way a document can go wrong drops it, and none leaves a
// file in the working directory or a byte on its file system.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/StagingHelpers.h"
#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

std::string beginRequest(const std::string& provider, const std::string& signatureType,
                         double size) {
    return request({{"requestAction", "beginDocument"},
                    {"providerName", provider},
                    {"signatureType", signatureType},
                    Member::num("documentSize", size)});
}

std::string pieceRequest(const std::string& id, double index, const std::string& base64Text) {
    return request({{"requestAction", "appendDocumentPiece"},
                    {"contentDocument", id},
                    Member::num("index", index),
                    {"contentPiece", base64Text}});
}

std::string documentSignatureRequest(const std::string& container, const std::string& provider,
                                     const std::string& id, const std::string& signatureType) {
    return request({{"requestAction", "getSignature"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", kPin},
                    {"signatureType", signatureType},
                    {"contentDocument", id}});
}

// Begins a document of the bytes and sends them in pieces of pieceSize; each
// answer must report the bytes taken so far. The document's id, "" on failure.
std::string sendDocument(HostProcess& host, const std::string& provider,
                         const std::string& signatureType, const std::string& bytes,
                         std::size_t pieceSize) {
    const std::string begun =
        host.request(beginRequest(provider, signatureType, static_cast<double>(bytes.size())));
    EXPECT_EQ(dataString(begun, "result"), "success") << begun;
    std::string id = dataString(begun, "contentDocument").value_or("");
    EXPECT_FALSE(id.empty()) << begun;
    double index = 0;
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize, ++index) {
        const std::string answer =
            host.request(pieceRequest(id, index, base64(bytes.substr(at, pieceSize))));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer.substr(0, 300);
        EXPECT_EQ(dataNumber(answer, "bytesTaken"),
                  static_cast<double>(std::min(bytes.size(), at + pieceSize)));
        // The piece is not echoed: the page has it.
        EXPECT_FALSE(dataHas(answer, "contentPiece"));
        EXPECT_EQ(dataString(answer, "contentDocument"), id);
    }
    return id;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return bytes;
}

// Entries in the working directory now.
std::vector<std::string> workingDirEntries() { return test_support::entries(WORKING_DIR); }

class DocumentPieces : public SigningSuite<SigningHome::Issuer::none> {};

}  // namespace

// Empty, one piece, pieces that do not end on a Base64 group, and several MiB.
TEST_P(DocumentPieces, rawInPieces_signsWhatTheFileByPathHolds) {
    const CspHome& csp = home_->csp;
    const std::string cert = csp.exportCertificate(signingContainer(type()));
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t piece;
    };
    const Case cases[] = {
        {"empty", 0, 1},
        {"one piece", 5000, 8192},
        {"odd pieces", 4097, 1000},
        {"several MiB", (std::size_t{6} << 20) + 5, std::size_t{2} << 20},
    };
    HostProcess host(csp.env());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
        const std::string file = csp.files().writeFile("doc.bin", bytes);
        const std::string id = sendDocument(host, provider(), "", bytes, c.piece);
        const std::string signature = answeredSignature(
            host.request(documentSignatureRequest(signingContainer(type()), provider(), id, "")));
        std::string details;
        EXPECT_TRUE(verifyRawSignature(type(), cert, file, signature, &details)) << details;
        // RSA signs deterministically: byte for byte what the file by path gives.
        if (type() == 1 || type() == 24) {
            EXPECT_EQ(signature, answeredSignature(host.request(signatureRequest(
                                     signingContainer(type()), provider(), kPin, file))));
        }
        // Signed means ended: the id is gone.
        const std::string again = host.request(pieceRequest(id, 0, "AAAA"));
        EXPECT_EQ(dataString(again, "description"),
                  "Bad parameter contentDocument in action appendDocumentPiece");
    }
    // On the page's context, as a page does that had the PIN checked first: a
    // wrong PIN there costs no resending of the document.
    const std::string opened =
        host.request(openProviderRequest(signingContainer(type()), provider(), kPin));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_GT(handle, 0) << opened;
    const std::string bytes = randomBytes(10000, 5);
    const std::string id = sendDocument(host, provider(), "", bytes, 4096);
    const std::string signature =
        answeredSignature(host.request(request({{"requestAction", "getSignature"},
                                                {"providerName", provider()},
                                                {"contentDocument", id},
                                                Member::num("handleProvider", handle)})));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(type(), cert, csp.files().writeFile("h.bin", bytes), signature,
                                   &details))
        << details;
    expectClosed(host, handle);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// The message forms sign the staged file as a file by path: openssl cms
// verifies them over the same bytes, and CAdES-BES's attribute with -cades.
TEST_P(DocumentPieces, messageFormsInPieces_verifyWithOpensslCms) {
    const CspHome& csp = home_->csp;
    const std::string cert = csp.exportCertificate(signingContainer(type()));
    const std::string certPem = csp.exportCertificatePem(signingContainer(type()));
    const std::string bytes = randomBytes(300000, 7);
    const std::string file = csp.files().writeFile("msg.bin", bytes);
    HostProcess host(csp.env());
    for (const char* form : {"PKCS#7", "CAdES-BES"}) {
        SCOPED_TRACE(form);
        const std::string id = sendDocument(host, provider(), form, bytes, 65536);
        const std::string message = answeredSignature(
            host.request(documentSignatureRequest(signingContainer(type()), provider(), id, form)));
        std::string details;
        EXPECT_TRUE(verifyCmsSignature(message, file, cert, &details)) << details;
        const std::string other = csp.files().writeFile("other.bin", bytes.substr(1));
        EXPECT_FALSE(verifyCmsSignature(message, other, cert));
        if (std::string(form) == "CAdES-BES") {
            TempDir dir;
            CommandResult cades =
                runCommand({"openssl", "cms", "-verify", "-cades", "-engine", "gost", "-binary",
                            "-inform", "DER", "-in", dir.writeFile("m.p7s", message), "-content",
                            file, "-CAfile", certPem, "-purpose", "any", "-out", "/dev/null"});
            EXPECT_EQ(cades.status, 0) << cades.out << cades.err;
        }
    }
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, DocumentPieces, ::testing::Values(75, 80, 81, 1),
                         providerTypeName);

namespace {

class DocumentPieceFaults : public SharedHomeSuite {
protected:
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        csp_->createContainer("k80", 80, kPin);
    }
    static std::string provider() { return providerName(80); }
};

}  // namespace

// Each fault drops the document with a description of why; the document is
// gone afterwards (a later piece or getSignature names no document), and the
// host never put a name in the working directory.
TEST_F(DocumentPieceFaults, everyFault_dropsTheDocumentAndSaysWhy) {
    const std::string one = base64(randomBytes(100, 1));
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // each as sent, index then text
        std::vector<double> indexes;
        std::string description;
        double size;
    };
    const std::string tooLarge = base64(randomBytes((std::size_t{4} << 20) + 1, 2));
    const Case cases[] = {
        {"out of order",
         {one, one},
         {0, 2},
         "Error piece 2 out of order, piece 1 expected: "
         "document dropped",
         300},
        {"repeated",
         {one, one},
         {0, 0},
         "Error piece 0 out of order, piece 1 expected: "
         "document dropped",
         300},
        {"not starting at 0",
         {one},
         {1},
         "Error piece 1 out of order, piece 0 expected: "
         "document dropped",
         300},
        {"bad Base64",
         {one, "AAAA*AAA"},
         {0, 1},
         "Error piece 1 not valid Base64: "
         "document dropped",
         300},
        {"data after the padding",
         {"AA==AAAA"},
         {0},
         "Error piece 0 not valid Base64: "
         "document dropped",
         300},
        {"beyond the declared size",
         {one, one},
         {0, 1},
         "Error piece 1 beyond the documentSize "
         "of 150 bytes: document dropped",
         150},
        {"index not whole",
         {one},
         {0.5},
         "Bad parameter index in action appendDocumentPiece: "
         "document dropped",
         300},
        {"piece too large",
         {tooLarge},
         {0},
         "Error piece 0 larger than 4194304 bytes: "
         "document dropped",
         8e6},
    };
    WorkingDirWatch watch;
    ASSERT_TRUE(watch.ok());
    HostProcess host(csp_->env());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string begun = host.request(beginRequest(provider(), "", c.size));
        const std::string id = dataString(begun, "contentDocument").value_or("");
        ASSERT_FALSE(id.empty()) << begun;
        std::string last;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            last = host.request(pieceRequest(id, c.indexes[i], c.pieces[i]));
        }
        EXPECT_EQ(dataString(last, "result"), "error");
        EXPECT_EQ(dataString(last, "description"), c.description);
        EXPECT_FALSE(dataHas(last, "bytesTaken"));
        EXPECT_EQ(dataString(host.request(pieceRequest(id, 0, one)), "description"),
                  "Bad parameter contentDocument in action appendDocumentPiece");
    }
    // A missing piece shows when the document is signed: refused, and dropped.
    const std::string begun = host.request(beginRequest(provider(), "", 200));
    const std::string id = dataString(begun, "contentDocument").value_or("");
    EXPECT_EQ(dataString(host.request(pieceRequest(id, 0, one)), "result"), "success");
    csp_->clearCallLog();
    const std::string incomplete =
        host.request(documentSignatureRequest("k80", provider(), id, ""));
    expectSignatureError(incomplete,
                         "Error document incomplete, 100 of 200 bytes received: document dropped");
    EXPECT_EQ(csp_->count("CryptSignHashA"), 0u);
    expectSignatureError(host.request(documentSignatureRequest("k80", provider(), id, "")),
                         "Bad parameter contentDocument in action getSignature");

    // Other hosts on the machine may stage there meanwhile: only the names this
    // host would draw count.
    for (const std::string& name : drawnNames(host.pid(), 64)) {
        EXPECT_EQ(watch.of(name).created, 0) << name;
    }
    EXPECT_TRUE(csp_->openObjects().empty()) << csp_->openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Requests that name no document, or name it wrongly, or ask for more than the
// host allows, are refused before anything is staged.
TEST_F(DocumentPieceFaults, refusedRequests_stageNothing) {
    TempDir config;
    const std::string confDir = config.path() + "/orvex-data-signed";
    ASSERT_EQ(mkdir(confDir.c_str(), 0700), 0);
    config.writeFile("orvex-data-signed/host.conf", "# a small bound\nmax-staged-bytes 1M\n");
    std::vector<std::string> env = csp_->env();
    env.push_back("XDG_CONFIG_HOME=" + config.path());
    HostProcess host(env);
    const std::string one = base64(randomBytes(10, 3));
    struct Case {
        const char* what;
        std::string json;
        std::string description;
    };
    const Case cases[] = {
        {"over the bound", beginRequest(provider(), "", 1048577),
         "Error document over the staging bound of 1048576 bytes"},
        {"no size", request({{"requestAction", "beginDocument"}, {"providerName", provider()}}),
         "Bad parameter documentSize in action beginDocument"},
        {"negative size", beginRequest(provider(), "", -1),
         "Bad parameter documentSize in action beginDocument"},
        {"raw for an unknown provider", beginRequest("No Such Provider", "", 10),
         "Bad parameter providerName in action beginDocument"},
        {"a piece of no document", pieceRequest("0123456789abcdef0123456789abcdef", 0, one),
         "Bad parameter contentDocument in action appendDocumentPiece"},
        {"drop of no document",
         request({{"requestAction", "dropDocument"}, {"contentDocument", "x"}}),
         "Bad parameter contentDocument in action dropDocument"},
        {"signature of no document", documentSignatureRequest("k80", provider(), "x", ""),
         "Bad parameter contentDocument in action getSignature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = host.request(c.json);
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_EQ(dataString(answer, "description"), c.description);
        if (c.json.find("beginDocument") != std::string::npos) {
            EXPECT_FALSE(dataHas(answer, "contentDocument")) << answer;
        }
    }

    // The bound counts every open document: two halves fit, a third byte does not.
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        ids.push_back(
            dataString(host.request(beginRequest(provider(), "", 524288)), "contentDocument")
                .value_or(""));
        ASSERT_FALSE(ids.back().empty());
    }
    EXPECT_EQ(dataString(host.request(beginRequest(provider(), "", 1)), "description"),
              "Error document over the staging bound of 1048576 bytes");
    // Dropping one gives its room back, and the others stay usable.
    const std::string dropped =
        host.request(request({{"requestAction", "dropDocument"}, {"contentDocument", ids[0]}}));
    EXPECT_EQ(dataString(dropped, "result"), "success") << dropped;
    EXPECT_EQ(dataString(host.request(pieceRequest(ids[0], 0, one)), "description"),
              "Bad parameter contentDocument in action appendDocumentPiece");
    EXPECT_EQ(dataNumber(host.request(pieceRequest(ids[1], 0, one)), "bytesTaken"), 10);

    // At most four documents at once, however small.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dataString(host.request(beginRequest(provider(), "PKCS#7", 1)), "result"),
                  "success");
    }
    EXPECT_EQ(dataString(host.request(beginRequest(provider(), "PKCS#7", 1)), "description"),
              "Error too many documents open, at most 4 at once");

    // A document is signed in the form and by the provider it was begun for,
    // and by nothing beside it; each refusal ends it.
    const std::string file = csp_->files().writeFile("f.bin", "0123456789");
    struct Mismatch {
        const char* what;
        std::string json;
        std::string description;
    };
    HostProcess fresh(csp_->env());
    auto begunRaw = [&] {
        std::string id =
            dataString(fresh.request(beginRequest(provider(), "", 10)), "contentDocument")
                .value_or("");
        EXPECT_EQ(dataString(fresh.request(pieceRequest(id, 0, base64("0123456789"))), "result"),
                  "success");
        return id;
    };
    for (int i = 0; i < 3; ++i) {
        const std::string id = begunRaw();
        const Mismatch m[] = {
            {"another form", documentSignatureRequest("k80", provider(), id, "PKCS#7"),
             "Bad parameter signatureType in action getSignature"},
            {"another provider", documentSignatureRequest("k80", providerName(81), id, ""),
             "Bad parameter providerName in action getSignature"},
            {"a file beside it",
             request({{"requestAction", "getSignature"},
                      {"containerName", "k80"},
                      {"providerName", provider()},
                      {"password", kPin},
                      {"fileDataPath", file},
                      {"contentDocument", id}}),
             "Bad parameter contentDocument in action getSignature"},
        };
        SCOPED_TRACE(m[i].what);
        expectSignatureError(fresh.request(m[i].json), m[i].description);
        expectSignatureError(fresh.request(documentSignatureRequest("k80", provider(), id, "")),
                             "Bad parameter contentDocument in action getSignature");
    }
    fresh.closeInput();
    EXPECT_EQ(fresh.waitExit(), 0);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

namespace {

// The working directory on a tmpfs of 4 MiB of its own, seen by this process
// and its children only, so a test can fill it and read what it holds; why
// not, or "" when it stands.
std::string privateSmallWorkingDir() {
    if (geteuid() != 0) return "needs root for a private mount";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    }
    mkdir(WORKING_DIR.c_str(), 0700);
    if (mount("tmpfs", WORKING_DIR.c_str(), "tmpfs", 0, "mode=0700,size=4m") != 0) {
        return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    return "";
}

// Bytes in use on the working directory's file system.
unsigned long long usedBytes() {
    struct statvfs st {};
    if (statvfs(WORKING_DIR.c_str(), &st) != 0) return ~0ull;
    return static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

class DocumentPiecesOnSmallDisk : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = privateSmallWorkingDir();
        if (!why.empty()) GTEST_SKIP() << why;
        csp_.createContainer("k80", 80, kPin);
        empty_ = usedBytes();
    }
    void TearDown() override { umount2(WORKING_DIR.c_str(), MNT_DETACH); }

    // A host holding one document of 3 MiB of which 2 MiB are staged.
    std::string halfSent(HostProcess& host) {
        std::string id =
            dataString(host.request(beginRequest(providerName(80), "", 3 << 20)), "contentDocument")
                .value_or("");
        EXPECT_FALSE(id.empty());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(dataNumber(host.request(pieceRequest(id, i, base64(randomBytes(1 << 20, i)))),
                                 "bytesTaken"),
                      (i + 1) << 20);
        }
        // The bytes are on the disk, in no file anyone can name.
        EXPECT_GE(usedBytes(), empty_ + (std::size_t{2} << 20));
        EXPECT_TRUE(workingDirEntries().empty());
        return id;
    }

    CspHome csp_;
    unsigned long long empty_ = 0;
};

}  // namespace

// A page that goes away closes the host's input; a host killed outright cannot
// clean up at all. Either way the staged bytes are gone with the process.
TEST_F(DocumentPiecesOnSmallDisk, hostEndingMidway_leavesNothingStaged) {
    for (const char* how : {"stdin closed", "SIGKILL"}) {
        SCOPED_TRACE(how);
        HostProcess host(csp_.env());
        halfSent(host);
        if (std::string(how) == "SIGKILL") {
            ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
            EXPECT_EQ(host.waitExit(), 128 + SIGKILL);
        } else {
            host.closeInput();
            EXPECT_EQ(host.waitExit(), 0);
        }
        EXPECT_EQ(usedBytes(), empty_);
        EXPECT_TRUE(workingDirEntries().empty());
    }
}

// A disk that fills is an error for the piece it cut, never a short file that
// is signed: the document is dropped and its bytes freed; the host goes on.
TEST_F(DocumentPiecesOnSmallDisk, fullDisk_isAnErrorAndFreesTheDocument) {
    HostProcess host(csp_.env());
    const std::string id =
        dataString(host.request(beginRequest(providerName(80), "", 8 << 20)), "contentDocument")
            .value_or("");
    ASSERT_FALSE(id.empty());
    std::string answer;
    int index = 0;
    for (; index < 8; ++index) {
        answer = host.request(pieceRequest(id, index, base64(randomBytes(1 << 20, index))));
        if (dataString(answer, "result") != "success") break;
    }
    ASSERT_LT(index, 8) << "the 4 MiB disk took 8 MiB";
    EXPECT_EQ(dataString(answer, "description"),
              "Error piece " + std::to_string(index) + " not written: document dropped");
    EXPECT_EQ(usedBytes(), empty_);
    expectSignatureError(host.request(documentSignatureRequest("k80", providerName(80), id, "")),
                         "Bad parameter contentDocument in action getSignature");
    // The room is back: a document that fits is signed.
    const std::string bytes = randomBytes(1 << 20, 99);
    const std::string again = sendDocument(host, providerName(80), "", bytes, 1 << 19);
    const std::string signature = answeredSignature(
        host.request(documentSignatureRequest("k80", providerName(80), again, "")));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(80, csp_.exportCertificate("k80"),
                                   csp_.files().writeFile("fits.bin", bytes), signature, &details))
        << details;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(usedBytes(), empty_);
}
