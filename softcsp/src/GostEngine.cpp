// The only user of the ENGINE API, which OpenSSL 3 deprecates: see GostEngine.h.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "softcsp/src/GostEngine.h"

#include <openssl/engine.h>
#include <openssl/err.h>

#include <mutex>

namespace softcsp {
namespace {

ENGINE* gostEngine = nullptr;

}  // namespace

bool loadGostKeyEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) return;
        if (ENGINE_init(e) != 1) {
            ENGINE_free(e);
            return;
        }
        ENGINE_free(e);  // the functional reference from ENGINE_init keeps it loaded
        // Binding the engine registers its digests, ciphers and key methods for
        // the whole process. Digests and ciphers come from the provider in the
        // library's own context, so the engine gives those up again; what stays
        // is what GOST keys need and nothing else in OpenSSL offers: the key
        // methods and the decoding of GOST keys by their OID.
        ENGINE_unregister_digests(e);
        ENGINE_unregister_ciphers(e);
        if (ENGINE_register_pkey_asn1_meths(e) != 1) {
            ENGINE_finish(e);
            return;
        }
        gostEngine = e;
    });
    return gostEngine != nullptr;
}

bool registerGostEngineAlgorithms() {
    if (!loadGostKeyEngine()) return false;
    return ENGINE_register_digests(gostEngine) == 1 && ENGINE_register_ciphers(gostEngine) == 1;
}

EVP_PKEY_CTX* newGostKeygenContext(int nid) {
    if (!loadGostKeyEngine()) return nullptr;
    return EVP_PKEY_CTX_new_id(nid, gostEngine);
}

}  // namespace softcsp
