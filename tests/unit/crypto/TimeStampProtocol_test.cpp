// The time-stamp protocol's DER, with openssl as the other side: the query the
// host writes is one openssl reads field by field (and answers with its own
// TSA), the reply and token openssl's TSA gives pass the checks, and a token
// for another hash, algorithm or nonce, or any cut or damaged reply, does not.
#include "crypto/TimeStampProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/Der.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

using orvex::der::Bytes;
using namespace orvex::detail;
using test_support::TempDir;

namespace {

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The TSA's directory, once made; its openssl.cnf loads the GOST engine, which
// its configuration's digest list needs.
std::string tsaDir;

test_support::ProgramResult run(const std::vector<std::string>& argv) {
    std::vector<std::string> env;
    if (!tsaDir.empty()) env.push_back("OPENSSL_CONF=" + tsaDir + "/openssl.cnf");
    return test_support::runProgram(argv, "", env);
}

// A 32-byte imprint with every byte different.
Bytes imprint() {
    Bytes value;
    for (int i = 0; i < 32; ++i) value.push_back(static_cast<unsigned char>(0xA0 + i));
    return value;
}

class TimeStampProtocol : public ::testing::Test {
protected:
    // openssl's own TSA (the test TSA's keys and configuration, without its server).
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto made = run({"bash", ORVEX_MAKE_TSA, dir_->path() + "/tsa"});
        ASSERT_EQ(made.status, 0) << made.err;
        tsaDir = dir_->path() + "/tsa";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        tsaDir.clear();
    }
    void SetUp() override { ASSERT_NE(dir_, nullptr); }

    // openssl ts -reply to the query; the reply's DER.
    static Bytes reply(const Bytes& query) {
        TempDir work;
        const std::string q = work.writeFile("q.tsq", text(query));
        const std::string r = work.path() + "/r.tsr";
        const auto replied = run({"openssl", "ts", "-reply", "-queryfile", q, "-config",
                                  dir_->path() + "/tsa/ts.cnf", "-section", "rsa", "-out", r});
        EXPECT_EQ(replied.status, 0) << replied.err;
        return bytes(test_support::readFile(r));
    }
    // The TSTInfo a token signs, as openssl takes it out (given the TSA's
    // certificate for a token that lacks it).
    static Bytes tstInfo(const Bytes& token) {
        TempDir work;
        const std::string t = work.writeFile("token.der", text(token));
        const std::string out = work.path() + "/tst.der";
        const auto content = run({"openssl", "cms", "-verify", "-noverify", "-inform", "DER", "-in",
                                  t, "-binary", "-certfile", tsaDir + "/rsa/tsa.pem", "-out", out});
        EXPECT_EQ(content.status, 0) << content.err;
        return bytes(test_support::readFile(out));
    }

    inline static TempDir* dir_ = nullptr;
};

}  // namespace

// The nonce is a positive INTEGER in its one DER form however its bytes begin:
// openssl refuses a padded or negative one.
TEST_F(TimeStampProtocol, query_isReadByOpensslFieldByField) {
    const struct {
        Bytes nonce;
        const char* shown;  // as openssl ts -query -text prints it
    } cases[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "0x123456789ABCDEF0"},
        {{0xF2, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "0xF23456789ABCDEF0"},
        {{0x00, 0x00, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, "0x56789ABCDEF0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        TempDir work;
        const std::string q =
            work.writeFile("q.tsq", text(timeStampRequest(kSha256, imprint(), c.nonce)));
        const auto shown = run({"openssl", "ts", "-query", "-in", q, "-text"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("Version: 1"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("Hash Algorithm: sha256"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(std::string("Nonce: ") + c.shown), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("Certificate required: yes"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("Policy OID: unspecified"), std::string::npos) << shown.out;
    }
}

TEST_F(TimeStampProtocol, opensslsReply_passes_andATokenForAnotherQuery_doesNot) {
    const Bytes nonce = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Bytes answer = reply(timeStampRequest(kSha256, imprint(), nonce));
    ASSERT_FALSE(answer.empty());
    Bytes token;
    std::uint64_t status = 99;
    ASSERT_EQ(readTimeStampReply(answer, token, status), TimeStampFault::none);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(checkTokenShape(token), TimeStampFault::none);
    const Bytes info = tstInfo(token);
    ASSERT_FALSE(info.empty());

    std::string genTime;
    EXPECT_EQ(checkTstInfo(info, kSha256, imprint(), nonce, genTime), TimeStampFault::none);
    // 2026-12-25T16:00:00Z, as openssl shows the same time.
    ASSERT_EQ(genTime.size(), 20u) << genTime;
    EXPECT_EQ(genTime[4], '-');
    EXPECT_EQ(genTime[10], 'T');
    EXPECT_EQ(genTime.back(), 'Z');

    Bytes otherImprint = imprint();
    otherImprint.back() ^= 1;
    const Bytes full = imprint();
    const Bytes shorter(full.begin(), full.end() - 1);
    Bytes otherNonce = nonce;
    otherNonce.back() ^= 1;
    // The same number with a zero octet before it is the same nonce.
    Bytes paddedNonce = nonce;
    paddedNonce.insert(paddedNonce.begin(), 0);
    const struct {
        const char* what;
        const char* oid;
        Bytes imprint;
        Bytes nonce;
        TimeStampFault fault;
    } cases[] = {
        {"another imprint", kSha256, otherImprint, nonce, TimeStampFault::otherImprint},
        {"another algorithm", "1.2.643.7.1.1.2.2", imprint(), nonce, TimeStampFault::otherImprint},
        {"a shorter imprint", kSha256, shorter, nonce, TimeStampFault::otherImprint},
        {"another nonce", kSha256, imprint(), otherNonce, TimeStampFault::otherNonce},
        {"a padded nonce", kSha256, imprint(), paddedNonce, TimeStampFault::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkTstInfo(info, c.oid, c.imprint, c.nonce, genTime), c.fault);
    }
}

// A reply cut anywhere, or with a byte changed in its structure, is malformed
// or otherwise refused, never read past its end (ASan watches).
TEST_F(TimeStampProtocol, cutOrDamagedReplies_areRefused) {
    const Bytes nonce = {0x0A, 0x0B, 0x0C, 0x0D};
    const Bytes answer = reply(timeStampRequest(kSha256, imprint(), nonce));
    ASSERT_GT(answer.size(), 100u);
    for (std::size_t length = 0; length < answer.size(); ++length) {
        SCOPED_TRACE(length);
        Bytes cut(answer.begin(), answer.begin() + static_cast<long>(length));
        Bytes token;
        std::uint64_t status = 0;
        EXPECT_EQ(readTimeStampReply(cut, token, status), TimeStampFault::malformed);
    }
    Bytes trailing = answer;
    trailing.push_back(0);
    Bytes token;
    std::uint64_t status = 0;
    EXPECT_EQ(readTimeStampReply(trailing, token, status), TimeStampFault::malformed);
    EXPECT_EQ(readTimeStampReply(bytes("<html>not a reply</html>"), token, status),
              TimeStampFault::malformed);
    // An indefinite length is BER, not DER.
    Bytes indefinite = answer;
    indefinite[1] = 0x80;
    EXPECT_EQ(readTimeStampReply(indefinite, token, status), TimeStampFault::malformed);

    // A status of its own: rejection (2), and granted without a token.
    const Bytes rejected = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02};
    EXPECT_EQ(readTimeStampReply(rejected, token, status), TimeStampFault::rejected);
    EXPECT_EQ(status, 2u);
    const Bytes grantedAlone = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(readTimeStampReply(grantedAlone, token, status), TimeStampFault::noToken);

    // Every cut of the TSTInfo is refused too.
    ASSERT_EQ(readTimeStampReply(answer, token, status), TimeStampFault::none);
    const Bytes info = tstInfo(token);
    std::string genTime;
    for (std::size_t length = 0; length < info.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes cut(info.begin(), info.begin() + static_cast<long>(length));
        EXPECT_NE(checkTstInfo(cut, kSha256, imprint(), nonce, genTime), TimeStampFault::none);
    }
}

// A token whose signer's certificate was not asked for cannot be checked.
TEST_F(TimeStampProtocol, tokenWithoutCertificates_isTold) {
    TempDir work;
    const std::string data = work.writeFile("data", "stamped");
    const std::string q = work.path() + "/q.tsq";
    ASSERT_EQ(
        run({"openssl", "ts", "-query", "-data", data, "-sha256", "-no_nonce", "-out", q}).status,
        0);
    const std::string r = work.path() + "/r.tsr";
    ASSERT_EQ(run({"openssl", "ts", "-reply", "-queryfile", q, "-config",
                   dir_->path() + "/tsa/ts.cnf", "-section", "rsa", "-out", r})
                  .status,
              0);
    Bytes token;
    std::uint64_t status = 0;
    ASSERT_EQ(readTimeStampReply(bytes(test_support::readFile(r)), token, status),
              TimeStampFault::none);
    EXPECT_EQ(checkTokenShape(token), TimeStampFault::noCertificate);
    // And a query without a nonce gets none back: the host's nonce is not answered.
    std::string genTime;
    const auto digest = run({"openssl", "dgst", "-sha256", "-binary", data});
    EXPECT_EQ(checkTstInfo(tstInfo(token), kSha256, bytes(digest.out), Bytes{1, 2, 3}, genTime),
              TimeStampFault::otherNonce);
}
