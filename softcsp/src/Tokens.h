// Keys on PKCS#11 tokens as containers of the provider (the token work itself
// is p11/): which provider types see a token key, the container data that
// stands for it, signing a digest on the token, and the token's answers as
// CryptoAPI errors.
#pragma once

#include <openssl/cms.h>
#include <wincrypt.h>

#include <optional>
#include <string>
#include <vector>

#include "p11/Token.h"
#include "softcsp/src/Crypto.h"
#include "softcsp/src/Storage.h"

namespace softcsp {

// Whether a provider of that type serves the key: RSA by types 1 and 24, GOST
// R 34.10-2001 by 75, 2012 by 80 (256 bits) and 81 (512 bits).
bool tokenKeyFits(DWORD providerType, orvex::p11::KeyType keyType);
// The provider types that serve the key, in increasing order.
std::vector<DWORD> providerTypesOf(orvex::p11::KeyType keyType);

// The token keys present now, named and in byte order of their names.
std::vector<orvex::p11::TokenKey> presentTokenKeys(const std::string& home);
// The token key of that container name a provider of that type serves.
std::optional<orvex::p11::TokenKey> findTokenKey(const std::string& home, const std::string& name,
                                                 DWORD providerType);

// Adds the certificates of the present token keys to a snapshot of "MY" (a
// token's certificate is in the user's store while the token is present),
// keeping the store's order: by SHA-1 thumbprint in hex, each certificate once.
void addTokenCertificates(const std::string& home, std::vector<Bytes>& certificates);

// The container a token key stands as: its signature slot holds the token's
// certificate and the public key from it; the private key stays on the token.
ContainerData tokenContainerData(const orvex::p11::TokenKey& key, DWORD providerType);

// The token's signature of a digest made with md, in the standard big-endian
// form (PKCS#1 v1.5 for RSA, s||r for GOST): RSA keys sign the DigestInfo,
// GOST keys the hash as it is.
Bytes tokenSignDigest(orvex::p11::TokenContext& token, const EVP_MD* md, const Bytes& digest);

// Signs the CMS signer on the token: the digest of the content (attached to
// the message unless detached), the messageDigest, contentType and (when the
// caller gave none) signingTime attributes, then the token's signature of the
// DER of the signed attributes. What CMS_final does for a key in memory.
void signCmsOnToken(CMS_ContentInfo* cms, CMS_SignerInfo* si, orvex::p11::TokenContext& token,
                    const EVP_MD* md, const BYTE* const* blocks, const DWORD* sizes, DWORD count,
                    bool detached);

// The token's failure as the provider's error; a token gone answers goneCode
// (NTE_BAD_KEYSET when a container is opened or a PIN given, NTE_NO_KEY when a
// key is used).
[[noreturn]] void failToken(const orvex::p11::TokenError& error, DWORD goneCode);

}  // namespace softcsp
