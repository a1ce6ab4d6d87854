// Helpers for the provider's tests: a private provider home per test, the real
// orvex-csp command, the openssl command line as independent verifier, files.
#pragma once

#include <gtest/gtest.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace softcsp_test {

using Bytes = std::vector<unsigned char>;

// A fresh temporary directory set as ORVEX_CSP_HOME for the test's lifetime.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    test_support::TempDir dir_{"softcsp-test"};
    std::string path_ = dir_.path();
    std::string previous_;
    bool hadPrevious_ = false;
};

using RunResult = test_support::ProgramResult;

// The directory of the home's container (the last one listed when there are
// several); "" when there is none.
std::string containerDir(const TempHome& home);

// Runs a program (found through PATH) with its arguments; stdin gets `input`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "");
// Runs the real orvex-csp with --home first.
RunResult csp(const TempHome& home, const std::vector<std::string>& args,
              const std::string& input = "");

using test_support::readFile;
using test_support::writeFile;
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Last error as text for assertion messages.
std::string errorText(DWORD code);

// A provider context on the container, the PIN presented as the host does it.
HCRYPTPROV acquire(const char* container, const char* provider, DWORD type, const char* pin);

// The container's certificate for the key (KP_CERTIFICATE, two-call size query).
Bytes containerCertificate(HCRYPTPROV prov, DWORD keySpec);

}  // namespace softcsp_test
