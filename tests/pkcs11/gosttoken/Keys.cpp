// Debian's gostprov provider offers the GOST digests and ciphers but no key
// management or signature, so GOST keys are reached through the GOST engine,
// the only place OpenSSL 3 has them here. The engine is registered for its key
// types only, never made the default for anything.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tests/pkcs11/gosttoken/Keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace gosttoken {

void PkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// RSA keys live in a library context of their own, so the module neither sees
// nor changes what the process that loads it has set up in the default one.
OSSL_LIB_CTX* libctx = nullptr;
OSSL_PROVIDER* defaultProvider = nullptr;
ENGINE* gostEngine = nullptr;

std::string openSslError(const std::string& what) {
    std::string text = what;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += std::string(": ") + buf;
    }
    return text;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KeyError("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T, typename Encode>
Bytes der(const T* object, Encode encode) {
    unsigned char* out = nullptr;
    const int len = encode(object, &out);
    if (len <= 0) throw KeyError(openSslError("DER encoding"));
    Bytes bytes(out, out + len);
    OPENSSL_free(out);
    return bytes;
}

Bytes oidDer(const ASN1_OBJECT* oid) {
    return der(oid,
               [](const ASN1_OBJECT* o, unsigned char** out) { return i2d_ASN1_OBJECT(o, out); });
}

Bytes oidDer(int nid) {
    const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    if (!oid) throw KeyError("no OID for a digest");
    return oidDer(oid);
}

// Reads one DER TLV at p (bounded by end) and returns a pointer past its header;
// sets len to the content length.
const unsigned char* tlv(const unsigned char* p, const unsigned char* end, unsigned char tag,
                         std::size_t& len) {
    if (end - p < 2 || p[0] != tag) throw KeyError("unexpected DER");
    std::size_t header = 2;
    len = p[1];
    if (len & 0x80) {
        const std::size_t n = len & 0x7f;
        if (n == 0 || n > 2 || static_cast<std::size_t>(end - p) < 2 + n)
            throw KeyError("unexpected DER");
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        header += n;
    }
    if (static_cast<std::size_t>(end - p) - header < len) throw KeyError("unexpected DER");
    return p + header;
}

// The GOST key parameters: SEQUENCE { curve OID, hash OID OPTIONAL }; a
// 512-bit key usually names no hash, which then is the one of its size.
void gostParams(const ASN1_STRING* params, int defaultDigest, KeyMaterial& key) {
    const unsigned char* p = ASN1_STRING_get0_data(params);
    const unsigned char* end = p + ASN1_STRING_length(params);
    std::size_t len = 0;
    p = tlv(p, end, 0x30, len);
    end = p + len;
    const unsigned char* oid = p;
    p = tlv(p, end, 0x06, len) + len;
    key.gostParams.assign(oid, p);
    if (p < end) {
        oid = p;
        p = tlv(p, end, 0x06, len) + len;
        key.digestParams.assign(oid, p);
    } else {
        key.digestParams = oidDer(defaultDigest);
    }
}

Bytes bnParam(const EVP_PKEY* pkey, const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) throw KeyError(openSslError("RSA key"));
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

}  // namespace

void startCrypto() {
    if (!libctx) {
        libctx = OSSL_LIB_CTX_new();
        if (!libctx) throw KeyError(openSslError("OSSL_LIB_CTX_new"));
        defaultProvider = OSSL_PROVIDER_load(libctx, "default");
        if (!defaultProvider) {
            std::string error = openSslError("the default provider");
            stopCrypto();
            throw KeyError(error);
        }
    }
    if (!gostEngine) {
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) throw KeyError(openSslError("the GOST engine"));
        if (ENGINE_init(e) != 1) {
            ENGINE_free(e);
            throw KeyError(openSslError("the GOST engine"));
        }
        ENGINE_free(e);  // the functional reference from ENGINE_init keeps it
        // So that a PKCS#8 GOST key decodes and signs, and nothing else changes.
        ENGINE_register_pkey_asn1_meths(e);
        ENGINE_register_pkey_meths(e);
        gostEngine = e;
    }
}

void stopCrypto() {
    if (gostEngine) {
        ENGINE_finish(gostEngine);
        gostEngine = nullptr;
    }
    if (defaultProvider) {
        OSSL_PROVIDER_unload(defaultProvider);
        defaultProvider = nullptr;
    }
    OSSL_LIB_CTX_free(libctx);
    libctx = nullptr;
}

KeyMaterial loadKey(const KeyEntry& entry) {
    KeyMaterial key;
    const Bytes pem = readFile(entry.keyPath);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw KeyError(openSslError("BIO_new_mem_buf"));
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
        PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
    if (!p8) throw KeyError(openSslError(entry.keyPath + ": not an unencrypted PKCS#8 key"));

    const ASN1_OBJECT* algorithm = nullptr;
    const X509_ALGOR* algor = nullptr;
    PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &algor, p8.get());
    int defaultDigest = NID_undef;
    switch (OBJ_obj2nid(algorithm)) {
        case NID_rsaEncryption:
            key.kind = KeyKind::Rsa;
            break;
        // A GOST R 34.10-2001 key is a 256-bit key for PKCS#11: same type, same mechanism.
        case NID_id_GostR3410_2001:
            key.kind = KeyKind::Gost256;
            defaultDigest = NID_id_GostR3411_94_CryptoProParamSet;
            break;
        case NID_id_GostR3410_2012_256:
            key.kind = KeyKind::Gost256;
            defaultDigest = NID_id_GostR3411_2012_256;
            break;
        case NID_id_GostR3410_2012_512:
            key.kind = KeyKind::Gost512;
            defaultDigest = NID_id_GostR3411_2012_512;
            break;
        default:
            throw KeyError(entry.keyPath + ": neither RSA nor GOST R 34.10");
    }
    if (key.kind != KeyKind::Rsa) {
        int type = 0;
        const void* params = nullptr;
        X509_ALGOR_get0(nullptr, &type, &params, algor);
        if (type != V_ASN1_SEQUENCE) throw KeyError(entry.keyPath + ": no GOST key parameters");
        gostParams(static_cast<const ASN1_STRING*>(params), defaultDigest, key);
    }
    key.key.reset(
        EVP_PKCS82PKEY_ex(p8.get(), key.kind == KeyKind::Rsa ? libctx : nullptr, nullptr));
    if (!key.key) throw KeyError(openSslError(entry.keyPath));

    key.certificate = readFile(entry.certPath);
    const unsigned char* p = key.certificate.data();
    // Decoded in the key's context, so that the two keys compare like with like.
    std::unique_ptr<X509, X509Free> cert(
        X509_new_ex(key.kind == KeyKind::Rsa ? libctx : nullptr, nullptr));
    X509* into = cert.get();
    if (!cert || !d2i_X509(&into, &p, static_cast<long>(key.certificate.size())) ||
        p != key.certificate.data() + key.certificate.size())
        throw KeyError(openSslError(entry.certPath + ": not one DER certificate"));
    EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
    if (!certKey || EVP_PKEY_eq(certKey, key.key.get()) != 1)
        throw KeyError(entry.certPath + ": not the certificate of " + entry.keyPath);

    key.subject = der(X509_get_subject_name(cert.get()), i2d_X509_NAME);
    key.issuer = der(X509_get_issuer_name(cert.get()), i2d_X509_NAME);
    key.serialNumber = der(X509_get0_serialNumber(cert.get()), i2d_ASN1_INTEGER);
    key.bits = static_cast<unsigned long>(EVP_PKEY_get_bits(key.key.get()));
    if (key.kind == KeyKind::Rsa) {
        key.modulus = bnParam(key.key.get(), OSSL_PKEY_PARAM_RSA_N);
        key.exponent = bnParam(key.key.get(), OSSL_PKEY_PARAM_RSA_E);
    } else {
        // The certificate's key bits are a DER OCTET STRING holding the point.
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
        const unsigned char* q = ASN1_STRING_get0_data(bits);
        std::size_t len = 0;
        const unsigned char* point = tlv(q, q + ASN1_STRING_length(bits), 0x04, len);
        key.publicValue.assign(point, point + len);
        const std::size_t expected = key.kind == KeyKind::Gost256 ? 64 : 128;
        if (len != expected) throw KeyError(entry.certPath + ": a GOST point of the wrong size");
    }
    return key;
}

std::size_t signatureSize(const KeyMaterial& key) {
    switch (key.kind) {
        case KeyKind::Gost256:
            return 64;
        case KeyKind::Gost512:
            return 128;
        case KeyKind::Rsa:
            break;
    }
    return static_cast<std::size_t>(EVP_PKEY_get_size(key.key.get()));
}

void checkInput(const KeyMaterial& key, std::size_t size) {
    const std::size_t max = signatureSize(key);
    if (key.kind == KeyKind::Rsa) {
        // PKCS#1 v1.5 type 1 padding takes 11 bytes of the modulus.
        if (size == 0 || size + 11 > max)
            throw DataLengthError("a DigestInfo longer than the key takes");
    } else if (size != max / 2) {
        // The mechanism signs a hash of the key's own size and nothing else.
        throw DataLengthError("a hash of the wrong size");
    }
}

Bytes sign(const KeyMaterial& key, const Bytes& input) {
    checkInput(key, input.size());
    const std::size_t size = signatureSize(key);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx;
    if (key.kind == KeyKind::Rsa) {
        ctx.reset(EVP_PKEY_CTX_new_from_pkey(libctx, key.key.get(), nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            throw KeyError(openSslError("RSA signing"));
    } else {
        ctx.reset(EVP_PKEY_CTX_new(key.key.get(), gostEngine));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1)
            throw KeyError(openSslError("GOST signing"));
    }
    Bytes signature(size);
    std::size_t len = signature.size();
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, input.data(), input.size()) != 1)
        throw KeyError(openSslError("signing"));
    // The engine writes s then r, each big-endian and zero-padded to half the
    // size: the form the PKCS#11 GOST mechanisms give back, taken as it is.
    if (len != size) throw KeyError("a signature of an unexpected size");
    return signature;
}

}  // namespace gosttoken
