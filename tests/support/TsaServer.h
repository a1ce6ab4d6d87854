// The test time-stamp authority (tests/tsa/tsa-server.mjs) as a fixture: a
// server on a free port of 127.0.0.1 for the life of the object, with its CAs
// in a directory of its own. The path of a URL picks how it answers (ok,
// rejected, late, oversized, otherImprint, ...; tests/tsa/README.md).
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/Files.h"

namespace test_support {

class TsaServer {
public:
    // Starts the server and waits (bounded) for its port; throws
    // std::runtime_error when it does not come up.
    TsaServer();
    ~TsaServer();
    TsaServer(const TsaServer&) = delete;
    TsaServer& operator=(const TsaServer&) = delete;

    // "http://127.0.0.1:PORT/" followed by the path, e.g. url("ok").
    std::string url(const std::string& path) const;
    int port() const { return port_; }
    // The TSA's files: rsa/ca.pem, gost/ca.pem, openssl.cnf (loads the GOST engine).
    std::string dir() const { return dir_.path() + "/tsa"; }
    // The queries logged so far, one JSON object a line.
    std::string log() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A port of the loopback interface with nothing listening on it, for a peer
// that must be unreachable; 0 when no port could be had.
int closedLoopbackPort();

}  // namespace test_support
