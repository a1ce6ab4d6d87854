#include "tests/unit/softcsp/Support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace softcsp_test {

TempHome::TempHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/softcsp-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = buffer.data();
    if (const char* old = std::getenv("ORVEX_CSP_HOME")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    setenv("ORVEX_CSP_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
    if (hadPrevious_) {
        setenv("ORVEX_CSP_HOME", previous_.c_str(), 1);
    } else {
        unsetenv("ORVEX_CSP_HOME");
    }
    run({"rm", "-rf", path_});
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
    RunResult result;
    char outName[] = "/tmp/softcsp-out-XXXXXX";
    char errName[] = "/tmp/softcsp-err-XXXXXX";
    char inName[] = "/tmp/softcsp-in-XXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName), inFd = mkstemp(inName);
    if (outFd < 0 || errFd < 0 || inFd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return result;
    }
    if (!input.empty() &&
        write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "cannot write the child's input";
    }
    lseek(inFd, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(outFd);
    close(errFd);
    close(inFd);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outName);
    result.err = readFile(errName);
    unlink(outName);
    unlink(errName);
    unlink(inName);
    return result;
}

RunResult csp(const TempHome& home, const std::vector<std::string>& args,
              const std::string& input) {
    std::vector<std::string> argv{ORVEX_CSP_TOOL_PATH, "--home", home.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string errorText(DWORD code) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%X", code);
    return hex;
}

HCRYPTPROV acquire(const char* container, const char* provider, DWORD type, const char* pin) {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container, provider, type, pin ? CRYPT_SILENT : 0)) {
        ADD_FAILURE() << "CryptAcquireContextA: " << errorText(GetLastError());
        return 0;
    }
    if (pin) {
        const BYTE* data = reinterpret_cast<const BYTE*>(pin);
        if (!CryptSetProvParam(prov, PP_SIGNATURE_PIN, data, 0) &&
            !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, data, 0)) {
            ADD_FAILURE() << "PIN refused: " << errorText(GetLastError());
        }
    }
    return prov;
}

Bytes containerCertificate(HCRYPTPROV prov, DWORD keySpec) {
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(prov, keySpec, &key)) {
        ADD_FAILURE() << "CryptGetUserKey: " << errorText(GetLastError());
        return {};
    }
    DWORD length = 0;
    Bytes cert;
    if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &length, 0)) {
        cert.resize(length);
        if (!CryptGetKeyParam(key, KP_CERTIFICATE, cert.data(), &length, 0)) cert.clear();
        cert.resize(length);
    }
    if (cert.empty()) ADD_FAILURE() << "KP_CERTIFICATE: " << errorText(GetLastError());
    CryptDestroyKey(key);
    return cert;
}

}  // namespace softcsp_test
