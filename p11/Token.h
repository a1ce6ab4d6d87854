// Keys on PKCS#11 tokens: which modules to load, the keys of the tokens
// present, a login that always checks the PIN, and signing a digest on the
// token. A token is known by its label and serial number; slot ids change
// between runs and between p11-kit's proxy and the module itself, so they
// never leave this library.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/Wipe.h"

namespace orvex::p11 {

using Bytes = std::vector<unsigned char>;

enum class KeyType { Rsa, Gost2001, Gost2012_256, Gost2012_512 };

// What went wrong, in terms a caller maps to its own error codes.
enum class Failure {
    WrongPin,   // CKR_PIN_INCORRECT / CKR_PIN_LEN_RANGE, or not the PIN the token is logged in with
    PinLocked,  // CKR_PIN_LOCKED, or the token shows CKF_USER_PIN_LOCKED
    TokenGone,  // removed, not present any more, its sessions closed under us
    NoKey,      // the token has no such key (any more)
    NotLoggedIn,  // signing before a PIN was given
    Failed,       // anything else the module answered
};

class TokenError : public std::runtime_error {
public:
    TokenError(Failure failure, unsigned long rv, const std::string& what)
        : std::runtime_error(what), failure_(failure), rv_(rv) {}
    Failure failure() const { return failure_; }
    // The module's CK_RV; 0 where the failure is this library's own finding.
    unsigned long rv() const { return rv_; }

private:
    Failure failure_;
    unsigned long rv_;
};

// The modules to load for a provider home: ORVEX_CSP_PKCS11_MODULE when it is
// set (one module, for tests), else the "module PATH" lines of
// <home>/tokens.conf, none when it says "off", and p11-kit's proxy when there
// is no such file. A file another user could have written names no module
// (problem says why).
struct ModuleChoice {
    std::vector<std::string> modules;
    std::string problem;
};
ModuleChoice chooseModules(const std::string& home);

// p11-kit's proxy, which serves every module registered with p11-kit.
const char* proxyModulePath();

struct TokenKey {
    std::string module;      // the module it was found through
    std::string tokenLabel;  // CK_TOKEN_INFO label and serial, blank padding removed
    std::string tokenSerial;
    Bytes id;           // CKA_ID shared by the key and its certificate
    std::string label;  // the key's CKA_LABEL
    KeyType type = KeyType::Rsa;
    Bytes certificate;  // DER
    std::string name;   // \\.\<token label>\<label>, see nameKeys
};

struct Listing {
    std::vector<TokenKey> keys;         // named, in byte order of their names
    std::vector<std::string> problems;  // modules that failed to load, a refused tokens.conf
};

// Every private key with a certificate of the same CKA_ID on a present token
// of the chosen modules. Before a login a token hides its private keys, so its
// public key of that CKA_ID stands for the key (label and type are read from it).
Listing listKeys(const std::string& home);

// Gives each key its container name \\.\<token label>\<key label>: the token
// label takes "-<serial>" only when two tokens of the list share it, and a key
// label takes "-<CKA_ID in hex>" only when two keys of a token share it. Sorts
// the list by name, in byte order.
void nameKeys(std::vector<TokenKey>& keys);

// What the token says of its user PIN (C_GetTokenInfo flags).
struct PinState {
    bool locked = false;    // CKF_USER_PIN_LOCKED
    bool finalTry = false;  // CKF_USER_PIN_FINAL_TRY
    bool countLow = false;  // CKF_USER_PIN_COUNT_LOW
};

// The DigestInfo CKM_RSA_PKCS signs for a digest of that algorithm (by OpenSSL
// short name: "SHA256", "SHA1", ...); throws std::invalid_argument for another
// name or a digest of the wrong size.
Bytes rsaDigestInfo(const std::string& digestName, const unsigned char* digest, std::size_t size);

// One user of one token key: a session of its own. The login belongs to the
// token and is shared by every session of the process, so the logins of all
// contexts of a token are counted and the PIN that logged in is kept (wiped
// when the last goes): a context's PIN is checked against it, and the last
// context that logged in logs the token out.
class TokenContext {
public:
    // Opens a session on the token of the key (found again by label and
    // serial). Throws TokenError (TokenGone when the token is not present).
    explicit TokenContext(const TokenKey& key);
    ~TokenContext();
    TokenContext(const TokenContext&) = delete;
    TokenContext& operator=(const TokenContext&) = delete;

    const TokenKey& key() const { return key_; }
    // Logs in with the user PIN; a wrong one throws TokenError(WrongPin) and
    // is counted by the token whenever the token itself checks it.
    void login(const SecretString& pin);
    bool loggedIn() const;
    // The token's signature of the input: the DigestInfo for RSA (CKM_RSA_PKCS),
    // the GOST R 34.11 hash as the hash function gives it for GOST
    // (CKM_GOSTR3410, CKM_GOSTR3410_512); a GOST signature is s then r, each
    // big-endian. Needs a login.
    Bytes sign(const unsigned char* input, std::size_t size);
    // The token's PIN flags now; throws TokenError(TokenGone) when it is gone.
    PinState pinState() const;

    struct State;

private:
    TokenKey key_;
    std::unique_ptr<State> state_;
};

}  // namespace orvex::p11
