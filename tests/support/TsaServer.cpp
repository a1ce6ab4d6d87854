#include "tests/support/TsaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace test_support {

namespace {
// Making the TSA's keys takes under a second; a loaded machine gets more.
constexpr auto startTimeout = std::chrono::seconds(30);
}  // namespace

TsaServer::TsaServer() {
    const std::string portFile = dir_.path() + "/port";
    const std::string logFile = dir_.path() + "/tsa.log";
    const std::string tsaDir = dir();
    pid_ = startChild([&] {
        const int out = ::open(portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 127;
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, STDIN_FILENO);
        // Ends by itself should the test die without stopping it.
        ::execlp("node", "node", ORVEX_TSA_SERVER, tsaDir.c_str(), "--log", logFile.c_str(),
                 "--lifetime", "900", static_cast<char*>(nullptr));
        return 127;
    });
    if (pid_ < 0) throw std::runtime_error("cannot start the test TSA");
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(portFile);
        if (!text.empty() && text.back() == '\n') {
            port_ = std::stoi(text);
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the test TSA exited before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    waitChild(pid_, std::chrono::seconds(5));
    throw std::runtime_error("the test TSA did not print its port");
}

TsaServer::~TsaServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitChild(pid_, std::chrono::seconds(5));
    }
}

std::string TsaServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string TsaServer::log() const { return readFile(dir_.path() + "/tsa.log"); }

int closedLoopbackPort() {
    // Bound, read back and closed: nothing listens there until another
    // process happens to bind the same port.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(s);
    return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace test_support
