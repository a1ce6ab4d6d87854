// The HTTP client against the test TSA and a one-shot redirecting server on
// the loopback interface: a query goes out whole and its answer comes back
// with status and type; every bound (time, size, schemes) holds, whatever the
// server does.
#include "net/HttpPost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TsaServer.h"

using orvex::net::HttpLimits;
using orvex::net::HttpOutcome;
using orvex::net::httpPost;
using orvex::net::HttpReply;
using test_support::TempDir;
using test_support::TsaServer;

namespace {

const char kQueryType[] = "application/timestamp-query";

std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

class HttpPost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tsa_ = new TsaServer;
        work_ = new TempDir;
        const std::string data = work_->writeFile("data", "the data to stamp");
        const std::string queryFile = work_->path() + "/q.tsq";
        const auto made = test_support::runProgram(
            {"openssl", "ts", "-query", "-data", data, "-sha256", "-cert", "-out", queryFile});
        ASSERT_EQ(made.status, 0) << made.err;
        query_ = bytesOf(test_support::readFile(queryFile));
        ASSERT_FALSE(query_.empty());
    }
    static void TearDownTestSuite() {
        delete tsa_;
        delete work_;
        tsa_ = nullptr;
        work_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(tsa_, nullptr); }

    // What openssl makes of a reply body: its status line, or "" when it is no reply.
    static std::string replyStatus(const std::vector<unsigned char>& body) {
        TempDir dir;
        const std::string path = dir.writeFile("r.tsr", std::string(body.begin(), body.end()));
        const auto text =
            test_support::runProgram({"openssl", "ts", "-reply", "-in", path, "-text"});
        if (text.status != 0) return "";
        const std::size_t at = text.out.find("Status: ");
        return at == std::string::npos ? "" : text.out.substr(at, text.out.find('\n', at) - at);
    }

    inline static TsaServer* tsa_ = nullptr;
    inline static TempDir* work_ = nullptr;
    inline static std::vector<unsigned char> query_;
};

// A server that answers one connection with the given bytes, on a free port.
class OneShotServer {
public:
    explicit OneShotServer(std::string answer) {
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
        thread_ = std::thread([this, answer = std::move(answer)] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            // The request's head and body arrive before the answer goes.
            char buffer[4096];
            timeval wait{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            const ssize_t written = ::write(client, answer.data(), answer.size());
            (void)written;
            ::shutdown(client, SHUT_WR);
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
        });
    }
    ~OneShotServer() {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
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

}  // namespace

TEST_F(HttpPost, grantedQuery_comesBackWithStatusTypeAndTheWholeReply) {
    const HttpReply reply = httpPost(tsa_->url("ok"), kQueryType, query_, HttpLimits{});
    ASSERT_EQ(reply.outcome, HttpOutcome::answered) << reply.detail;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/timestamp-reply");
    EXPECT_EQ(replyStatus(reply.body), "Status: Granted.");
    // The server parsed the query as sent: our content type and every byte.
    const std::string log = tsa_->log();
    EXPECT_NE(log.find("\"contentType\":\"application/timestamp-query\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"bytes\":" + std::to_string(query_.size())), std::string::npos) << log;
}

TEST_F(HttpPost, statusAndTypeOfAnAnswer_areTheServers) {
    const struct {
        const char* path;
        long status;
        const char* type;
    } cases[] = {
        {"http500", 500, "text/plain"},
        {"wrongContentType", 200, "text/html"},
        {"rejected", 200, "application/timestamp-reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpReply reply = httpPost(tsa_->url(c.path), kQueryType, query_, HttpLimits{});
        ASSERT_EQ(reply.outcome, HttpOutcome::answered) << reply.detail;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.contentType.substr(0, std::string(c.type).size()), c.type);
    }
}

// 10 MiB is taken, one byte more is not, told by its length or found while
// reading a chunked body.
TEST_F(HttpPost, answerSizeBound_exactlyTheLimitPasses_oneByteMoreDoesNot) {
    const HttpReply atLimit =
        httpPost(tsa_->url("oversized/10485760"), kQueryType, query_, HttpLimits{});
    ASSERT_EQ(atLimit.outcome, HttpOutcome::answered) << atLimit.detail;
    EXPECT_EQ(atLimit.body.size(), 10485760u);
    for (const char* path : {"oversized", "oversizedChunked", "oversizedChunked/10485761"}) {
        SCOPED_TRACE(path);
        const HttpReply reply = httpPost(tsa_->url(path), kQueryType, query_, HttpLimits{});
        EXPECT_EQ(reply.outcome, HttpOutcome::tooLarge) << reply.detail;
        EXPECT_TRUE(reply.body.empty());
    }
}

// The time bound covers the whole exchange: a server that waits before its
// first byte, and one that drips a reply slower than the bound, both time out
// at the bound.
TEST_F(HttpPost, timeBound_coversTheWaitAndTheDrip) {
    HttpLimits limits;
    limits.total = std::chrono::milliseconds(1500);
    for (const char* path : {"late/20", "slowDrip/20"}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        const HttpReply reply = httpPost(tsa_->url(path), kQueryType, query_, limits);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.outcome, HttpOutcome::timedOut) << reply.detail;
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

TEST_F(HttpPost, schemesOtherThanHttp_andNoServer_areTold) {
    const struct {
        std::string url;
        HttpOutcome outcome;
    } cases[] = {
        {"file:///etc/passwd", HttpOutcome::badUrl},
        {"ftp://127.0.0.1/", HttpOutcome::badUrl},
        {"127.0.0.1:" + std::to_string(tsa_->port()) + "/ok", HttpOutcome::badUrl},
        {"", HttpOutcome::badUrl},
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/ok", HttpOutcome::unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const HttpReply reply = httpPost(c.url, kQueryType, query_, HttpLimits{});
        EXPECT_EQ(reply.outcome, c.outcome) << reply.detail;
        EXPECT_TRUE(reply.body.empty());
    }
}

// A TSA may move; a redirect is followed with the query still a POST, but
// never off http(s): a server cannot make the host read a local file.
TEST_F(HttpPost, redirects_keepThePost_neverLeaveHttp) {
    {
        OneShotServer moved("HTTP/1.1 302 Found\r\nLocation: " + tsa_->url("ok") +
                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const HttpReply reply = httpPost(moved.url(), kQueryType, query_, HttpLimits{});
        ASSERT_EQ(reply.outcome, HttpOutcome::answered) << reply.detail;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(replyStatus(reply.body), "Status: Granted.");
    }
    // FTP is among the schemes libcurl follows by default.
    for (const std::string& target :
         {std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + std::to_string(closedPort())}) {
        SCOPED_TRACE(target);
        OneShotServer away("HTTP/1.1 302 Found\r\nLocation: " + target +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const HttpReply reply = httpPost(away.url(), kQueryType, query_, HttpLimits{});
        EXPECT_EQ(reply.outcome, HttpOutcome::badUrl) << reply.detail;
        EXPECT_TRUE(reply.body.empty());
    }
}
