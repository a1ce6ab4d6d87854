// The signing request and its two signers: the raw hash signature and the
// detached PKCS#7 signed message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/CapiHandles.h"
#include "crypto/CheckedStep.h"
#include "crypto/DataFile.h"
#include "crypto/DataSigned.h"
#include "crypto/Der.h"
#include "crypto/ProviderContext.h"
#include "crypto/SignatureTimeStamp.h"
#include "crypto/SigningCertificate.h"
#include "log/Log.h"
#include "staging/Base64.h"
#include "text/Utf.h"

namespace orvex {

using detail::orEmpty;

namespace {

// PKCS #9 signing time, the one authenticated attribute the host adds.
constexpr char signingTimeOid[] = "1.2.840.113549.1.9.5";
// Digest OID when neither the catalogue nor the certificate names one.
constexpr char defaultDigestOid[] = "1.2.840.113549.1.1.5";
// Room for a signed message with a usual certificate; a larger one asks for more.
constexpr DWORD firstMessageSize = 12288;
// The raw signer reads this many bytes at a time, a whole number of hashing chunks.
constexpr std::size_t readSize = std::size_t{64} * BUFFERSIZE;

// The digest a new signature with a GOST key uses, by the OID of the
// certificate's public key. Each GOST provider type has its own hash.
struct KeyDigest {
    const char* keyOid;
    const char* digestOid;
};
constexpr KeyDigest keyDigests[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},         // GOST R 34.10-2001: GOST R 34.11-94
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},  // GOST R 34.10-2012 256: Streebog-256
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},  // GOST R 34.10-2012 512: Streebog-512
};

// Certificate signature algorithms whose digest a GOST key of the named
// algorithm can sign with.
struct FittingSignature {
    const char* signatureOid;
    const char* keyOid;
};
constexpr FittingSignature fittingSignatures[] = {
    {"1.2.643.2.2.3", "1.2.643.2.2.19"},
    {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
    {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.1.2"},
};

// An RSA key's digest depends on its provider, not on its certificate: the
// RSA provider types differ in their hashes (PROV_RSA_FULL has SHA-1 and MD5
// but no SHA-2, PROV_RSA_AES adds SHA-256), and a digest the provider lacks
// fails the message with NTE_BAD_ALGID.
constexpr char rsaKeyOid[] = "1.2.840.113549.1.1.1";
constexpr char sha256Oid[] = "2.16.840.1.101.3.4.2.1";
// SHA-1, the hash of the catalogue's PROV_RSA_FULL row, which every RSA provider has.
constexpr char sha1Oid[] = "1.3.14.3.2.26";

// One entry of PP_ENUMALGS, laid out as PROV_ENUMALGS is documented.
struct EnumeratedAlgorithm {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
};
// More entries than any provider has: a provider that never ends its list
// must not hold the host in a loop.
constexpr int maxEnumeratedAlgorithms = 256;

bool sameOid(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The certificate's signature algorithm is its issuer's, not its key's: a
// GOST 2012-256 key certified by a 2012-512 or an RSA CA cannot sign with that
// digest. Such a key signs with its own algorithm's digest; a key of an
// algorithm not known here keeps the certificate's choice.
LPSTR digestForCertificate(const CERT_INFO& info) {
    const char* signatureOid = info.SignatureAlgorithm.pszObjId;
    const char* keyOid = info.SubjectPublicKeyInfo.Algorithm.pszObjId;
    const KeyDigest* key = nullptr;
    for (const KeyDigest& row : keyDigests) {
        if (sameOid(row.keyOid, keyOid)) key = &row;
    }
    if (key == nullptr) return info.SignatureAlgorithm.pszObjId;
    for (const FittingSignature& row : fittingSignatures) {
        if (sameOid(row.signatureOid, signatureOid) && sameOid(row.keyOid, keyOid)) {
            return info.SignatureAlgorithm.pszObjId;
        }
    }
    // The OIDs are static; the API's field is a plain LPSTR.
    return const_cast<LPSTR>(key->digestOid);
}

// The steps below write their records in the name of the operation that runs
// them (where), as the operation's own.

// Opens the file to sign. A device or a FIFO has no end to sign up to, and a
// directory no content: only a regular file has a content of a known length.
bool openDataFile(detail::DataFile& file, LPCTSTR filePath, std::wstring& description,
                  detail::Origin where) {
    switch (file.open(filePath)) {
        case detail::DataFile::Opened::ok:
            return true;
        case detail::DataFile::Opened::failed:
            return detail::refuse(description, L"Error open file data", filePath, where);
        case detail::DataFile::Opened::notRegular:
            break;
    }
    return detail::refuse(description, L"Error read file data", filePath, where);
}

// The certificate context of the signer's certificate, tied to the caller's
// context and key; null after a failure.
detail::CertificateHandle signingCertificate(HCRYPTPROV handleProvider, const BYTE* certificate,
                                             DWORD certificateLength, DWORD keySpec,
                                             std::wstring& description, detail::Origin where) {
    detail::CertificateHandle context(
        detail::CheckedStep(description, L"CertCreateCertificateContext", where).run([&] {
            return CertCreateCertificateContext(ENCODING_TYPE, certificate, certificateLength);
        }));
    if (!context) return nullptr;

    // NO_CRYPT_RELEASE: freeing the certificate context must leave the provider
    // context open.
    CERT_KEY_CONTEXT keyContext{};
    keyContext.cbSize = sizeof keyContext;
    keyContext.hCryptProv = handleProvider;
    keyContext.dwKeySpec = keySpec;
    if (!detail::CheckedStep(description, L"CertSetCertificateContextProperty", where).run([&] {
            return CertSetCertificateContextProperty(context.get(), CERT_KEY_CONTEXT_PROP_ID,
                                                     CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext);
        })) {
        return nullptr;
    }
    return context;
}

// The current UTC time, DER-encoded as a signing time; empty after a failure.
detail::Bytes encodeSigningTime(DWORD& length, std::wstring& description, detail::Origin where) {
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME signingTime{};
    SystemTimeToFileTime(&now, &signingTime);

    length = 0;
    if (!detail::CheckedStep(description, L"CryptEncodeObject(size)", where).run([&] {
            return CryptEncodeObject(ENCODING_TYPE, signingTimeOid, &signingTime, nullptr, &length);
        })) {
        return nullptr;
    }
    detail::Bytes encoded = detail::allocateBytes(length);
    if (!encoded) {
        detail::refuse(description, L"Error alloc memory for CryptEncodeObject", where);
        return nullptr;
    }
    if (!detail::CheckedStep(description, L"CryptEncodeObject", where).run([&] {
            return CryptEncodeObject(ENCODING_TYPE, signingTimeOid, &signingTime, encoded.get(),
                                     &length);
        })) {
        return nullptr;
    }
    return encoded;
}

// The whole content of the opened file as one block: the file's own pages
// where it can be mapped, else a copy read into buffer. Null after a failure.
const BYTE* fileContent(detail::DataFile& file, detail::FileMapping& mapping,
                        detail::ContentBuffer& buffer, LPCTSTR filePath, std::wstring& description,
                        detail::Origin where) {
    // The message takes the content as one block with a 32-bit length; a larger
    // file would be signed truncated.
    if (file.size() > UINT32_MAX) {
        detail::refuse(description, L"Error file data too large", filePath, where);
        return nullptr;
    }
    const BYTE* content = nullptr;
    if (mapping.map(file)) {
        content = mapping.get();
    } else {
        const std::size_t length = static_cast<std::size_t>(file.size());
        if (!buffer.allocate(length)) {
            detail::refuse(description, L"Error alloc memory for data from file", where);
            return nullptr;
        }
        if (!file.readFully(buffer.get(), length)) {
            detail::refuse(description, L"Error read file data", filePath, where);
            return nullptr;
        }
        content = buffer.get();
    }
    // The file must end at the measured length: bytes beyond it (it grew, or a
    // proc file whose size says 0) or a read error there would mean signing
    // only part of it.
    if (!file.endsAtItsSize()) {
        detail::refuse(description, L"Error read file data", filePath, where);
        return nullptr;
    }
    return content;
}

// Whether the provider lists the algorithm among those it offers (PP_ENUMALGS,
// CRYPT_FIRST then CRYPT_NEXT until ERROR_NO_MORE_ITEMS). A provider that
// cannot enumerate its algorithms offers, as far as the host knows, none.
bool providerOffers(HCRYPTPROV handleProvider, ALG_ID algorithm) {
    EnumeratedAlgorithm entry{};
    DWORD flag = CRYPT_FIRST;
    for (int listed = 0; listed < maxEnumeratedAlgorithms; ++listed, flag = CRYPT_NEXT) {
        DWORD length = sizeof entry;
        if (!CryptGetProvParam(handleProvider, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry),
                               &length, flag)) {
            if (GetLastError() != ERROR_NO_MORE_ITEMS) {
                PLOGD << L"CryptGetProvParam(PP_ENUMALGS): " << DataSigned::systemErrorMessage();
            }
            return false;
        }
        if (length >= sizeof entry.aiAlgid && entry.aiAlgid == algorithm) return true;
    }
    return false;
}

// SHA-256 where the provider offers it, else SHA-1.
LPSTR rsaDigest(HCRYPTPROV handleProvider) {
    const bool sha256 = providerOffers(handleProvider, CALG_SHA_256);
    PLOGD << L"Provider offers CALG_SHA_256: " << (sha256 ? L"yes" : L"no");
    return const_cast<LPSTR>(sha256 ? sha256Oid : sha1Oid);
}

// The catalogue's OID when it has one; for an RSA key the best hash its
// provider offers; else the certificate's signature algorithm where it fits
// the key, else the key's own digest.
LPSTR digestAlgorithm(LPSTR hashAlgOid, const CERT_CONTEXT& certificate,
                      HCRYPTPROV handleProvider) {
    if (hashAlgOid != nullptr) return hashAlgOid;
    if (certificate.pCertInfo != nullptr) {
        if (sameOid(certificate.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, rsaKeyOid)) {
            return rsaDigest(handleProvider);
        }
        if (LPSTR oid = digestForCertificate(*certificate.pCertInfo)) return oid;
    }
    return const_cast<LPSTR>(defaultDigestOid);
}

// The detached signed message over the file, with the signer's certificate and
// the signing time; with cades also the signing-certificate-v2 attribute. The
// digest the message uses goes to *digestUsed when the caller asks (a CAdES-T
// stamps the signature with the same hash).
bool signDetachedMessage(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                         const std::wstring& storageType, bool cades, BYTE** signature,
                         DWORD* signatureLength, const detail::MessageDigest** digestUsed,
                         std::wstring& description) {
    // Acquired in this order and released in the reverse one on every way out:
    // message, content, file, encoded time, certificate context, certificate bytes.
    BYTE* certificateBytes = nullptr;
    DWORD certificateLength = 0;
    DWORD keySpec = 0;
    const bool fromStore = storageType == L"STORAGE";
    if (!(fromStore ? DataSigned::getCetificateFromStorage
                    : DataSigned::getCetificateFromContainer)(
            handleProvider, &certificateBytes, &certificateLength, &keySpec, description)) {
        return false;
    }
    const detail::Bytes certificate(certificateBytes);
    const detail::CertificateHandle context = signingCertificate(
        handleProvider, certificate.get(), certificateLength, keySpec, description, STEP_ORIGIN());
    if (!context) return false;

    DWORD timeLength = 0;
    const detail::Bytes encodedTime = encodeSigningTime(timeLength, description, STEP_ORIGIN());
    if (!encodedTime) return false;

    detail::DataFile file;
    if (!openDataFile(file, filePath, description, STEP_ORIGIN())) return false;
    detail::FileMapping mapping;
    detail::ContentBuffer buffer;
    const BYTE* content = fileContent(file, mapping, buffer, filePath, description, STEP_ORIGIN());
    if (content == nullptr) return false;
    DWORD contentLength = static_cast<DWORD>(file.size());

    CRYPT_ATTR_BLOB timeValue{timeLength, encodedTime.get()};
    CRYPT_ATTRIBUTE attributes[2] = {
        {const_cast<LPSTR>(signingTimeOid), 1, &timeValue},
        {const_cast<LPSTR>(detail::signingCertificateV2Oid), 0, nullptr}};
    PCCERT_CONTEXT messageCertificates[] = {context.get()};
    CRYPT_SIGN_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.dwMsgEncodingType = ENCODING_TYPE;
    parameters.pSigningCert = context.get();
    parameters.HashAlgorithm.pszObjId = digestAlgorithm(hashAlgOid, *context, handleProvider);
    PLOGD << L"Digest algorithm to pkcs#7: " << parameters.HashAlgorithm.pszObjId;
    parameters.pvHashAuxInfo = nullptr;
    parameters.cMsgCert = 1;
    parameters.rgpMsgCert = messageCertificates;
    parameters.cAuthAttr = 1;
    parameters.rgAuthAttr = attributes;

    // The certificate is hashed with the message's own digest, so a verifier
    // needs no other algorithm than the one the signature already names.
    der::Bytes certificateId;
    CRYPT_ATTR_BLOB certificateIdValue{};
    const detail::MessageDigest* digest = nullptr;
    if (cades || digestUsed != nullptr) {
        digest = detail::messageDigest(parameters.HashAlgorithm.pszObjId);
        if (digest == nullptr) {
            return REFUSE(description, L"Error digest algorithm not supported for CAdES");
        }
    }
    if (cades) {
        if (!detail::signingCertificateV2(handleProvider, *context, *digest, certificateId,
                                          description, STEP_ORIGIN())) {
            return false;
        }
        certificateIdValue = {static_cast<DWORD>(certificateId.size()), certificateId.data()};
        attributes[1].cValue = 1;
        attributes[1].rgValue = &certificateIdValue;
        parameters.cAuthAttr = 2;
    }

    // One call into a buffer of the size a message with a usual certificate takes;
    // a larger one (a certificate of many kilobytes) is told by ERROR_MORE_DATA with
    // the size it needs and signed again into that. A size query without a buffer
    // would make the provider hash the whole file twice for every message.
    const BYTE* blocks[] = {content};
    DWORD messageLength = firstMessageSize;
    detail::Bytes message = detail::allocateBytes(messageLength);
    if (!message) return REFUSE(description, L"Error alloc memory for data from file");
    const auto signing = CHECKED_STEP(description, L"CryptSignMessage");
    bool signedMessage = CryptSignMessage(&parameters, TRUE, 1, blocks, &contentLength,
                                          message.get(), &messageLength) != FALSE;
    if (!signedMessage && GetLastError() == ERROR_MORE_DATA) {
        message = detail::allocateBytes(messageLength);
        if (!message) return REFUSE(description, L"Error alloc memory for data from file");
        signedMessage = CryptSignMessage(&parameters, TRUE, 1, blocks, &contentLength,
                                         message.get(), &messageLength) != FALSE;
    }
    if (!signedMessage) {
        // This one error record has always been labelled so; log readers match it.
        return signing.failed(L"Start CryptSignMessage");
    }
    signing.succeeded();
    // A file cut short while it was hashed (its missing pages read as zeros), or
    // one written to meanwhile (its size or times changed), was being rewritten
    // while it was signed: the message would vouch for bytes the file never held.
    if (mapping.faulted() || !file.unchanged()) {
        return REFUSE(description, L"Error read file data", filePath);
    }

    *signature = message.release();
    *signatureLength = messageLength;
    if (digestUsed != nullptr) *digestUsed = digest;
    return true;
}

}  // namespace

SignatureForm signatureForm(const std::wstring& signatureType) {
    if (signatureType == L"PKCS#7") return SignatureForm::pkcs7;
    if (signatureType == L"CAdES-BES") return SignatureForm::cadesBes;
    if (signatureType == L"CAdES-T") return SignatureForm::cadesT;
    return SignatureForm::raw;
}

bool DataSigned::signData(HCRYPTPROV handleProvider, const std::wstring& containerName,
                          const std::wstring& providerAlias, const std::wstring& password,
                          const std::string& fileData, const std::wstring& signatureType,
                          const std::wstring& storageType, bool useHandleProvider,
                          std::wstring& description, std::wstring& signature) {
    std::wstring timeStampTime;
    return signData(handleProvider, containerName, providerAlias, password, fileData, signatureType,
                    storageType, useHandleProvider, std::string(), description, signature,
                    timeStampTime);
}

bool DataSigned::signData(HCRYPTPROV handleProvider, const std::wstring& containerName,
                          const std::wstring& providerAlias, const std::wstring& password,
                          const std::string& fileData, const std::wstring& signatureType,
                          const std::wstring& storageType, bool useHandleProvider,
                          const std::string& tsaUrl, std::wstring& description,
                          std::wstring& signature, std::wstring& timeStampTime) {
    PLOGD << L"Start signData...";
    PLOGD << L"Handle provider: " << handleProvider;
    PLOGD << L"Container name: " << orEmpty(containerName, L"is empty");
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");
    PLOGD << L"Password: " << (password.empty() ? L"is empty" : L"is exist");
    PLOGD << L"File data: " << orEmpty(toUtf16(fileData), L"is empty");
    PLOGD << L"Signature type: " << orEmpty(signatureType, L"is empty(using RAW)");
    PLOGD << L"Storage type: " << orEmpty(storageType, L"is empty(using CONTAINER)");
    PLOGD << L"Use handle provider: " << (useHandleProvider ? L"yes" : L"no");

    // Reported before any provider is touched.
    if (fileData.empty()) {
        description = L"Bad parameter fileData in action getSignature";
        PLOGE << L"signData: " << description;
        return false;
    }

    const char* hashAlgOid = checkHashAlgStr(providerAlias);
    PLOGD << L"Provider hash algIdStr: "
          << (hashAlgOid != nullptr ? toUtf16(hashAlgOid) : std::wstring(L"not found"));
    const std::string& filePath = fileData;
    const DWORD algId = checkHashAlg(providerAlias);
    PLOGD << L"Provider hash algId: " << algId;

    // Only the exact names select a message; any other text, as always, the raw form.
    const SignatureForm form = signatureForm(signatureType);
    // Nothing is signed, and no PIN spent, for a time stamp that cannot be had.
    if (form == SignatureForm::cadesT && tsaUrl.empty()) {
        return REFUSE(description, L"Error time-stamp authority not configured");
    }
    BYTE* bytes = nullptr;
    DWORD length = 0;
    auto sign = [&](HCRYPTPROV handle) {
        // The OID points into the static catalogue; the API's field is a plain LPSTR.
        const LPSTR oid = const_cast<LPSTR>(hashAlgOid);
        switch (form) {
            case SignatureForm::pkcs7:
                return signDataPkcs7(handle, filePath.c_str(), oid, storageType, &bytes, &length,
                                     description);
            case SignatureForm::cadesBes:
                return signDataCadesBes(handle, filePath.c_str(), oid, storageType, &bytes, &length,
                                        description);
            case SignatureForm::cadesT:
                return signDataCadesT(handle, filePath.c_str(), oid, storageType, tsaUrl, &bytes,
                                      &length, timeStampTime, description);
            case SignatureForm::raw:
                break;
        }
        return signDataRaw(handle, filePath.c_str(), algId, &bytes, &length, description);
    };
    if (!detail::onProviderContext(handleProvider, useHandleProvider, containerName, providerAlias,
                                   password, description, sign)) {
        return false;
    }
    detail::Bytes owned(bytes);

    signature = toUtf16(Base64::base64_encode(owned.get(), length));
    PLOGD << L"signData success...";
    return true;
}

bool DataSigned::signDigest(HCRYPTPROV handleProvider, const std::wstring& containerName,
                            const std::wstring& providerAlias, const std::wstring& password,
                            const std::vector<unsigned char>& digest, bool useHandleProvider,
                            std::wstring& description, std::wstring& signature) {
    PLOGD << L"Start signDigest...";
    PLOGD << L"Container name: " << orEmpty(containerName, L"is empty");
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");
    PLOGD << L"Digest: " << toUtf16(hexStr(digest.data(), static_cast<int>(digest.size())));
    const DWORD algId = checkHashAlg(providerAlias);
    PLOGD << L"Provider hash algId: " << algId;

    BYTE* bytes = nullptr;
    DWORD length = 0;
    auto sign = [&](HCRYPTPROV handle) {
        detail::HashHandle hash;
        if (!CHECKED_CALL(description, L"CryptCreateHash",
                          CryptCreateHash(handle, algId, 0, 0, hash.out()))) {
            hash.discard();
            return false;
        }
        // CryptSetHashParam takes no length: it reads the hash's whole size from
        // the buffer, so a value of another size is refused before it is handed over.
        DWORD hashSize = 0;
        DWORD sizeLength = sizeof hashSize;
        if (!CHECKED_CALL(description, L"CryptGetHashParam",
                          CryptGetHashParam(hash.get(), HP_HASHSIZE,
                                            reinterpret_cast<BYTE*>(&hashSize), &sizeLength, 0))) {
            return false;
        }
        if (digest.size() != hashSize) {
            description = L"Bad parameter digest in action getSignature";
            PLOGE << description << L": " << digest.size() << L" bytes, the hash has " << hashSize;
            return false;
        }
        if (!CHECKED_CALL(description, L"CryptSetHashParam",
                          CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0))) {
            return false;
        }
        return signHashRaw(hash.get(), &bytes, &length, description);
    };
    if (!detail::onProviderContext(handleProvider, useHandleProvider, containerName, providerAlias,
                                   password, description, sign)) {
        return false;
    }
    detail::Bytes owned(bytes);
    signature = toUtf16(Base64::base64_encode(owned.get(), length));
    PLOGD << L"signDigest success...";
    return true;
}

bool DataSigned::signDataPkcs7(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                               const std::wstring& storageType, BYTE** signature,
                               DWORD* signatureLength, std::wstring& description) {
    return signDetachedMessage(handleProvider, filePath, hashAlgOid, storageType, false, signature,
                               signatureLength, nullptr, description);
}

bool DataSigned::signDataCadesBes(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                                  const std::wstring& storageType, BYTE** signature,
                                  DWORD* signatureLength, std::wstring& description) {
    return signDetachedMessage(handleProvider, filePath, hashAlgOid, storageType, true, signature,
                               signatureLength, nullptr, description);
}

bool DataSigned::signDataCadesT(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                                const std::wstring& storageType, const std::string& tsaUrl,
                                BYTE** signature, DWORD* signatureLength,
                                std::wstring& timeStampTime, std::wstring& description) {
    BYTE* bes = nullptr;
    DWORD length = 0;
    const detail::MessageDigest* digest = nullptr;
    if (!signDetachedMessage(handleProvider, filePath, hashAlgOid, storageType, true, &bes, &length,
                             &digest, description)) {
        return false;
    }
    // The time stamp's hash is the signature's own: a verifier needs no other.
    detail::Bytes message(bes);
    if (!detail::addSignatureTimeStamp(handleProvider, *digest, tsaUrl, message, length,
                                       timeStampTime, description, STEP_ORIGIN())) {
        return false;
    }
    *signature = message.release();
    *signatureLength = length;
    return true;
}

bool DataSigned::signDataRaw(HCRYPTPROV handleProvider, LPCTSTR filePath, DWORD algId,
                             BYTE** signature, DWORD* signatureLength, std::wstring& description) {
    // Declaration order is release order reversed: the file closes first, then
    // the buffer goes, then the hash.
    detail::HashHandle hash;
    if (!CHECKED_CALL(description, L"CryptCreateHash",
                      CryptCreateHash(handleProvider, algId, 0, 0, hash.out()))) {
        hash.discard();
        return false;
    }

    // One buffer of whole BUFFERSIZE chunks: a read fills many chunks at once, so
    // a chunk costs no system call of its own, and the hash still takes the file
    // BUFFERSIZE bytes at a time. Memory stays flat whatever the file's size.
    detail::PageBuffer buffer = detail::allocatePages(readSize);
    if (!buffer) return REFUSE(description, L"Error alloc memory for data from file");
    detail::DataFile file;
    if (!openDataFile(file, filePath, description, STEP_ORIGIN())) return false;

    const auto hashing = CHECKED_STEP(description, L"CryptHashData");
    PLOGD << L"File size = " << file.size();

    // Exactly the bytes the file held when it was opened; a file that shrinks,
    // grows or cannot be read meanwhile is refused, never signed in part.
    unsigned long long total = 0;
    for (std::uint64_t left = file.size(); left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, readSize));
        if (!file.readFully(buffer.get(), count)) {
            return REFUSE(description, L"Error read file data", filePath);
        }
        left -= count;
        total += count;
        for (std::size_t offset = 0; offset < count; offset += BUFFERSIZE) {
            const std::size_t chunk = std::min<std::size_t>(BUFFERSIZE, count - offset);
            if (!CryptHashData(hash.get(), buffer.get() + offset, static_cast<DWORD>(chunk), 0)) {
                return hashing.failed();
            }
        }
    }
    if (!file.endsAtItsSize()) return REFUSE(description, L"Error read file data", filePath);
    hashing.succeeded();
    PLOGD << L"Read data size = " << total;

    return signHashRaw(hash.get(), signature, signatureLength, description);
}

bool DataSigned::signHashRaw(HCRYPTHASH hash, BYTE** signature, DWORD* signatureLength,
                             std::wstring& description) {
    // The size query finds which key the container has; the same key then signs.
    DWORD length = 0;
    const auto sizeQuery = CHECKED_STEP(description, L"CryptSignHash(size)");
    const DWORD keySpec = sizeQuery.eitherKey(
        [&](DWORD tried) { return CryptSignHashA(hash, tried, nullptr, 0, nullptr, &length); });
    if (keySpec == 0) return false;
    PLOGD << L"CryptSignHash key is "
          << (keySpec == AT_SIGNATURE ? L"AT_SIGNATURE" : L"AT_KEYEXCHANGE") << L"...";
    sizeQuery.succeeded();
    PLOGD << L"Signature size = " << length;

    detail::Bytes bytes = detail::allocateBytes(length);
    if (!bytes) return REFUSE(description, L"Error alloc memory for signature");
    if (!CHECKED_CALL(description, L"CryptSignHash",
                      CryptSignHashA(hash, keySpec, nullptr, 0, bytes.get(), &length))) {
        return false;
    }
    // The renderings are built only when a debug record is written.
    PLOGD << L"Signature: " << toUtf16(hexStr(bytes.get(), static_cast<int>(length)));
    // The CryptoAPI writes the signature little-endian; the page gets it reversed.
    std::reverse(bytes.get(), bytes.get() + length);
    PLOGD << L"Invert signature: " << toUtf16(hexStr(bytes.get(), static_cast<int>(length)));

    *signature = bytes.release();
    *signatureLength = length;
    return true;
}

}  // namespace orvex
