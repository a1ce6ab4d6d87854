#include "softcsp/src/Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "softcsp/src/GostEngine.h"
#include "softcsp/src/Runtime.h"

namespace softcsp {
namespace {

using BioPtr = SslPtr<BIO, BIO_free_all>;
using PkeyCtxPtr = SslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using P8Ptr = SslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using SigPtr = SslPtr<X509_SIG, X509_SIG_free>;
using ReqPtr = SslPtr<X509_REQ, X509_REQ_free>;
using NamePtr = SslPtr<X509_NAME, X509_NAME_free>;
using ExtPtr = SslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BnPtr = SslPtr<BIGNUM, BN_free>;

// Costly enough to slow PIN guessing on a stolen file, cheap enough for one request.
constexpr int kPbkdf2Iterations = 100000;

// The library's own OpenSSL context: the default provider and the GOST provider
// are loaded here, not into the process's default context, so no other user of
// OpenSSL in the process sees a change, and no configuration file is read.
struct Library {
    OSSL_LIB_CTX* ctx = nullptr;
    bool gost = false;  // the GOST provider and the engine for GOST keys are loaded
    // Fetched once: a fetch per hash or signature costs a lock and a lookup.
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* sha384 = nullptr;
    EVP_MD* sha512 = nullptr;
    EVP_MD* gost94 = nullptr;
    EVP_MD* gost12_256 = nullptr;
    EVP_MD* gost12_512 = nullptr;
    EVP_CIPHER* aes256cbc = nullptr;
};

// Where the GOST provider is looked for: $OPENSSL_MODULES when set (as the
// openssl command does), else the modules directory of the libcrypto this runs
// with, where the distribution's package of the GOST provider installs it.
std::string modulesDirectory() {
    if (const char* dir = std::getenv("OPENSSL_MODULES"); dir && *dir) return dir;
    const char* built = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    return built ? built : "";
}

Library& library() {
    // Never destroyed: exported functions may run from other static destructors.
    static Library* lib = [] {
        auto* l = new Library;
        l->ctx = OSSL_LIB_CTX_new();
        if (!l->ctx) return l;
        const std::string dir = modulesDirectory();
        if (!dir.empty()) OSSL_PROVIDER_set_default_search_path(l->ctx, dir.c_str());
        if (!OSSL_PROVIDER_load(l->ctx, "default")) return l;
        l->md5 = EVP_MD_fetch(l->ctx, "MD5", nullptr);
        l->sha1 = EVP_MD_fetch(l->ctx, "SHA1", nullptr);
        l->sha256 = EVP_MD_fetch(l->ctx, "SHA256", nullptr);
        l->sha384 = EVP_MD_fetch(l->ctx, "SHA384", nullptr);
        l->sha512 = EVP_MD_fetch(l->ctx, "SHA512", nullptr);
        l->aes256cbc = EVP_CIPHER_fetch(l->ctx, "AES-256-CBC", nullptr);
        // The engine first: a fetched digest learns its NID (which the engine's
        // key methods check) from the digest names known when it is fetched.
        if (loadGostKeyEngine() && OSSL_PROVIDER_load(l->ctx, "gostprov")) {
            l->gost94 = EVP_MD_fetch(l->ctx, "md_gost94", nullptr);
            l->gost12_256 = EVP_MD_fetch(l->ctx, "md_gost12_256", nullptr);
            l->gost12_512 = EVP_MD_fetch(l->ctx, "md_gost12_512", nullptr);
            l->gost = l->gost94 && l->gost12_256 && l->gost12_512 &&
                      EVP_MD_get_type(l->gost12_256) == NID_id_GostR3411_2012_256;
        }
        // What failed to load is told by NTE_PROVIDER_DLL_FAIL when it is needed.
        ERR_clear_error();
        return l;
    }();
    return *lib;
}

const EVP_MD* available(const EVP_MD* md) {
    requireSsl(md != nullptr, NTE_PROVIDER_DLL_FAIL);
    return md;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

BioPtr memBio(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    requireSsl(bio != nullptr, NTE_NO_MEMORY);
    return bio;
}

BioPtr emptyBio() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    requireSsl(bio != nullptr, NTE_NO_MEMORY);
    return bio;
}

int keyNid(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key); }

bool isGostKey(EVP_PKEY* key) {
    int nid = keyNid(key);
    return nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256 ||
           nid == NID_id_GostR3410_2012_512;
}

const EVP_MD* gostDigest(int nid) {
    ensureGost();
    Library& lib = library();
    switch (nid) {
        case NID_id_GostR3411_94:
            return lib.gost94;
        case NID_id_GostR3411_2012_256:
            return lib.gost12_256;
        default:
            return lib.gost12_512;
    }
}

// One DER element of the given tag: its content, and p moved past it.
bool derElement(const unsigned char*& p, const unsigned char* end, unsigned char tag,
                const unsigned char** content, std::size_t* length) {
    if (end - p < 2 || p[0] != tag) return false;
    std::size_t size = p[1];
    p += 2;
    if (size & 0x80) {
        const std::size_t octets = size & 0x7F;
        if (octets == 0 || octets > 3 || static_cast<std::size_t>(end - p) < octets) return false;
        size = 0;
        for (std::size_t i = 0; i < octets; ++i) size = (size << 8) | *p++;
    }
    if (static_cast<std::size_t>(end - p) < size) return false;
    *content = p;
    *length = size;
    p += size;
    return true;
}

using BldPtr = SslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = SslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using SecureBnPtr = SslPtr<BIGNUM, BN_clear_free>;

// An RSA key from its RSAPrivateKey DER (PKCS#1, inside the PKCS#8), imported
// into the library's context. OpenSSL's decoders would do the same, but each of
// the decoders it tries reads the DER into a buffer of its own and frees it
// unwiped; here the numbers go straight into BIGNUMs of the secure heap and from
// there into parameters that OpenSSL wipes.
PkeyPtr rsaKeyFromPkcs1(const unsigned char* der, std::size_t size) {
    static const char* const kParams[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    const unsigned char* body = nullptr;
    std::size_t length = 0;
    require(derElement(p, end, 0x30, &body, &length), NTE_KEYSET_ENTRY_BAD);
    p = body;
    end = body + length;
    const unsigned char* value = nullptr;
    // version 0: two primes (a multi-prime key would be version 1)
    require(derElement(p, end, 0x02, &value, &length) && length == 1 && value[0] == 0,
            NTE_KEYSET_ENTRY_BAD);
    BldPtr bld(OSSL_PARAM_BLD_new());
    requireSsl(bld != nullptr, NTE_NO_MEMORY);
    SecureBnPtr numbers[8];
    for (int i = 0; i < 8; ++i) {
        require(derElement(p, end, 0x02, &value, &length) && length > 0 && !(value[0] & 0x80),
                NTE_KEYSET_ENTRY_BAD);
        numbers[i].reset(BN_secure_new());
        requireSsl(numbers[i] != nullptr, NTE_NO_MEMORY);
        requireSsl(BN_bin2bn(value, static_cast<int>(length), numbers[i].get()) != nullptr);
        requireSsl(OSSL_PARAM_BLD_push_BN(bld.get(), kParams[i], numbers[i].get()) == 1);
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    requireSsl(params != nullptr, NTE_NO_MEMORY);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(library().ctx, "RSA", nullptr));
    requireSsl(ctx != nullptr, NTE_PROVIDER_DLL_FAIL);
    EVP_PKEY* raw = nullptr;
    requireSsl(EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                   EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1,
               NTE_KEYSET_ENTRY_BAD);
    return PkeyPtr(raw);
}

// The private key of a PKCS#8 structure, in the library's context.
PkeyPtr keyFromPkcs8(const PKCS8_PRIV_KEY_INFO* p8) {
    // GOST keys have no decoder in the library's context: they are made by the
    // engine's key methods, which OpenSSL falls back on.
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* der = nullptr;
    int length = 0;
    requireSsl(PKCS8_pkey_get0(&algorithm, &der, &length, nullptr, p8) == 1, NTE_KEYSET_ENTRY_BAD);
    const int nid = OBJ_obj2nid(algorithm);
    if (nid == NID_rsaEncryption) return rsaKeyFromPkcs1(der, static_cast<std::size_t>(length));
    if (nid == NID_id_GostR3410_2001 || nid == NID_id_GostR3410_2012_256 ||
        nid == NID_id_GostR3410_2012_512) {
        ensureGost();
    }
    PkeyPtr key(EVP_PKCS82PKEY_ex(p8, library().ctx, nullptr));
    requireSsl(key != nullptr, NTE_KEYSET_ENTRY_BAD);
    return key;
}

// "CN=Name,O=Org"; a comma inside a value is written "\,".
NamePtr parseSubject(const std::string& subject) {
    NamePtr name(X509_NAME_new());
    requireSsl(name != nullptr, NTE_NO_MEMORY);
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < subject.size(); ++i) {
        if (subject[i] == '\\' && i + 1 < subject.size()) {
            parts.back() += subject[++i];
        } else if (subject[i] == ',') {
            parts.emplace_back();
        } else {
            parts.back() += subject[i];
        }
    }
    for (std::string part : parts) {
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        std::size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == part.size()) {
            setDiagnostic("bad subject component \"" + part + "\" (expected KEY=value)");
            fail(ERROR_INVALID_PARAMETER);
        }
        std::string field = part.substr(0, eq);
        std::string value = part.substr(eq + 1);
        if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) != 1) {
            clearSslErrors();
            setDiagnostic("unknown subject field \"" + field + "\"");
            fail(ERROR_INVALID_PARAMETER);
        }
    }
    return name;
}

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    requireSsl(ext != nullptr);
    requireSsl(X509_add_ext(cert, ext.get(), -1) == 1);
}

}  // namespace

OSSL_LIB_CTX* libraryContext() {
    Library& lib = library();
    requireSsl(lib.ctx != nullptr && lib.sha256 != nullptr, NTE_PROVIDER_DLL_FAIL);
    return lib.ctx;
}

void ensureGost() {
    if (!library().gost) {
        setDiagnostic("the GOST provider or engine cannot be loaded (modules from " +
                      modulesDirectory() + ")");
        fail(NTE_PROVIDER_DLL_FAIL);
    }
}

const EVP_MD* shaDigest(int nid) {
    Library& lib = library();
    switch (nid) {
        case NID_sha1:
            return available(lib.sha1);
        case NID_sha256:
            return available(lib.sha256);
        case NID_sha384:
            return available(lib.sha384);
        case NID_md5:
            return available(lib.md5);
        default:
            return available(lib.sha512);
    }
}

void randomBytes(unsigned char* out, std::size_t size) {
    requireSsl(RAND_bytes_ex(libraryContext(), out, size, 0) == 1);
}

PkeyPtr shareKey(EVP_PKEY* key) {
    requireSsl(key != nullptr && EVP_PKEY_up_ref(key) == 1);
    return PkeyPtr(key);
}

bool isRsaProviderType(DWORD type) { return type == PROV_RSA_FULL || type == PROV_RSA_AES; }

bool isSupportedProviderType(DWORD type) {
    return isRsaProviderType(type) || type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256 ||
           type == PROV_GOST_2012_512;
}

PkeyPtr generateKey(DWORD providerType) {
    EVP_PKEY* raw = nullptr;
    if (isRsaProviderType(providerType)) {
        raw = EVP_PKEY_Q_keygen(libraryContext(), nullptr, "RSA", static_cast<size_t>(2048));
        requireSsl(raw != nullptr);
        return PkeyPtr(raw);
    }
    int nid = 0;
    switch (providerType) {
        case PROV_GOST_2001_DH:
            nid = NID_id_GostR3410_2001;
            break;
        case PROV_GOST_2012_256:
            nid = NID_id_GostR3410_2012_256;
            break;
        case PROV_GOST_2012_512:
            nid = NID_id_GostR3410_2012_512;
            break;
        default:
            fail(NTE_BAD_PROV_TYPE);
    }
    ensureGost();
    PkeyCtxPtr ctx(newGostKeygenContext(nid));
    requireSsl(ctx != nullptr, NTE_PROVIDER_DLL_FAIL);
    requireSsl(EVP_PKEY_keygen_init(ctx.get()) == 1);
    requireSsl(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") > 0);
    requireSsl(EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    return PkeyPtr(raw);
}

SecretString encodePrivateKey(EVP_PKEY* key, const std::string* pin) {
    P8Ptr p8(EVP_PKEY2PKCS8(key));
    requireSsl(p8 != nullptr);
    BioPtr out = emptyBio();
    if (pin) {
        const Library& lib = library();
        requireSsl(lib.aes256cbc != nullptr, NTE_PROVIDER_DLL_FAIL);
        SigPtr encrypted(PKCS8_encrypt_ex(-1, lib.aes256cbc, pin->data(),
                                          static_cast<int>(pin->size()), nullptr, 0,
                                          kPbkdf2Iterations, p8.get(), lib.ctx, nullptr));
        requireSsl(encrypted != nullptr);
        requireSsl(PEM_write_bio_PKCS8(out.get(), encrypted.get()) == 1);
    } else {
        requireSsl(PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), p8.get()) == 1);
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    // The memory BIO wipes its own buffer when freed.
    return SecretString(data, static_cast<std::size_t>(length));
}

bool isEncryptedKeyPem(std::string_view pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

PkeyPtr decodePrivateKey(std::string_view pem, const std::string* pin) {
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    requireSsl(in != nullptr, NTE_NO_MEMORY);
    // The DER is read into OpenSSL's secure heap and wiped when freed: it is the
    // key itself when stored without a PIN.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    const int read = PEM_read_bio_ex(in.get(), &name, &header, &der, &length,
                                     PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    struct PemParts {
        char* name;
        char* header;
        unsigned char* der;
        long length;
        ~PemParts() {
            OPENSSL_secure_free(name);
            OPENSSL_secure_free(header);
            OPENSSL_secure_clear_free(der, static_cast<std::size_t>(length > 0 ? length : 0));
        }
    } parts{name, header, der, length};
    requireSsl(read == 1, NTE_KEYSET_ENTRY_BAD);
    const unsigned char* p = der;
    P8Ptr p8;
    if (std::strcmp(name, PEM_STRING_PKCS8) == 0) {
        require(pin != nullptr, SCARD_W_CARD_NOT_AUTHENTICATED);
        SigPtr encrypted(d2i_X509_SIG(nullptr, &p, length));
        requireSsl(encrypted != nullptr, NTE_KEYSET_ENTRY_BAD);
        // PBES2 with AES in the library's context; the decrypted PKCS#8 is wiped
        // by OpenSSL before its buffer is freed.
        p8.reset(PKCS8_decrypt_ex(encrypted.get(), pin->data(), static_cast<int>(pin->size()),
                                  library().ctx, nullptr));
        if (!p8) {
            clearSslErrors();
            fail(SCARD_W_WRONG_CHV);
        }
    } else {
        require(std::strcmp(name, PEM_STRING_PKCS8INF) == 0, NTE_KEYSET_ENTRY_BAD);
        p8.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        requireSsl(p8 != nullptr, NTE_KEYSET_ENTRY_BAD);
    }
    return keyFromPkcs8(p8.get());
}

std::string encodePublicKey(EVP_PKEY* key) {
    BioPtr out = emptyBio();
    requireSsl(PEM_write_bio_PUBKEY(out.get(), key) == 1);
    return bioText(out.get());
}

PkeyPtr decodePublicKey(const std::string& pem) {
    // A GOST key is decoded by the engine's key methods, loaded with the provider.
    library();
    BioPtr in = memBio(pem);
    PkeyPtr key(
        PEM_read_bio_PUBKEY_ex(in.get(), nullptr, nullptr, nullptr, libraryContext(), nullptr));
    requireSsl(key != nullptr, NTE_KEYSET_ENTRY_BAD);
    return key;
}

namespace {

// What each provider type offers, in the order PP_ENUMALGS lists it: its hashes,
// then its signature algorithm. The RSA types have the hashes of Microsoft's
// providers of those types: PROV_RSA_FULL has no SHA-2, PROV_RSA_AES adds it.
struct OfferedAlgorithm {
    DWORD providerType;
    ProviderAlgorithm algorithm;
    int digestNid;  // 0 for the signature algorithm
    bool gost;
};
const OfferedAlgorithm kOffered[] = {
    {PROV_RSA_FULL, {CALG_SHA1, 160, "SHA-1"}, NID_sha1, false},
    {PROV_RSA_FULL, {CALG_MD5, 128, "MD5"}, NID_md5, false},
    {PROV_RSA_FULL, {CALG_RSA_SIGN, 2048, "RSA_SIGN"}, 0, false},
    {PROV_RSA_AES, {CALG_SHA1, 160, "SHA-1"}, NID_sha1, false},
    {PROV_RSA_AES, {CALG_MD5, 128, "MD5"}, NID_md5, false},
    {PROV_RSA_AES, {CALG_SHA_256, 256, "SHA-256"}, NID_sha256, false},
    {PROV_RSA_AES, {CALG_SHA_384, 384, "SHA-384"}, NID_sha384, false},
    {PROV_RSA_AES, {CALG_SHA_512, 512, "SHA-512"}, NID_sha512, false},
    {PROV_RSA_AES, {CALG_RSA_SIGN, 2048, "RSA_SIGN"}, 0, false},
    {PROV_GOST_2001_DH, {CALG_GR3411, 256, "GR3411"}, NID_id_GostR3411_94, true},
    {PROV_GOST_2001_DH, {CALG_GR3410EL, 512, "GR3410EL"}, 0, true},
    {PROV_GOST_2012_256,
     {CALG_GR3411_2012_256, 256, "GR3411_2012_256"},
     NID_id_GostR3411_2012_256,
     true},
    {PROV_GOST_2012_256, {CALG_GR3410_12_256, 512, "GR3410_12_256"}, 0, true},
    {PROV_GOST_2012_512,
     {CALG_GR3411_2012_256, 256, "GR3411_2012_256"},
     NID_id_GostR3411_2012_256,
     true},
    {PROV_GOST_2012_512,
     {CALG_GR3411_2012_512, 512, "GR3411_2012_512"},
     NID_id_GostR3411_2012_512,
     true},
    {PROV_GOST_2012_512, {CALG_GR3410_12_512, 1024, "GR3410_12_512"}, 0, true},
};

}  // namespace

std::vector<ProviderAlgorithm> providerAlgorithms(DWORD providerType) {
    std::vector<ProviderAlgorithm> list;
    for (const OfferedAlgorithm& o : kOffered) {
        if (o.providerType == providerType) list.push_back(o.algorithm);
    }
    return list;
}

const EVP_MD* digestForAlgId(DWORD providerType, ALG_ID algId) {
    for (const OfferedAlgorithm& o : kOffered) {
        if (o.providerType != providerType || o.algorithm.algId != algId || o.digestNid == 0) {
            continue;
        }
        return o.gost ? gostDigest(o.digestNid) : shaDigest(o.digestNid);
    }
    return nullptr;
}

bool providerOffersDigest(DWORD providerType, const EVP_MD* md) {
    if (!md) return false;
    const int nid = EVP_MD_get_type(md);
    for (const OfferedAlgorithm& o : kOffered) {
        if (o.providerType == providerType && o.digestNid != 0 && o.digestNid == nid) return true;
    }
    return false;
}

const EVP_MD* digestForOid(const char* oid) {
    if (!oid) return nullptr;
    struct Entry {
        const char* oid;
        int nid;
        bool gost;
    };
    // Digest OIDs, and signature algorithm OIDs mapped to their digest.
    static const Entry table[] = {
        {"1.2.643.2.2.9", NID_id_GostR3411_94, true},
        {"1.2.643.2.2.3", NID_id_GostR3411_94, true},
        {"1.2.643.7.1.1.2.2", NID_id_GostR3411_2012_256, true},
        {"1.2.643.7.1.1.3.2", NID_id_GostR3411_2012_256, true},
        {"1.2.643.7.1.1.2.3", NID_id_GostR3411_2012_512, true},
        {"1.2.643.7.1.1.3.3", NID_id_GostR3411_2012_512, true},
        {"1.3.14.3.2.26", NID_sha1, false},
        {"1.2.840.113549.1.1.5", NID_sha1, false},
        {"2.16.840.1.101.3.4.2.1", NID_sha256, false},
        {"1.2.840.113549.1.1.11", NID_sha256, false},
        {"2.16.840.1.101.3.4.2.2", NID_sha384, false},
        {"1.2.840.113549.1.1.12", NID_sha384, false},
        {"2.16.840.1.101.3.4.2.3", NID_sha512, false},
        {"1.2.840.113549.1.1.13", NID_sha512, false},
    };
    for (const Entry& e : table) {
        if (std::strcmp(e.oid, oid) != 0) continue;
        if (e.gost) return gostDigest(e.nid);
        return shaDigest(e.nid);
    }
    return nullptr;
}

const EVP_MD* defaultDigestForKey(EVP_PKEY* key) {
    switch (keyNid(key)) {
        case NID_id_GostR3410_2001:
            return gostDigest(NID_id_GostR3411_94);
        case NID_id_GostR3410_2012_256:
            return gostDigest(NID_id_GostR3411_2012_256);
        case NID_id_GostR3410_2012_512:
            return gostDigest(NID_id_GostR3411_2012_512);
        default:
            return shaDigest(NID_sha256);
    }
}

bool keyAcceptsDigest(EVP_PKEY* key, const EVP_MD* md) {
    if (!md) return false;
    int mdNid = EVP_MD_get_type(md);
    switch (keyNid(key)) {
        case NID_id_GostR3410_2001:
            return mdNid == NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_256:
            return mdNid == NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return mdNid == NID_id_GostR3411_2012_512;
        case EVP_PKEY_RSA:
            return mdNid == NID_md5 || mdNid == NID_sha1 || mdNid == NID_sha256 ||
                   mdNid == NID_sha384 || mdNid == NID_sha512;
        default:
            return false;
    }
}

DWORD signatureSize(EVP_PKEY* key) {
    switch (keyNid(key)) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
            return 64;
        case NID_id_GostR3410_2012_512:
            return 128;
        default:
            return static_cast<DWORD>(EVP_PKEY_get_size(key));
    }
}

Bytes signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest) {
    // The GOST engine aborts the process on a digest of the wrong length.
    require(keyAcceptsDigest(key, md), NTE_BAD_HASH);
    require(digest.size() == static_cast<std::size_t>(EVP_MD_get_size(md)), NTE_BAD_HASH);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), key, nullptr));
    requireSsl(ctx != nullptr, NTE_NO_MEMORY);
    requireSsl(EVP_PKEY_sign_init(ctx.get()) == 1);
    if (!isGostKey(key)) {
        requireSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0);
        requireSsl(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0);
    }
    size_t length = 0;
    requireSsl(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1);
    Bytes signature(length);
    requireSsl(EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) ==
               1);
    signature.resize(length);
    return signature;
}

Bytes selfSignedCertificate(EVP_PKEY* key, const std::string& subject, int days, DWORD keySpec) {
    X509Ptr cert(X509_new_ex(libraryContext(), nullptr));
    requireSsl(cert != nullptr, NTE_NO_MEMORY);
    requireSsl(X509_set_version(cert.get(), 2) == 1);
    unsigned char serial[16];
    randomBytes(serial, sizeof serial);
    serial[0] &= 0x7F;  // positive
    serial[0] |= 0x01;  // and of full length
    BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    requireSsl(bn != nullptr);
    requireSsl(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr);
    NamePtr name = parseSubject(subject);
    requireSsl(X509_set_subject_name(cert.get(), name.get()) == 1);
    requireSsl(X509_set_issuer_name(cert.get(), name.get()) == 1);
    requireSsl(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr);
    requireSsl(X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) != nullptr);
    requireSsl(X509_set_pubkey(cert.get(), key) == 1);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    const char* usage = keySpec == AT_SIGNATURE ? "critical,digitalSignature,nonRepudiation"
                        : isGostKey(key)        ? "critical,digitalSignature,keyAgreement"
                                                : "critical,digitalSignature,keyEncipherment";
    addExtension(cert.get(), NID_key_usage, usage);
    requireSsl(X509_sign(cert.get(), key, defaultDigestForKey(key)) > 0);
    return encodeCertificate(cert.get());
}

std::string certificateRequest(EVP_PKEY* key, const std::string& subject) {
    ReqPtr req(X509_REQ_new_ex(libraryContext(), nullptr));
    requireSsl(req != nullptr, NTE_NO_MEMORY);
    requireSsl(X509_REQ_set_version(req.get(), 0) == 1);
    NamePtr name = parseSubject(subject);
    requireSsl(X509_REQ_set_subject_name(req.get(), name.get()) == 1);
    requireSsl(X509_REQ_set_pubkey(req.get(), key) == 1);
    requireSsl(X509_REQ_sign(req.get(), key, defaultDigestForKey(key)) > 0);
    BioPtr out = emptyBio();
    requireSsl(PEM_write_bio_X509_REQ(out.get(), req.get()) == 1);
    return bioText(out.get());
}

X509Ptr decodeCertificate(const unsigned char* der, std::size_t length) {
    require(der != nullptr && length > 0, CRYPT_E_ASN1_EOD);
    if (der[0] != 0x30) fail(CRYPT_E_ASN1_BADTAG);
    const unsigned char* p = der;
    // Made in the library's context first, so its key and signature algorithms
    // are looked up there. d2i frees it on failure.
    X509* raw = X509_new_ex(libraryContext(), nullptr);
    requireSsl(raw != nullptr, NTE_NO_MEMORY);
    X509Ptr cert(d2i_X509(&raw, &p, static_cast<long>(length)));
    if (!cert) {
        clearSslErrors();
        fail(CRYPT_E_ASN1_ERROR);
    }
    // Trailing bytes after the certificate mean the blob is not one certificate.
    if (p != der + length) fail(CRYPT_E_ASN1_CORRUPT);
    return cert;
}

Bytes encodeCertificate(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    requireSsl(length > 0);
    Bytes der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    requireSsl(i2d_X509(cert, &p) == length);
    return der;
}

bool certificateMatchesKey(X509* cert, EVP_PKEY* key) {
    EVP_PKEY* certKey = X509_get0_pubkey(cert);
    if (!certKey) {
        clearSslErrors();
        return false;
    }
    int same = EVP_PKEY_eq(certKey, key);
    clearSslErrors();
    return same == 1;
}

}  // namespace softcsp
