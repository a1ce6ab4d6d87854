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
// For the administration command's reading of .p12 files alone: registers the
// engine's digests and ciphers for the whole process again, since the GOST
// encryption of a .p12 (GOST 28147-89 under PBES2) carries parameters that
// only the engine's cipher reads, and a .p12 is read in the process's default
// library context. The provider library itself never calls it.
bool registerGostEngineAlgorithms();
// A key generation context of the engine for a GOST key type (null on failure).
EVP_PKEY_CTX* newGostKeygenContext(int nid);

}  // namespace softcsp
