// OpenSSL work of the provider, in a library context of its own: keys, PKCS#8 at rest, digests,
// signatures, self-signed certificates and requests.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "softcsp/src/Secret.h"

namespace softcsp {

using Bytes = std::vector<unsigned char>;

template <typename T, void (*Free)(T*)>
struct SslDeleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using SslPtr = std::unique_ptr<T, SslDeleter<T, Free>>;

using PkeyPtr = SslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = SslPtr<X509, X509_free>;

// SHA-1, SHA-256, SHA-384 or SHA-512 (by NID) of the library's context.
const EVP_MD* shaDigest(int nid);
// Random bytes from the library's context.
void randomBytes(unsigned char* out, std::size_t size);
// Another reference to the same key.
PkeyPtr shareKey(EVP_PKEY* key);

// The library's own OpenSSL library context, made at the first use: the
// "default" provider and, when they can be loaded, the GOST provider and the
// engine for GOST keys (GostEngine.h). The process's default context and
// OpenSSL's configuration file are left alone. Throws NTE_PROVIDER_DLL_FAIL
// when not even the default provider loads.
OSSL_LIB_CTX* libraryContext();
// Throws NTE_PROVIDER_DLL_FAIL when the GOST algorithms are not available; RSA
// works without them.
void ensureGost();

// Key algorithm of a provider type: 75 GOST R 34.10-2001, 80 GOST R 34.10-2012
// 256-bit, 81 GOST R 34.10-2012 512-bit, 1 and 24 RSA 2048.
bool isSupportedProviderType(DWORD type);
// PROV_RSA_FULL or PROV_RSA_AES: RSA keys, no GOST algorithms needed.
bool isRsaProviderType(DWORD type);
PkeyPtr generateKey(DWORD providerType);

// PKCS#8 PEM; with a PIN, PBES2 (PBKDF2-HMAC-SHA256, 100000 iterations, AES-256-CBC).
SecretString encodePrivateKey(EVP_PKEY* key, const std::string* pin);
bool isEncryptedKeyPem(std::string_view pem);
// Throws SCARD_W_WRONG_CHV when the PIN does not decrypt the key. Every buffer
// that holds the key's DER on the way is wiped.
PkeyPtr decodePrivateKey(std::string_view pem, const std::string* pin);
std::string encodePublicKey(EVP_PKEY* key);
PkeyPtr decodePublicKey(const std::string& pem);

// One algorithm a provider type offers, as PP_ENUMALGS lists it.
struct ProviderAlgorithm {
    ALG_ID algId;
    DWORD bits;
    const char* name;  // at most 19 characters
};
// The provider type's algorithms: its hashes, then its signature algorithm.
std::vector<ProviderAlgorithm> providerAlgorithms(DWORD providerType);
// Hash algorithms a provider type offers; null for any other ALG_ID.
const EVP_MD* digestForAlgId(DWORD providerType, ALG_ID algId);
// Whether the provider type offers the digest as one of its hashes.
bool providerOffersDigest(DWORD providerType, const EVP_MD* md);
// The digest named by a digest OID or by a signature algorithm OID; null when unknown.
const EVP_MD* digestForOid(const char* oid);
// The digest a key signs with when nothing else is asked (certificates, requests).
const EVP_MD* defaultDigestForKey(EVP_PKEY* key);
// Whether the key may sign a digest made with md (GOST keys take only the hash of
// their own size; the engine aborts on a wrong length).
bool keyAcceptsDigest(EVP_PKEY* key, const EVP_MD* md);
// Signature size in bytes.
DWORD signatureSize(EVP_PKEY* key);
// The standard big-endian signature of a digest: s||r for GOST, PKCS#1 v1.5 for RSA.
Bytes signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest);

// Self-signed certificate (DER) for the key; subject as "CN=...,O=...".
Bytes selfSignedCertificate(EVP_PKEY* key, const std::string& subject, int days, DWORD keySpec);
// A PKCS#10 request (PEM) for the key.
std::string certificateRequest(EVP_PKEY* key, const std::string& subject);
// Throws CRYPT_E_ASN1_* on bad DER.
X509Ptr decodeCertificate(const unsigned char* der, std::size_t length);
Bytes encodeCertificate(X509* cert);
// Whether the certificate carries the key's public key.
bool certificateMatchesKey(X509* cert, EVP_PKEY* key);

}  // namespace softcsp
