// The signing request and its two signers: the raw hash signature and the
// detached PKCS#7 signed message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/CapiHandles.h"
#include "crypto/DataFile.h"
#include "crypto/DataSigned.h"
#include "crypto/ProviderContext.h"
#include "log/Log.h"
#include "staging/Base64.h"
#include "text/Utf.h"

namespace orvex {

namespace {

std::wstring orEmpty(const std::wstring& text, const wchar_t* whenEmpty) {
    return text.empty() ? std::wstring(whenEmpty) : text;
}

// PKCS #9 signing time, the one authenticated attribute the host adds.
constexpr char signingTimeOid[] = "1.2.840.113549.1.9.5";
// Digest OID when neither the catalogue nor the certificate names one.
constexpr char defaultDigestOid[] = "1.2.840.113549.1.1.5";
// The signed message goes into a fixed array: one CryptSignMessage call, no size query.
constexpr DWORD signedMessageSize = 12288;
// The raw signer reads this many bytes at a time, a whole number of hashing chunks.
constexpr std::size_t readSize = 64 * BUFFERSIZE;

// The digest a new signature with a key of a known algorithm uses, by the OID
// of the certificate's public key.
struct KeyDigest {
    const char* keyOid;
    const char* digestOid;
};
constexpr KeyDigest keyDigests[] = {
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},                 // GOST R 34.10-2001: GOST R 34.11-94
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},          // GOST R 34.10-2012 256: Streebog-256
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},          // GOST R 34.10-2012 512: Streebog-512
    {"1.2.840.113549.1.1.1", "2.16.840.1.101.3.4.2.1"},  // RSA: SHA-256
};

// Certificate signature algorithms whose digest a key of the named algorithm
// can sign with. SHA-1 is not among them: a new RSA signature does not use it.
struct FittingSignature {
    const char* signatureOid;
    const char* keyOid;
};
constexpr FittingSignature fittingSignatures[] = {
    {"1.2.643.2.2.3", "1.2.643.2.2.19"},
    {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.1.1"},
    {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.1.2"},
    {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"},  // SHA-256
    {"1.2.840.113549.1.1.12", "1.2.840.113549.1.1.1"},  // SHA-384
    {"1.2.840.113549.1.1.13", "1.2.840.113549.1.1.1"},  // SHA-512
};

bool sameOid(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// The certificate's signature algorithm is its issuer's, not its key's: a
// GOST 2012-256 key certified by a 2012-512 or an RSA CA cannot sign with that
// digest, and an RSA key certified by a SHA-1 CA should not. Such a key signs
// with its own algorithm's digest; a key of an algorithm not known here keeps
// the certificate's choice.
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

}  // namespace

bool DataSigned::signData(HCRYPTPROV handleProvider, const std::wstring& containerName,
                          const std::wstring& providerAlias, const std::wstring& password,
                          const std::wstring& fileData, const std::wstring& signatureType,
                          const std::wstring& storageType, bool useHandleProvider,
                          std::wstring& description, std::wstring& signature) {
    PLOGD << L"Start signData...";
    PLOGD << L"Handle provider: " << handleProvider;
    PLOGD << L"Container name: " << orEmpty(containerName, L"is empty");
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");
    PLOGD << L"Password: " << (password.empty() ? L"is empty" : L"is exist");
    PLOGD << L"File data: " << orEmpty(fileData, L"is empty");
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
    const std::string filePath = toUtf8(fileData);
    const DWORD algId = checkHashAlg(providerAlias);
    PLOGD << L"Provider hash algId: " << algId;

    const bool pkcs7 = signatureType == L"PKCS#7";
    BYTE* bytes = nullptr;
    DWORD length = 0;
    auto sign = [&](HCRYPTPROV handle) {
        // The OID points into the static catalogue; the API's field is a plain LPSTR.
        return pkcs7 ? signDataPkcs7(handle, filePath.c_str(), const_cast<LPSTR>(hashAlgOid),
                                     storageType, &bytes, &length, description)
                     : signDataRaw(handle, filePath.c_str(), algId, &bytes, &length, description);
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

bool DataSigned::signDataRaw(HCRYPTPROV handleProvider, LPCTSTR filePath, DWORD algId,
                             BYTE** signature, DWORD* signatureLength, std::wstring& description) {
    // Declaration order is release order reversed: the file closes first, then
    // the buffer goes, then the hash.
    detail::HashHandle hash;
    PLOGD << L"Start CryptCreateHash...";
    if (!CryptCreateHash(handleProvider, algId, 0, 0, hash.out())) {
        hash.discard();
        description = systemErrorMessage();
        PLOGE << L"CryptCreateHash: " << description;
        return false;
    }
    PLOGD << L"CryptCreateHash success...";

    // One buffer of whole BUFFERSIZE chunks: a read fills many chunks at once, so
    // a chunk costs no system call of its own, and the hash still takes the file
    // BUFFERSIZE bytes at a time. Memory stays flat whatever the file's size.
    detail::PageBuffer buffer = detail::allocatePages(readSize);
    if (!buffer) {
        description = L"Error alloc memory for data from file";
        PLOGE << description;
        return false;
    }
    detail::DataFile file;
    const detail::DataFile::Opened opened = file.open(filePath);
    if (opened == detail::DataFile::Opened::failed) {
        description = L"Error open file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }
    // A device or a FIFO has no end to hash up to, and a directory no content.
    if (opened == detail::DataFile::Opened::notRegular) {
        description = L"Error read file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }

    PLOGD << L"Start CryptHashData...";
    PLOGD << L"File size = " << file.size();

    // Exactly the bytes the file held when it was opened; a file that shrinks,
    // grows or cannot be read meanwhile is refused, never signed in part.
    unsigned long long total = 0;
    for (std::uint64_t left = file.size(); left > 0;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, readSize));
        if (!file.readFully(buffer.get(), count)) {
            description = L"Error read file data";
            PLOGE << description << L": " << toUtf16(filePath);
            return false;
        }
        left -= count;
        total += count;
        for (std::size_t offset = 0; offset < count; offset += BUFFERSIZE) {
            const std::size_t chunk = std::min<std::size_t>(BUFFERSIZE, count - offset);
            if (!CryptHashData(hash.get(), buffer.get() + offset, static_cast<DWORD>(chunk), 0)) {
                description = systemErrorMessage();
                PLOGE << L"CryptHashData: " << description;
                return false;
            }
        }
    }
    if (!file.endsAtItsSize()) {
        description = L"Error read file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }
    PLOGD << L"CryptHashData success...";
    PLOGD << L"Read data size = " << total;

    // The size query finds which key the container has; the same key then signs.
    PLOGD << L"Start CryptSignHash(size)...";
    DWORD keySpec = 0;
    DWORD length = 0;
    if (CryptSignHashA(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &length)) {
        PLOGD << L"CryptSignHash key is AT_SIGNATURE...";
        keySpec = AT_SIGNATURE;
    } else if (CryptSignHashA(hash.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &length)) {
        PLOGD << L"CryptSignHash key is AT_KEYEXCHANGE...";
        keySpec = AT_KEYEXCHANGE;
    } else {
        description = systemErrorMessage();
        PLOGE << L"CryptSignHash(size): " << description;
        return false;
    }
    PLOGD << L"CryptSignHash(size) success...";
    PLOGD << L"Signature size = " << length;

    detail::Bytes bytes = detail::allocateBytes(length);
    if (!bytes) {
        description = L"Error alloc memory for signature";
        PLOGE << description;
        return false;
    }
    PLOGD << L"Start CryptSignHash...";
    if (!CryptSignHashA(hash.get(), keySpec, nullptr, 0, bytes.get(), &length)) {
        description = systemErrorMessage();
        PLOGE << L"CryptSignHash: " << description;
        return false;
    }
    PLOGD << L"CryptSignHash success...";
    // The renderings are built only when a debug record is written.
    PLOGD << L"Signature: " << toUtf16(hexStr(bytes.get(), static_cast<int>(length)));
    // The CryptoAPI writes the signature little-endian; the page gets it reversed.
    std::reverse(bytes.get(), bytes.get() + length);
    PLOGD << L"Invert signature: " << toUtf16(hexStr(bytes.get(), static_cast<int>(length)));

    *signature = bytes.release();
    *signatureLength = length;
    return true;
}

bool DataSigned::signDataPkcs7(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                               const std::wstring& storageType, BYTE** signature,
                               DWORD* signatureLength, std::wstring& description) {
    // Acquired in this order and released in the reverse one on every way out:
    // message, content, file, encoded time, certificate context, certificate bytes.
    BYTE* certificateBytes = nullptr;
    DWORD certificateLength = 0;
    DWORD keySpec = 0;
    const bool fromStore = storageType == L"STORAGE";
    if (!(fromStore ? getCetificateFromStorage : getCetificateFromContainer)(
            handleProvider, &certificateBytes, &certificateLength, &keySpec, description)) {
        return false;
    }
    detail::Bytes certificate(certificateBytes);

    PLOGD << L"Start CertCreateCertificateContext...";
    detail::CertificateHandle context(
        CertCreateCertificateContext(ENCODING_TYPE, certificate.get(), certificateLength));
    if (!context) {
        description = systemErrorMessage();
        PLOGE << L"CertCreateCertificateContext: " << description;
        return false;
    }
    PLOGD << L"CertCreateCertificateContext success...";

    // Ties the certificate to the caller's context and key. NO_CRYPT_RELEASE:
    // freeing the certificate context must leave the provider context open.
    CERT_KEY_CONTEXT keyContext{};
    keyContext.cbSize = sizeof keyContext;
    keyContext.hCryptProv = handleProvider;
    keyContext.dwKeySpec = keySpec;
    PLOGD << L"Start CertSetCertificateContextProperty...";
    if (!CertSetCertificateContextProperty(context.get(), CERT_KEY_CONTEXT_PROP_ID,
                                           CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext)) {
        description = systemErrorMessage();
        PLOGE << L"CertSetCertificateContextProperty: " << description;
        return false;
    }
    PLOGD << L"CertSetCertificateContextProperty success...";

    CRYPT_SIGN_MESSAGE_PARA parameters{};
    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME signingTime{};
    SystemTimeToFileTime(&now, &signingTime);

    PLOGD << L"Start CryptEncodeObject(size)...";
    DWORD timeLength = 0;
    if (!CryptEncodeObject(ENCODING_TYPE, signingTimeOid, &signingTime, nullptr, &timeLength)) {
        description = systemErrorMessage();
        PLOGE << L"CryptEncodeObject(size): " << description;
        return false;
    }
    PLOGD << L"CryptEncodeObject(size) success...";
    detail::Bytes encodedTime = detail::allocateBytes(timeLength);
    if (!encodedTime) {
        description = L"Error alloc memory for CryptEncodeObject";
        PLOGE << description;
        return false;
    }
    PLOGD << L"Start CryptEncodeObject...";
    if (!CryptEncodeObject(ENCODING_TYPE, signingTimeOid, &signingTime, encodedTime.get(),
                           &timeLength)) {
        description = systemErrorMessage();
        PLOGE << L"CryptEncodeObject: " << description;
        return false;
    }
    PLOGD << L"CryptEncodeObject success...";

    detail::DataFile file;
    const detail::DataFile::Opened opened = file.open(filePath);
    if (opened == detail::DataFile::Opened::failed) {
        description = L"Error open file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }
    // Only a regular file has a content of a known length to sign.
    if (opened == detail::DataFile::Opened::notRegular) {
        description = L"Error read file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }
    // The message takes the content as one block with a 32-bit length; a larger
    // file would be signed truncated.
    if (file.size() > UINT32_MAX) {
        description = L"Error file data too large";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }
    const DWORD contentLength = static_cast<DWORD>(file.size());
    // The file's own pages where it can be mapped, else a copy read into memory.
    detail::FileMapping mapping;
    detail::ContentBuffer buffer;
    const BYTE* content = nullptr;
    if (mapping.map(file)) {
        content = mapping.get();
    } else {
        if (!buffer.allocate(contentLength)) {
            description = L"Error alloc memory for data from file";
            PLOGE << description;
            return false;
        }
        if (!file.readFully(buffer.get(), contentLength)) {
            description = L"Error read file data";
            PLOGE << description << L": " << toUtf16(filePath);
            return false;
        }
        content = buffer.get();
    }
    // The file must end at the measured length: bytes beyond it (it grew, or a
    // proc file whose size says 0) or a read error there would mean signing
    // only part of it.
    if (!file.endsAtItsSize()) {
        description = L"Error read file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }

    CRYPT_ATTR_BLOB timeValue{timeLength, encodedTime.get()};
    CRYPT_ATTRIBUTE signingTimeAttribute{const_cast<LPSTR>(signingTimeOid), 1, &timeValue};
    PCCERT_CONTEXT messageCertificates[] = {context.get()};

    parameters.cbSize = sizeof parameters;
    parameters.dwMsgEncodingType = ENCODING_TYPE;
    parameters.pSigningCert = context.get();
    // The catalogue's OID when it has one, else the certificate's signature
    // algorithm where it fits the key, else the key's own digest.
    if (hashAlgOid != nullptr) {
        parameters.HashAlgorithm.pszObjId = hashAlgOid;
    } else if (context->pCertInfo != nullptr &&
               digestForCertificate(*context->pCertInfo) != nullptr) {
        parameters.HashAlgorithm.pszObjId = digestForCertificate(*context->pCertInfo);
    } else {
        parameters.HashAlgorithm.pszObjId = const_cast<LPSTR>(defaultDigestOid);
    }
    PLOGD << L"Digest algorithm to pkcs#7: " << parameters.HashAlgorithm.pszObjId;
    parameters.pvHashAuxInfo = nullptr;
    parameters.cMsgCert = 1;
    parameters.rgpMsgCert = messageCertificates;
    parameters.cAuthAttr = 1;
    parameters.rgAuthAttr = &signingTimeAttribute;

    DWORD messageLength = signedMessageSize;
    detail::Bytes message = detail::allocateBytes(signedMessageSize);
    if (!message) {
        description = L"Error alloc memory for data from file";
        PLOGE << description;
        return false;
    }

    const BYTE* blocks[] = {content};
    DWORD blockLengths[] = {contentLength};
    PLOGD << L"Start CryptSignMessage...";
    if (!CryptSignMessage(&parameters, TRUE, 1, blocks, blockLengths, message.get(),
                          &messageLength)) {
        description = systemErrorMessage();
        PLOGE << L"Start CryptSignMessage: " << description;
        return false;
    }
    PLOGD << L"CryptSignMessage success...";
    // A file cut short while it was hashed (its missing pages read as zeros), or
    // one whose size changed meanwhile, was being rewritten while it was signed:
    // the message would vouch for bytes the file never held.
    if (mapping.faulted() || !file.sizeUnchanged()) {
        description = L"Error read file data";
        PLOGE << description << L": " << toUtf16(filePath);
        return false;
    }

    *signature = message.release();
    *signatureLength = messageLength;
    return true;
}

}  // namespace orvex
