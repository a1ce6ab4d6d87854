// What the test token holds, read from the file ORVEX_GOSTTOKEN_CONF names,
// and the wrong-PIN counter kept beside it across processes, as a card keeps it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace gosttoken {

using Bytes = std::vector<unsigned char>;

struct KeyEntry {
    Bytes id;              // CKA_ID of the private key, public key and certificate alike
    std::string label;     // CKA_LABEL of all three
    std::string keyPath;   // PKCS#8 PEM, unencrypted
    std::string certPath;  // DER X.509 certificate
};

struct TokenConfig {
    std::string label;
    std::string serial;
    std::string pin;
    unsigned maxTries = 3;
    std::string triesPath;  // the persisted count of wrong PINs since the last right one
    std::vector<KeyEntry> keys;
};

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the configuration; relative paths are taken from the file's folder.
TokenConfig readConfig(const std::string& path);

// Wrong PINs entered since the last right one; a missing file is none.
unsigned readFailures(const std::string& path);
void writeFailures(const std::string& path, unsigned failures);

}  // namespace gosttoken
