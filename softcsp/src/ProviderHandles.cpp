#include "softcsp/src/ProviderHandles.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "softcsp/src/FileTime.h"

namespace softcsp {

std::uint64_t HandleTable::add(HandleObject object) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t handle = next_++;
    objects_.emplace(handle, std::move(object));
    return handle;
}

CertificateObject& HandleTable::addCertificate(std::unique_ptr<CertificateObject> cert) {
    std::lock_guard<std::mutex> lock(certMutex_);
    {
        std::lock_guard<std::mutex> idLock(mutex_);
        cert->id = next_++;
    }
    CertificateObject& ref = *cert;
    certificates_.emplace(&ref.context, std::move(cert));
    return ref;
}

CertificateObject& HandleTable::certificate(PCCERT_CONTEXT context) {
    auto it = certificates_.find(context);
    if (it == certificates_.end()) fail(ERROR_INVALID_HANDLE);
    return *it->second;
}

void HandleTable::releaseCertificate(PCCERT_CONTEXT context, HCRYPTPROV* releaseProvider) {
    *releaseProvider = 0;
    std::unique_ptr<CertificateObject> gone;
    std::lock_guard<std::mutex> lock(certMutex_);
    auto it = certificates_.find(context);
    if (it == certificates_.end()) fail(ERROR_INVALID_HANDLE);
    if (--it->second->references > 0) return;
    if (it->second->hasKeyContext && it->second->releaseProvider) {
        *releaseProvider = it->second->keyProvider;
    }
    gone = std::move(it->second);
    certificates_.erase(it);
}

HandleTable& handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

void copyOut(const void* data, std::size_t size, BYTE* buffer, DWORD* length) {
    require(length != nullptr, ERROR_INVALID_PARAMETER);
    require(size <= 0xFFFFFFFFu, NTE_BAD_LEN);
    DWORD needed = static_cast<DWORD>(size);
    if (!buffer) {
        *length = needed;
        return;
    }
    if (*length < needed) {
        *length = needed;
        fail(ERROR_MORE_DATA);
    }
    if (needed) std::memcpy(buffer, data, needed);
    *length = needed;
}

const KeySlot& ProviderContext::slot(DWORD keySpec) {
    require(keySpec == AT_SIGNATURE || keySpec == AT_KEYEXCHANGE, NTE_BAD_KEY);
    require(container.has_value(), NTE_NO_KEY);
    const KeySlot& s = container->slot(keySpec);
    require(s.present, NTE_NO_KEY);
    return s;
}

PkeyPtr ProviderContext::privateKey(DWORD keySpec) {
    std::lock_guard<std::mutex> lock(mutex);
    const KeySlot& s = slot(keySpec);
    // A token's key never leaves it: its users sign through the token.
    require(!token, NTE_BAD_KEY);
    PkeyPtr& cached = privateKeys[keySpec == AT_SIGNATURE ? 1 : 0];
    if (cached) return shareKey(cached.get());
    if (isEncryptedKeyPem(s.privatePem)) {
        // No PIN accepted yet, or the other key's PIN does not open this one.
        const std::string* accepted = pin.get();
        require(accepted != nullptr, SCARD_W_CARD_NOT_AUTHENTICATED);
        try {
            cached = decodePrivateKey(s.privatePem, accepted);
        } catch (const CspError& e) {
            if (e.code == SCARD_W_WRONG_CHV) fail(SCARD_W_CARD_NOT_AUTHENTICATED);
            throw;
        }
    } else {
        cached = decodePrivateKey(s.privatePem, nullptr);
    }
    return shareKey(cached.get());
}

PkeyPtr ProviderContext::publicKey(DWORD keySpec) {
    std::lock_guard<std::mutex> lock(mutex);
    return decodePublicKey(slot(keySpec).publicPem);
}

const Bytes& HashObject::value() {
    if (!finished) {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
        unsigned int length = 0;
        requireSsl(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1);
        out.resize(length);
        digest = std::move(out);
        finished = true;
    }
    return digest;
}

namespace {

FILETIME toFileTime(const ASN1_TIME* time) {
    FILETIME ft{0, 0};
    struct tm tm {};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) {
        clearSslErrors();
        return ft;
    }
    return fileTimeFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                             static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min, tm.tm_sec,
                             0);
}

BYTE* keep(std::deque<Bytes>& blobs, Bytes bytes) {
    blobs.push_back(std::move(bytes));
    return blobs.back().empty() ? nullptr : blobs.back().data();
}

LPSTR keepText(std::deque<std::string>& texts, std::string text) {
    texts.push_back(std::move(text));
    return &texts.back()[0];
}

std::string oidText(const ASN1_OBJECT* object) {
    char buffer[128];
    int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length <= 0 || length >= static_cast<int>(sizeof buffer)) return std::string();
    return std::string(buffer, static_cast<std::size_t>(length));
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes der(const T* value) {
    int length = Encode(value, nullptr);
    if (length <= 0) return Bytes();
    Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    Encode(value, &p);
    return out;
}

void describeAlgorithm(const X509_ALGOR* algorithm, CRYPT_ALGORITHM_IDENTIFIER& out,
                       std::deque<std::string>& texts, std::deque<Bytes>& blobs) {
    const ASN1_OBJECT* object = nullptr;
    int paramType = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(&object, &paramType, &param, algorithm);
    out.pszObjId = keepText(texts, oidText(object));
    out.Parameters.cbData = 0;
    out.Parameters.pbData = nullptr;
    if (paramType != V_ASN1_UNDEF) {
        SslPtr<ASN1_TYPE, ASN1_TYPE_free> type(ASN1_TYPE_new());
        requireSsl(type != nullptr, NTE_NO_MEMORY);
        requireSsl(ASN1_TYPE_set1(type.get(), paramType, param) == 1);
        Bytes params = der<ASN1_TYPE, i2d_ASN1_TYPE>(type.get());
        out.Parameters.cbData = static_cast<DWORD>(params.size());
        out.Parameters.pbData = keep(blobs, std::move(params));
    }
}

void setBlob(CRYPT_DATA_BLOB& blob, std::deque<Bytes>& blobs, Bytes bytes) {
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = keep(blobs, std::move(bytes));
}

}  // namespace

void describePublicKey(X509_PUBKEY* key, CERT_PUBLIC_KEY_INFO& info, std::deque<std::string>& texts,
                       std::deque<Bytes>& blobs) {
    X509_ALGOR* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    requireSsl(X509_PUBKEY_get0_param(nullptr, &bits, &length, &algorithm, key) == 1);
    describeAlgorithm(algorithm, info.Algorithm, texts, blobs);
    info.PublicKey.cbData = static_cast<DWORD>(length);
    info.PublicKey.pbData = keep(blobs, Bytes(bits, bits + length));
    info.PublicKey.cUnusedBits = 0;
}

std::unique_ptr<CertificateObject> makeCertificateObject(const unsigned char* derBytes,
                                                         std::size_t length) {
    X509Ptr cert = decodeCertificate(derBytes, length);
    auto object = std::make_unique<CertificateObject>();
    object->der.assign(derBytes, derBytes + length);
    CERT_INFO& info = object->info;
    info.dwVersion = static_cast<DWORD>(X509_get_version(cert.get()));

    // The API gives the serial number little-endian.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    Bytes serialBytes = der<ASN1_INTEGER, i2d_ASN1_INTEGER>(serial);
    Bytes content;
    if (serialBytes.size() >= 2) {
        // Skip tag and length octets: take the content of the INTEGER as encoded.
        std::size_t offset = 2;
        if (serialBytes[1] & 0x80) offset += serialBytes[1] & 0x7F;
        content.assign(serialBytes.begin() + static_cast<long>(offset), serialBytes.end());
    }
    std::reverse(content.begin(), content.end());
    setBlob(info.SerialNumber, object->blobs, std::move(content));

    describeAlgorithm(X509_get0_tbs_sigalg(cert.get()), info.SignatureAlgorithm, object->texts,
                      object->blobs);
    setBlob(info.Issuer, object->blobs,
            der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert.get())));
    setBlob(info.Subject, object->blobs,
            der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get())));
    info.NotBefore = toFileTime(X509_get0_notBefore(cert.get()));
    info.NotAfter = toFileTime(X509_get0_notAfter(cert.get()));
    describePublicKey(X509_get_X509_PUBKEY(cert.get()), info.SubjectPublicKeyInfo, object->texts,
                      object->blobs);

    int count = X509_get_ext_count(cert.get());
    object->extensions.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        CERT_EXTENSION& out = object->extensions[static_cast<std::size_t>(i)];
        out.pszObjId = keepText(object->texts, oidText(X509_EXTENSION_get_object(ext)));
        out.fCritical = X509_EXTENSION_get_critical(ext) ? TRUE : FALSE;
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        setBlob(out.Value, object->blobs,
                Bytes(ASN1_STRING_get0_data(value),
                      ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)));
    }
    info.cExtension = static_cast<DWORD>(object->extensions.size());
    info.rgExtension = object->extensions.empty() ? nullptr : object->extensions.data();

    CERT_CONTEXT& context = object->context;
    context.dwCertEncodingType = X509_ASN_ENCODING;
    context.pbCertEncoded = object->der.data();
    context.cbCertEncoded = static_cast<DWORD>(object->der.size());
    context.pCertInfo = &object->info;
    context.hCertStore = nullptr;
    return object;
}

}  // namespace softcsp
