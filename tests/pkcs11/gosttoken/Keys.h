// The keys of the test token: what the PKCS#11 objects show of them, and the
// signing itself, over OpenSSL 3 (RSA) and the GOST engine (GOST R 34.10-2012).
#pragma once

#include <memory>
#include <stdexcept>

#include "tests/pkcs11/gosttoken/Config.h"

struct evp_pkey_st;

namespace gosttoken {

enum class KeyKind { Rsa, Gost256, Gost512 };

struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

struct KeyMaterial {
    KeyKind kind = KeyKind::Rsa;
    PkeyPtr key;
    Bytes gostParams;    // DER OID of the curve (CKA_GOSTR3410_PARAMS)
    Bytes digestParams;  // DER OID of the hash (CKA_GOSTR3411_PARAMS)
    Bytes publicValue;   // GOST: the point as the certificate holds it, little-endian X then Y
    Bytes modulus;       // RSA, big-endian
    Bytes exponent;      // RSA, big-endian
    Bytes certificate;   // DER
    Bytes subject;       // DER Name
    Bytes issuer;        // DER Name
    Bytes serialNumber;  // DER INTEGER
    unsigned long bits = 0;
};

struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The input is not what the mechanism signs (a hash of the wrong size, too long a DigestInfo).
struct DataLengthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Loads the OpenSSL pieces the keys need; idempotent. Throws KeyError.
void startCrypto();
void stopCrypto();

// Reads a key and its certificate and checks that they belong together. Throws KeyError.
KeyMaterial loadKey(const KeyEntry& entry);

std::size_t signatureSize(const KeyMaterial& key);

// Throws DataLengthError unless the key's mechanism signs an input of this size.
void checkInput(const KeyMaterial& key, std::size_t size);

// RSA: PKCS#1 v1.5 type 1 padding over the given DigestInfo. GOST: the hash as
// GOST R 34.11-2012 gives it; the signature is s then r, each big-endian.
Bytes sign(const KeyMaterial& key, const Bytes& input);

}  // namespace gosttoken
