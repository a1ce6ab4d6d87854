// GOST R 34.10 keys. The GOST provider that Debian ships (gost-engine 3.0,
// ossl-modules/gostprov.so) brings the GOST digests and ciphers, but no key
// management, signature or key decoder, so GOST keys still need the GOST
// engine: key generation, PKCS#8 and public key decoding, signing. Nothing
// else goes through it, and it is loaded only when a GOST key is used.
#pragma once

#include <openssl/evp.h>

namespace softcsp {

// Loads the engine once; false when it cannot be loaded.
bool loadGostKeyEngine();
// A key generation context of the engine for a GOST key type (null on failure).
EVP_PKEY_CTX* newGostKeygenContext(int nid);

}  // namespace softcsp
