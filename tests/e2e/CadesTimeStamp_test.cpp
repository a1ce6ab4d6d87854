// The "CAdES-T" form of getSignature through the real host against the test
// TSA on the loopback interface, named in the user's host.conf: for RSA (type
// 24) and the three GOST types the message passes openssl's CAdES check and
// the token taken out of it passes openssl ts -verify over the signature
// value; each way a TSA can fail gives its own error and no signature.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"
#include "tests/support/TsaServer.h"

using test_support::TsaServer;

namespace {

struct Kind {
    int type;
    const char* provider;
    const char* tsaHash;  // the query's hash as the TSA's log names it
    const char* tsaCa;    // the TSA that signs such a query: rsa or gost
};

// Cases print by name, not as bytes.
void PrintTo(const Kind& value, std::ostream* os) { *os << "type" << value.type; }
const Kind kinds[] = {
    {24, "Microsoft Enhanced RSA and AES Cryptographic Provider", "sha256", "rsa"},
    {75, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", "md_gost94", "gost"},
    {80, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", "md_gost12_256", "gost"},
    {81, "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", "md_gost12_512",
     "gost"},
};

std::string container(int type) { return "c" + std::to_string(type); }

// One element of a DER message found by openssl asn1parse: its content octets.
struct Parsed {
    std::size_t offset = 0, header = 0, length = 0;
};
bool parseLine(const std::string& line, Parsed& parsed) {
    static const std::regex format(R"(^\s*(\d+):d=\s*\d+\s+hl=(\d+)\s+l=\s*(\d+))");
    std::smatch match;
    if (!std::regex_search(line, match, format)) return false;
    parsed = {std::stoul(match[1]), std::stoul(match[2]), std::stoul(match[3])};
    return true;
}

// The token (the value of the signatureTimeStampToken attribute) and the
// signer's signature value of a message, as openssl's parse of it locates them.
bool tokenAndSignature(const std::string& message, std::string& token, std::string& signature) {
    TempDir dir;
    const std::string path = dir.writeFile("m.p7s", message);
    CommandResult parse = runCommand({"openssl", "asn1parse", "-inform", "DER", "-in", path});
    if (parse.status != 0) return false;
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = parse.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(parse.out.substr(at, end - at));
    Parsed parsed;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // The attribute's SET follows its type; the SET holds the token.
        if (lines[i].find(":id-smime-aa-timeStampToken") != std::string::npos &&
            parseLine(lines[i + 1], parsed)) {
            token = message.substr(parsed.offset + parsed.header, parsed.length);
        }
        // The SignerInfo's unsigned attributes [1] follow its signature value.
        if (lines[i].find("d=5 ") != std::string::npos &&
            lines[i].find("cont [ 1 ]") != std::string::npos && parseLine(lines[i - 1], parsed) &&
            lines[i - 1].find("OCTET STRING") != std::string::npos) {
            signature = message.substr(parsed.offset + parsed.header, parsed.length);
        }
    }
    return !token.empty() && !signature.empty();
}

class CadesTimeStampSuite {
protected:
    static void setUpHome() {
        csp_ = new CspHome;
        tsa_ = new TsaServer;
        for (const Kind& kind : kinds) {
            csp_->createContainer(container(kind.type), kind.type, kPin);
            selfSigned_[kind.type] = csp_->exportCertificatePem(container(kind.type));
        }
    }
    static void tearDownHome() {
        delete tsa_;
        delete csp_;
        tsa_ = nullptr;
        csp_ = nullptr;
    }

    // The host's environment with a host.conf of that text (none for "").
    static std::vector<std::string> hostEnv(const TempDir& config, const std::string& conf) {
        std::vector<std::string> env = csp_->env();
        if (!conf.empty()) {
            const std::string dir = config.path() + "/orvex-data-signed";
            runCommand({"mkdir", "-p", dir});
            test_support::writeFile(dir + "/host.conf", conf);
        }
        env.push_back("XDG_CONFIG_HOME=" + config.path());
        return env;
    }

    inline static CspHome* csp_ = nullptr;
    inline static TsaServer* tsa_ = nullptr;
    inline static std::map<int, std::string> selfSigned_;
};

class CadesTimeStamp : public ::testing::TestWithParam<Kind>, protected CadesTimeStampSuite {
protected:
    static void SetUpTestSuite() { setUpHome(); }
    static void TearDownTestSuite() { tearDownHome(); }
    void SetUp() override { ASSERT_NE(tsa_, nullptr); }
};

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    return "type" + std::to_string(info.param.type);
}

}  // namespace

TEST_P(CadesTimeStamp, stampedMessage_passesCadesAndTheTokenVerifiesOverTheSignature) {
    const Kind& kind = GetParam();
    TempDir config;
    HostProcess host(hostEnv(config, "# the test TSA\ntsa-url " + tsa_->url("ok") + "\n"));
    const std::string file = csp_->files().writeRandomFile("stamped.bin", 50000);
    const long long before = std::time(nullptr);
    const std::string answer =
        host.request(signatureRequest(container(kind.type), kind.provider, kPin, file, "CAdES-T"));
    const long long after = std::time(nullptr);
    const std::string message = answeredSignature(answer);
    ASSERT_FALSE(message.empty());

    TempDir work;
    const std::string path = work.writeFile("m.p7s", message);
    CommandResult cades = runCommand({"openssl", "cms", "-verify", "-cades", "-engine", "gost",
                                      "-binary", "-inform", "DER", "-in", path, "-content", file,
                                      "-CAfile", selfSigned_[kind.type], "-out", "/dev/null"});
    EXPECT_EQ(cades.status, 0) << cades.err;

    std::string token, signatureValue;
    ASSERT_TRUE(tokenAndSignature(message, token, signatureValue)) << printCms(message);
    const std::string tokenPath = work.writeFile("token.der", token);
    const std::string dataPath = work.writeFile("signature.bin", signatureValue);
    CommandResult stamp =
        runCommand({"openssl", "ts", "-verify", "-in", tokenPath, "-token_in", "-data", dataPath,
                    "-CAfile", tsa_->dir() + "/" + kind.tsaCa + "/ca.pem"},
                   "", {"OPENSSL_CONF=" + tsa_->dir() + "/openssl.cnf"});
    EXPECT_NE(stamp.out.find("Verification: OK"), std::string::npos) << stamp.out << stamp.err;
    // Over the signature value, nothing else: another value does not verify.
    const std::string otherPath = work.writeFile("other.bin", signatureValue + "x");
    CommandResult other =
        runCommand({"openssl", "ts", "-verify", "-in", tokenPath, "-token_in", "-data", otherPath,
                    "-CAfile", tsa_->dir() + "/" + kind.tsaCa + "/ca.pem"},
                   "", {"OPENSSL_CONF=" + tsa_->dir() + "/openssl.cnf"});
    EXPECT_EQ(other.out.find("Verification: OK"), std::string::npos) << other.out;

    // The token's time, in the answer for the page.
    const std::string time = dataString(answer, "timeStampTime").value_or("");
    std::tm parts{};
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << answer;
    const long long stamped = static_cast<long long>(timegm(&parts));
    EXPECT_GE(stamped, before - 2) << time;
    EXPECT_LE(stamped, after + 2) << time;

    // The query as the TSA saw it: the signature's hash, a nonce, certReq.
    const std::string log = tsa_->log();
    const std::string last = log.substr(log.rfind('{'));
    EXPECT_NE(last.find(std::string("\"hashAlgorithm\":\"") + kind.tsaHash + "\""),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\"certReq\":true"), std::string::npos) << last;
    EXPECT_EQ(last.find("\"nonce\":null"), std::string::npos) << last;
    EXPECT_TRUE(csp_->openObjects().empty()) << csp_->openObjects().front();
}

INSTANTIATE_TEST_SUITE_P(Types, CadesTimeStamp, ::testing::ValuesIn(kinds), kindName);

namespace {

// A TSA that answers the host's query with the real TSA's reply, one byte of
// the token's signature changed: only the signature check can refuse it.
class TamperingProxy {
public:
    explicit TamperingProxy(std::string upstream) : upstream_(std::move(upstream)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~TamperingProxy() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void serveOne() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        timeval wait{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string got;
        char buffer[4096];
        std::size_t bodyStart = std::string::npos, bodyLength = 0;
        for (;;) {
            if (bodyStart == std::string::npos) {
                bodyStart = got.find("\r\n\r\n");
                if (bodyStart != std::string::npos) {
                    bodyStart += 4;
                    const std::size_t at = got.find("Content-Length: ");
                    bodyLength = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                }
            }
            if (bodyStart != std::string::npos && got.size() >= bodyStart + bodyLength) break;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        TempDir dir;
        const std::string query = dir.writeFile(
            "q.tsq", bodyStart == std::string::npos ? "" : got.substr(bodyStart, bodyLength));
        const std::string replyPath = dir.path() + "/r.tsr";
        test_support::runProgram({"curl", "-sS", "--max-time", "20", "-H",
                                  "Content-Type: application/timestamp-query", "--data-binary",
                                  "@" + query, "-o", replyPath, upstream_});
        std::string reply = test_support::readFile(replyPath);
        // The RSA TSA's token ends with its signature value.
        if (!reply.empty()) reply.back() = static_cast<char>(reply.back() ^ 0x01);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
            std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        const ssize_t written = ::write(client, answer.data(), answer.size());
        (void)written;
        ::shutdown(client, SHUT_WR);
        while (::read(client, buffer, sizeof buffer) > 0) {
        }
        ::close(client);
    }

    std::string upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A port of the loopback interface with nothing listening on it.
int closedPort() {
    const int port = test_support::closedLoopbackPort();
    EXPECT_NE(port, 0) << "no free port";
    return port;
}

struct Failure {
    const char* name;
    const char* path;  // the TSA's mode; "" for none configured
    const char* description;
};

// Cases print by name, not as bytes.
void PrintTo(const Failure& value, std::ostream* os) { *os << value.name; }
// late and slowDrip answer after 15 and 30 s, well past the host's 10 s bound.
const Failure failures[] = {
    {"notConfigured", "", "Error time-stamp authority not configured"},
    {"rejected", "rejected", "Error time-stamp authority rejected the request"},
    {"rejectedWaiting", "rejected/3", "Error time-stamp authority rejected the request"},
    {"late", "late", "Error time-stamp authority did not answer in time"},
    {"slowDrip", "slowDrip", "Error time-stamp authority did not answer in time"},
    {"oversized", "oversized", "Error time-stamp authority answer too large"},
    {"oversizedChunked", "oversizedChunked", "Error time-stamp authority answer too large"},
    {"otherImprint", "otherImprint", "Error time-stamp token for another imprint"},
    {"otherNonce", "otherNonce", "Error time-stamp token for another nonce"},
    {"noCert", "noCert", "Error time-stamp token without certificate"},
    {"garbage", "garbage", "Error time-stamp authority answer malformed"},
    {"http500", "http500", "Error time-stamp authority answered HTTP 500"},
    {"wrongContentType", "wrongContentType",
     "Error time-stamp authority answer not application/timestamp-reply"},
    {"unreachable", "UNREACHABLE", "Error time-stamp authority unreachable"},
    {"badSignature", "TAMPERED", "Error time-stamp token signature invalid"},
};

class CadesTimeStampFailure : public ::testing::TestWithParam<Failure>,
                              protected CadesTimeStampSuite {
protected:
    static void SetUpTestSuite() { setUpHome(); }
    static void TearDownTestSuite() { tearDownHome(); }
    void SetUp() override { ASSERT_NE(tsa_, nullptr); }
};

std::string failureName(const ::testing::TestParamInfo<Failure>& info) { return info.param.name; }

}  // namespace

// Every way the TSA fails gives its text and no signature, and the host
// answers the next request as usual.
TEST_P(CadesTimeStampFailure, givesItsErrorAndNoSignature) {
    const Failure& failure = GetParam();
    const std::string mode = failure.path;
    std::unique_ptr<TamperingProxy> proxy;
    std::string url;
    if (mode == "UNREACHABLE") {
        url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/ok";
    } else if (mode == "TAMPERED") {
        proxy = std::make_unique<TamperingProxy>(tsa_->url("ok?signer=rsa"));
        url = proxy->url();
    } else if (!mode.empty()) {
        url = tsa_->url(mode);
    }
    TempDir config;
    HostProcess host(hostEnv(config, url.empty() ? "" : "tsa-url " + url + "\n"));
    const std::string file = csp_->files().writeRandomFile("data.bin", 4000);
    csp_->clearCallLog();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        host.request(signatureRequest(container(80), kinds[2].provider, kPin, file, "CAdES-T"));
    const auto took = std::chrono::steady_clock::now() - start;
    expectSignatureError(answer, failure.description);
    EXPECT_FALSE(dataHas(answer, "timeStampTime")) << answer;
    // Bounded at about 10 s whatever the TSA does.
    EXPECT_LT(took, std::chrono::seconds(14));
    // No TSA to ask: nothing signed, no PIN spent.
    if (mode.empty()) {
        EXPECT_EQ(csp_->count("CryptAcquireContextA"), 0u);
    }
    EXPECT_TRUE(csp_->openObjects().empty()) << csp_->openObjects().front();
    const std::string next = host.request(unknownRequest("after"));
    EXPECT_EQ(next, unknownAnswer("after"));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CadesTimeStampFailure, ::testing::ValuesIn(failures), failureName);

// A digest is signed raw only: a time-stamped message of a digest is refused
// before any provider is opened.
TEST(CadesTimeStampDigest, digestWithCadesT_isABadParameter) {
    CspHome csp;
    csp.createContainer("c80", 80, kPin);
    HostProcess host(csp.env());
    const std::string answer = host.request(request({{"requestAction", "getSignature"},
                                                     {"providerName", providerName(80)},
                                                     {"containerName", "c80"},
                                                     {"password", kPin},
                                                     {"digest", std::string(43, 'A') + "="},
                                                     {"signatureType", "CAdES-T"}}));
    expectSignatureError(answer, "Bad parameter digest in action getSignature");
    EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
}
