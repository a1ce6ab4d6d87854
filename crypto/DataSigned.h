// The host's cryptographic operations. Every CryptoAPI call of the host is made
// through this class; the code sees only <wincrypt.h>, so the same sources build
// against the bundled software provider or a vendor's CryptoAPI libraries.
//
// Every operation returns true on success and leaves its description untouched;
// on false the description holds the reason that goes to the page. Byte arrays
// handed out (BYTE** outputs) are allocated with new[] and freed by the caller
// with delete[].
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/CapiHeaders.h"

namespace orvex {

// Certificates and messages are X.509 and PKCS#7 ASN.1 throughout.
constexpr DWORD ENCODING_TYPE = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;  // 0x10001
// Chunk size for streaming a file into a hash.
constexpr DWORD BUFFERSIZE = 4096;
// E_FAIL, "unspecified failure": what a failed call that set no last error reports.
constexpr DWORD unspecifiedFailure = 0x80004005;

// One known provider. alias and name hold the same text: the page sends the
// provider's full name. algIdStr is the hash OID for PKCS#7, null for most rows.
struct DataProvider {
    const char* alias;
    const char* name;
    DWORD type;
    DWORD algId;
    const char* algIdStr;
};

// What getSignature's signatureType selects: the exact names "PKCS#7",
// "CAdES-BES" and "CAdES-T"; anything else is the raw form.
enum class SignatureForm { raw, pkcs7, cadesBes, cadesT };
SignatureForm signatureForm(const std::wstring& signatureType);

class DataSigned {
public:
    // 20 provider rows and one all-null terminator row.
    static constexpr std::size_t dataProvidersCount = 21;
    static const DataProvider dataProviders[dataProvidersCount];

    // Catalogue lookups by exact, case-sensitive alias; null or 0 when unknown.
    static const char* checkNameProv(const std::wstring& providerAlias);
    static DWORD checkTypeProv(const std::wstring& providerAlias);
    static DWORD checkHashAlg(const std::wstring& providerAlias);
    static const char* checkHashAlgStr(const std::wstring& providerAlias);

    // "Error 0x%X - " and the provider's text for GetLastError(), or "unknow error".
    // Call it right after the failing CryptoAPI call. A failure that left the
    // last error 0 is reported as E_FAIL.
    static std::wstring systemErrorMessage();
    // The same for a given code: "Error 0x%X - " and the system's text for it,
    // without its trailing line break, or "unknow error".
    static std::wstring errorMessage(DWORD code);
    // Two lower-case hex digits per byte, no separators.
    static std::string hexStr(const unsigned char* data, int len);

    static bool openProvider(const std::wstring& containerName, const std::wstring& providerAlias,
                             const std::wstring& password, std::wstring& description,
                             HCRYPTPROV* handleProvider);
    // Acquires the context and presents the PIN (signature PIN, else key-exchange PIN).
    // A context whose PIN is refused is released again and *handleProvider set to 0.
    static bool openCryptoProvider(HCRYPTPROV* handleProvider, LPCSTR container,
                                   LPCSTR providerName, DWORD providerType, LPCSTR pin,
                                   std::wstring& description);
    static bool closeProvider(HCRYPTPROV handleProvider, std::wstring& description);
    // After the provider refused a PIN as wrong (SCARD_W_WRONG_CHV) in this
    // thread: the tries the container had left, as the provider tells them;
    // else -1. Reading it clears it, so it never outlives its request.
    static long long takePinTriesLeft();

    // Appends the provider's container names, joined by ";", to containers.
    static bool getListContainer(const std::wstring& providerAlias, std::wstring& description,
                                 std::wstring& containers);

    // Base64 of the DER certificate, from the container or (storageType "STORAGE")
    // from the store "MY", on the given handle or on a context of its own.
    static bool getCertificate(HCRYPTPROV handleProvider, const std::wstring& containerName,
                               const std::wstring& providerAlias, const std::wstring& password,
                               const std::wstring& storageType, bool useHandleProvider,
                               std::wstring& description, std::wstring& certificate);
    // The certificate kept with the container's key (signature key first).
    static bool getCetificateFromContainer(HCRYPTPROV handleProvider, BYTE** certificate,
                                           DWORD* certificateLength, DWORD* keySpec,
                                           std::wstring& description);
    // The first certificate in "MY" whose public key is the container's.
    static bool getCetificateFromStorage(HCRYPTPROV handleProvider, BYTE** certificate,
                                         DWORD* certificateLength, DWORD* keySpec,
                                         std::wstring& description);

    // Signs the file raw, or as a detached PKCS#7 message when signatureType is
    // "PKCS#7"; the Base64 of the result goes to signature. fileData is the
    // path as the bytes to open, not text: a path need not be UTF-8.
    static bool signData(HCRYPTPROV handleProvider, const std::wstring& containerName,
                         const std::wstring& providerAlias, const std::wstring& password,
                         const std::string& fileData, const std::wstring& signatureType,
                         const std::wstring& storageType, bool useHandleProvider,
                         std::wstring& description, std::wstring& signature);
    // The same, where a "CAdES-T" takes its time stamp from the TSA at tsaUrl
    // (empty: none configured, refused before any provider is touched), and
    // timeStampTime gets the token's time, "2026-12-25T16:00:00Z".
    static bool signData(HCRYPTPROV handleProvider, const std::wstring& containerName,
                         const std::wstring& providerAlias, const std::wstring& password,
                         const std::string& fileData, const std::wstring& signatureType,
                         const std::wstring& storageType, bool useHandleProvider,
                         const std::string& tsaUrl, std::wstring& description,
                         std::wstring& signature, std::wstring& timeStampTime);
    // The raw signature of a hash value the page computed, as signDataRaw gives
    // it for a file; a value not of the provider's hash size is a bad parameter.
    static bool signDigest(HCRYPTPROV handleProvider, const std::wstring& containerName,
                           const std::wstring& providerAlias, const std::wstring& password,
                           const std::vector<unsigned char>& digest, bool useHandleProvider,
                           std::wstring& description, std::wstring& signature);
    // Signs the hash with the container's key (the signature one, else the
    // exchange one), byte order reversed.
    static bool signHashRaw(HCRYPTHASH hash, BYTE** signature, DWORD* signatureLength,
                            std::wstring& description);
    // The hash signature of the file, byte order reversed.
    static bool signDataRaw(HCRYPTPROV handleProvider, LPCTSTR filePath, DWORD algId,
                            BYTE** signature, DWORD* signatureLength, std::wstring& description);
    // A detached PKCS#7 signed message over the file, with the signer's certificate
    // and the signing time.
    static bool signDataPkcs7(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                              const std::wstring& storageType, BYTE** signature,
                              DWORD* signatureLength, std::wstring& description);
    // The PKCS#7 message with the signing-certificate-v2 attribute (CAdES-BES).
    static bool signDataCadesBes(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                                 const std::wstring& storageType, BYTE** signature,
                                 DWORD* signatureLength, std::wstring& description);
    // A CAdES-BES with a time-stamp token over its signature value from the TSA
    // at tsaUrl, checked before it is added (CAdES-T); timeStampTime gets the
    // token's time.
    static bool signDataCadesT(HCRYPTPROV handleProvider, LPCTSTR filePath, LPSTR hashAlgOid,
                               const std::wstring& storageType, const std::string& tsaUrl,
                               BYTE** signature, DWORD* signatureLength,
                               std::wstring& timeStampTime, std::wstring& description);
};

}  // namespace orvex
