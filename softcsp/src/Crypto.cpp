// The ENGINE API is deprecated in OpenSSL 3 but is how the GOST engine is reached.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "softcsp/src/Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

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

ENGINE* gostEngine = nullptr;
DWORD engineError = 0;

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
    ensureGostEngine();
    const EVP_MD* md = ENGINE_get_digest(gostEngine, nid);
    requireSsl(md != nullptr, NTE_PROVIDER_DLL_FAIL);
    return md;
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
            ERR_clear_error();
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

void loadEngineQuietly() {
    try {
        ensureGostEngine();
    } catch (const CspError&) {
        // RSA keys and certificates work without the engine.
    }
}

void ensureGostEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library loads the engine itself: the system's OpenSSL configuration
        // stays as it is and OPENSSL_CONF plays no part.
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) {
            ERR_clear_error();
            engineError = NTE_PROVIDER_DLL_FAIL;
            return;
        }
        if (ENGINE_init(e) != 1) {
            ERR_clear_error();
            ENGINE_free(e);
            engineError = NTE_PROVIDER_DLL_FAIL;
            return;
        }
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_free(e);  // the functional reference from ENGINE_init keeps it loaded
        gostEngine = e;
    });
    if (!gostEngine) {
        setDiagnostic("the GOST engine cannot be loaded");
        fail(engineError ? engineError : NTE_PROVIDER_DLL_FAIL);
    }
}

bool isSupportedProviderType(DWORD type) {
    return type == PROV_RSA_FULL || type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256 ||
           type == PROV_GOST_2012_512;
}

PkeyPtr generateKey(DWORD providerType) {
    EVP_PKEY* raw = nullptr;
    if (providerType == PROV_RSA_FULL) {
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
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
    ensureGostEngine();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    requireSsl(ctx != nullptr, NTE_PROVIDER_DLL_FAIL);
    requireSsl(EVP_PKEY_keygen_init(ctx.get()) == 1);
    requireSsl(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") > 0);
    requireSsl(EVP_PKEY_keygen(ctx.get(), &raw) == 1);
    return PkeyPtr(raw);
}

std::string encodePrivateKey(EVP_PKEY* key, const std::string* pin) {
    P8Ptr p8(EVP_PKEY2PKCS8(key));
    requireSsl(p8 != nullptr);
    BioPtr out = emptyBio();
    if (pin) {
        SigPtr encrypted(PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), pin->data(),
                                          static_cast<int>(pin->size()), nullptr, 0,
                                          kPbkdf2Iterations, p8.get(), nullptr, nullptr));
        requireSsl(encrypted != nullptr);
        requireSsl(PEM_write_bio_PKCS8(out.get(), encrypted.get()) == 1);
    } else {
        requireSsl(PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), p8.get()) == 1);
    }
    return bioText(out.get());
}

bool isEncryptedKeyPem(const std::string& pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
}

PkeyPtr decodePrivateKey(const std::string& pem, const std::string* pin) {
    loadEngineQuietly();
    BioPtr in = memBio(pem);
    P8Ptr p8;
    if (isEncryptedKeyPem(pem)) {
        require(pin != nullptr, SCARD_W_CARD_NOT_AUTHENTICATED);
        SigPtr encrypted(PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr));
        requireSsl(encrypted != nullptr, NTE_KEYSET_ENTRY_BAD);
        p8.reset(PKCS8_decrypt(encrypted.get(), pin->data(), static_cast<int>(pin->size())));
        if (!p8) {
            ERR_clear_error();
            fail(SCARD_W_WRONG_CHV);
        }
    } else {
        p8.reset(PEM_read_bio_PKCS8_PRIV_KEY_INFO(in.get(), nullptr, nullptr, nullptr));
        requireSsl(p8 != nullptr, NTE_KEYSET_ENTRY_BAD);
    }
    PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
    requireSsl(key != nullptr, NTE_KEYSET_ENTRY_BAD);
    return key;
}

std::string encodePublicKey(EVP_PKEY* key) {
    BioPtr out = emptyBio();
    requireSsl(PEM_write_bio_PUBKEY(out.get(), key) == 1);
    return bioText(out.get());
}

PkeyPtr decodePublicKey(const std::string& pem) {
    loadEngineQuietly();
    BioPtr in = memBio(pem);
    PkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
    requireSsl(key != nullptr, NTE_KEYSET_ENTRY_BAD);
    return key;
}

const EVP_MD* digestForAlgId(DWORD providerType, ALG_ID algId) {
    switch (providerType) {
        case PROV_RSA_FULL:
            if (algId == CALG_SHA1) return EVP_sha1();
            if (algId == CALG_SHA_256) return EVP_sha256();
            return nullptr;
        case PROV_GOST_2001_DH:
            return algId == CALG_GR3411 ? gostDigest(NID_id_GostR3411_94) : nullptr;
        case PROV_GOST_2012_256:
            return algId == CALG_GR3411_2012_256 ? gostDigest(NID_id_GostR3411_2012_256) : nullptr;
        case PROV_GOST_2012_512:
            if (algId == CALG_GR3411_2012_256) return gostDigest(NID_id_GostR3411_2012_256);
            if (algId == CALG_GR3411_2012_512) return gostDigest(NID_id_GostR3411_2012_512);
            return nullptr;
        default:
            return nullptr;
    }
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
        return EVP_get_digestbynid(e.nid);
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
            return EVP_sha256();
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
            return mdNid == NID_sha1 || mdNid == NID_sha256 || mdNid == NID_sha384 ||
                   mdNid == NID_sha512;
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
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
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
    X509Ptr cert(X509_new());
    requireSsl(cert != nullptr, NTE_NO_MEMORY);
    requireSsl(X509_set_version(cert.get(), 2) == 1);
    unsigned char serial[16];
    requireSsl(RAND_bytes(serial, sizeof serial) == 1);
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
    ReqPtr req(X509_REQ_new());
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
    loadEngineQuietly();
    require(der != nullptr && length > 0, CRYPT_E_ASN1_EOD);
    if (der[0] != 0x30) fail(CRYPT_E_ASN1_BADTAG);
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert) {
        ERR_clear_error();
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
        ERR_clear_error();
        return false;
    }
    int same = EVP_PKEY_eq(certKey, key);
    ERR_clear_error();
    return same == 1;
}

}  // namespace softcsp
