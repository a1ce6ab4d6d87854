// The system functions the API's callers use beside it: last-error texts, the
// clock and FILETIME conversion.
#include <wincrypt.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "softcsp/src/FileTime.h"

namespace {

struct Message {
    DWORD code;
    const char* text;
};

// A readable text for every code the provider raises; no trailing line break.
const Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for the message number."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {E_FAIL, "Unspecified error"},
    {NTE_BAD_UID, "Bad UID."},
    {NTE_BAD_HASH, "Bad Hash."},
    {NTE_BAD_KEY, "Bad Key."},
    {NTE_BAD_LEN, "Bad Length."},
    {NTE_BAD_DATA, "Bad Data."},
    {NTE_BAD_SIGNATURE, "Invalid Signature."},
    {NTE_BAD_VER, "Bad Version of provider."},
    {NTE_BAD_ALGID, "Invalid algorithm specified."},
    {NTE_BAD_FLAGS, "Invalid flags specified."},
    {NTE_BAD_TYPE, "Invalid type specified."},
    {NTE_BAD_KEY_STATE, "Key not valid for use in specified state."},
    {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state."},
    {NTE_NO_KEY, "Key does not exist."},
    {NTE_NO_MEMORY, "Insufficient memory available for the operation."},
    {NTE_EXISTS, "Object already exists."},
    {NTE_PERM, "Access denied."},
    {NTE_NOT_FOUND, "Object was not found."},
    {NTE_DOUBLE_ENCRYPT, "Data already encrypted."},
    {NTE_BAD_PROVIDER, "Invalid provider specified."},
    {NTE_BAD_PROV_TYPE, "Invalid provider type specified."},
    {NTE_BAD_PUBLIC_KEY, "Provider's public key is invalid."},
    {NTE_BAD_KEYSET, "Keyset does not exist"},
    {NTE_PROV_TYPE_NOT_DEF, "Provider type not defined."},
    {NTE_PROV_TYPE_ENTRY_BAD, "Provider type as registered is invalid."},
    {NTE_KEYSET_NOT_DEF, "The keyset is not defined."},
    {NTE_KEYSET_ENTRY_BAD, "Keyset as registered is invalid."},
    {NTE_PROV_TYPE_NO_MATCH, "Provider type does not match registered value."},
    {NTE_SIGNATURE_FILE_BAD, "The digital signature file is corrupt."},
    {NTE_PROVIDER_DLL_FAIL, "Provider DLL failed to initialize correctly."},
    {NTE_PROV_DLL_NOT_FOUND, "Provider DLL could not be found."},
    {NTE_BAD_KEYSET_PARAM, "The Keyset parameter is invalid."},
    {NTE_FAIL, "An internal error occurred."},
    {NTE_SYS_ERR, "A base error occurred."},
    {NTE_SILENT_CONTEXT,
     "Provider could not perform the action since the context was acquired as silent."},
    {CRYPT_E_MSG_ERROR,
     "An error occurred while performing an operation on a cryptographic message."},
    {CRYPT_E_UNKNOWN_ALGO, "Unknown cryptographic algorithm."},
    {CRYPT_E_OID_FORMAT, "Invalid object identifier."},
    {CRYPT_E_INVALID_MSG_TYPE, "Invalid cryptographic message type."},
    {CRYPT_E_UNEXPECTED_ENCODING, "Unexpected cryptographic message encoding."},
    {CRYPT_E_HASH_VALUE, "The hash value is not correct."},
    {CRYPT_E_INVALID_INDEX, "The index value is not valid."},
    {CRYPT_E_CONTROL_TYPE, "Invalid control type specified."},
    {CRYPT_E_SIGNER_NOT_FOUND, "Cannot find the original signer."},
    {CRYPT_E_ATTRIBUTES_MISSING,
     "The cryptographic message does not contain all of the requested attributes."},
    {CRYPT_E_BAD_ENCODE, "An error occurred during encode or decode operation."},
    {CRYPT_E_NOT_FOUND, "Cannot find object or property."},
    {CRYPT_E_EXISTS, "The object or property already exists."},
    {CRYPT_E_UNEXPECTED_MSG_TYPE, "The cryptographic message type is not expected here."},
    {CRYPT_E_NO_KEY_PROPERTY, "Cannot find the certificate and private key for decryption."},
    {CRYPT_E_NO_SIGNER, "The message does not contain a signer at the given index."},
    {CRYPT_E_ASN1_ERROR, "ASN1 internal encode or decode error."},
    {CRYPT_E_ASN1_EOD, "ASN1 unexpected end of data."},
    {CRYPT_E_ASN1_CORRUPT, "ASN1 corrupted data."},
    {CRYPT_E_ASN1_LARGE, "ASN1 value too large."},
    {CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
    {SCARD_E_NO_SUCH_CERTIFICATE, "The requested certificate does not exist."},
    {SCARD_W_WRONG_CHV, "The card cannot be accessed because the wrong PIN was presented."},
    {SCARD_W_CHV_BLOCKED,
     "The card cannot be accessed because the maximum number of PIN entry attempts has been "
     "reached."},
    {SCARD_W_CARD_NOT_AUTHENTICATED, "No PIN was presented to the smart card."},
};

const char* messageFor(DWORD code) {
    for (const Message& m : kMessages) {
        if (m.code == code) return m.text;
    }
    return nullptr;
}

bool isLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

extern "C" DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                va_list* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (allocate && lpBuffer) *reinterpret_cast<LPSTR*>(lpBuffer) = nullptr;
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = messageFor(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::strlen(text);
    if (allocate) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(copy, text, length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = copy;
        return static_cast<DWORD>(length);
    }
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text, length + 1);
    return static_cast<DWORD>(length);
}

extern "C" HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

extern "C" void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    gmtime_r(&now.tv_sec, &tm);
    lpSystemTime->wYear = static_cast<WORD>(tm.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(tm.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(tm.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(tm.tm_min);
    lpSystemTime->wSecond = static_cast<WORD>(tm.tm_sec);
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!lpSystemTime || !lpFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *lpSystemTime;
    bool valid = st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 &&
                 st.wDay >= 1 && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
                 st.wMilliseconds < 1000;
    if (valid) {
        unsigned limit = monthDays[st.wMonth - 1] + (st.wMonth == 2 && isLeap(st.wYear) ? 1 : 0);
        valid = st.wDay <= limit;
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = softcsp::fileTimeFromCivil(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                                             st.wSecond, st.wMilliseconds);
    return TRUE;
}
