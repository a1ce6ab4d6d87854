#include "tests/unit/softcsp/Support.h"

#include <cstdio>
#include <cstdlib>

namespace softcsp_test {

TempHome::TempHome() {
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
}

std::string containerDir(const TempHome& home) {
    const std::string dir = home.file("containers");
    std::string found;
    for (const std::string& name : test_support::entries(dir))
        if (name[0] != '.') {
            found = dir;
            found.append("/").append(name);
        }
    return found;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
    return test_support::runProgram(argv, input);
}

RunResult csp(const TempHome& home, const std::vector<std::string>& args,
              const std::string& input) {
    std::vector<std::string> argv{ORVEX_CSP_TOOL_PATH, "--home", home.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input);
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
