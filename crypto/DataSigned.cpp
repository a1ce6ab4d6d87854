// Error descriptions, provider contexts and container listing.
#include "crypto/DataSigned.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/CapiHandles.h"
#include "crypto/CheckedStep.h"
#include "log/Log.h"
#include "text/Utf.h"
#include "text/Wipe.h"

namespace orvex {

using detail::orEmpty;

namespace {

// The catalogue's provider name for the alias, traced; null when the alias is
// not in the catalogue, after the failure that the action reports for it.
const char* providerNameFor(const std::wstring& providerAlias, const wchar_t* action,
                            const wchar_t* recordLabel, std::wstring& description,
                            detail::Origin where) {
    const char* providerName = DataSigned::checkNameProv(providerAlias);
    if (providerName == nullptr) {
        description = std::wstring(L"Bad parameter providerName in action ") + action;
        PLOG_AT(plog::error, where.func, where.line) << recordLabel << L": " << description;
        return nullptr;
    }
    PLOG_AT(plog::debug, where.func, where.line) << L"Provider name: " << providerName;
    return providerName;
}

}  // namespace

std::wstring DataSigned::systemErrorMessage() {
    DWORD code = GetLastError();
    // Some providers fail a call without setting a last error (Wine's rsaenh
    // refusing PP_SIGNATURE_PIN): such a failure must not read "Success".
    if (code == ERROR_SUCCESS) code = unspecifiedFailure;
    return errorMessage(code);
}

std::wstring DataSigned::errorMessage(DWORD code) {
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "Error 0x%X - ", static_cast<unsigned>(code));
    std::wstring message = toUtf16(prefix);

    LPSTR text = nullptr;
    // Only whether the provider allocated a text matters, not the returned length.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string systemText;
    if (text != nullptr) {
        systemText = text;
        LocalFree(text);
    }
    // System texts end in "\r\n" on Windows; a description is one line.
    const std::size_t end = systemText.find_last_not_of(" \t\r\n");
    systemText.erase(end == std::string::npos ? 0 : end + 1);
    message += systemText.empty() ? std::wstring(L"unknow error") : toUtf16(systemText);
    return message;
}

std::string DataSigned::hexStr(const unsigned char* data, int len) {
    static const char digits[] = "0123456789abcdef";
    std::string text(static_cast<std::size_t>(len) * 2U, ' ');
    for (std::size_t i = 0; i < static_cast<std::size_t>(len); ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

bool DataSigned::openProvider(const std::wstring& containerName, const std::wstring& providerAlias,
                              const std::wstring& password, std::wstring& description,
                              HCRYPTPROV* handleProvider) {
    PLOGD << L"Start openProvider...";
    PLOGD << L"Container name: " << orEmpty(containerName, L"is empty");
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");
    PLOGD << L"Password: " << (password.empty() ? L"is empty" : L"is exist");

    const char* providerName = providerNameFor(providerAlias, L"openCryptoProvider",
                                               L"openProvider", description, STEP_ORIGIN());
    if (providerName == nullptr) return false;

    // Temporary UTF-8 copies for the call; an empty field is passed as absent.
    const std::string container = toUtf8(containerName);
    std::string pin = toUtf8(password);
    // The PIN's copy goes back to the heap zeroed, on every way out.
    WipeOnExit<char> pinWipe(pin);
    const DWORD providerType = checkTypeProv(providerAlias);
    PLOGD << L"Provider type: " << providerType;

    if (!openCryptoProvider(handleProvider, container.empty() ? nullptr : container.c_str(),
                            providerName, providerType, pin.empty() ? nullptr : pin.c_str(),
                            description)) {
        return false;
    }
    PLOGD << L"Handle provider: " << *handleProvider;
    PLOGD << L"openProvider success...";
    return true;
}

namespace {

// What the last refused PIN of this thread left, for takePinTriesLeft.
thread_local long long pinTriesLeft = -1;

// The tries the context's container has left before it blocks, when the
// provider says (softcsp's own parameter; vendor providers lack it and the
// page then hears nothing of it); -1 otherwise.
long long containerPinTriesLeft(HCRYPTPROV context) {
    DWORD left = 0;
    DWORD length = sizeof left;
    if (!CryptGetProvParam(context, PP_ORVEX_PIN_TRIES_LEFT, reinterpret_cast<BYTE*>(&left),
                           &length, 0) ||
        length != sizeof left) {
        PLOGD << L"CryptGetProvParam(PP_ORVEX_PIN_TRIES_LEFT): "
              << DataSigned::systemErrorMessage();
        return -1;
    }
    PLOGD << L"PIN tries left: " << left;
    return left;
}

}  // namespace

long long DataSigned::takePinTriesLeft() {
    const long long left = pinTriesLeft;
    pinTriesLeft = -1;
    return left;
}

bool DataSigned::openCryptoProvider(HCRYPTPROV* handleProvider, LPCSTR container,
                                    LPCSTR providerName, DWORD providerType, LPCSTR pin,
                                    std::wstring& description) {
    pinTriesLeft = -1;
    // With a PIN at hand the provider must not prompt for one.
    detail::ContextHandle context;
    if (!CHECKED_CALL(description, L"CryptAcquireContext",
                      CryptAcquireContextA(context.out(), container, providerName, providerType,
                                           pin != nullptr ? CRYPT_SILENT : 0))) {
        context.discard();
        return false;
    }
    if (pin == nullptr) {
        *handleProvider = context.release();
        return true;
    }

    // The container's PIN may protect either key; the signature key is tried first.
    BYTE* pinBytes = reinterpret_cast<BYTE*>(const_cast<char*>(pin));
    const auto signaturePin = CHECKED_STEP(description, L"CryptSetProvParam(PP_SIGNATURE_PIN)");
    if (CryptSetProvParam(context.get(), PP_SIGNATURE_PIN, pinBytes, 0)) {
        signaturePin.succeeded();
        *handleProvider = context.release();
        return true;
    }
    // Not yet a failure: the PIN may be the key-exchange key's, so only a trace.
    const DWORD signaturePinCode = GetLastError();
    const std::wstring signaturePinError = systemErrorMessage();
    PLOGD << L"CryptSetProvParam(PP_SIGNATURE_PIN): " << signaturePinError;

    const auto exchangePin = CHECKED_STEP(description, L"CryptSetProvParam(PP_KEYEXCHANGE_PIN)");
    if (CryptSetProvParam(context.get(), PP_KEYEXCHANGE_PIN, pinBytes, 0)) {
        exchangePin.succeeded();
        *handleProvider = context.release();
        return true;
    }
    const DWORD exchangePinCode = GetLastError();
    description = systemErrorMessage();
    DWORD refusal = exchangePinCode;
    // Most containers hold a signature key alone: the second attempt then fails
    // only because there is no exchange key, and saying so would hide why the
    // PIN was refused (a wrong PIN, a blocked card).
    if (exchangePinCode == static_cast<DWORD>(NTE_NO_KEY)) {
        PLOGD << L"CryptSetProvParam(PP_KEYEXCHANGE_PIN): " << description;
        description = signaturePinError;
        refusal = signaturePinCode;
    }
    PLOGE << L"CryptSetProvParam(PP_KEYEXCHANGE_PIN): " << description;
    if (refusal == static_cast<DWORD>(SCARD_W_WRONG_CHV)) {
        pinTriesLeft = containerPinTriesLeft(context.get());
    }
    // A refused PIN must not leave a context open: the owner releases it here.
    context.reset();
    *handleProvider = 0;
    return false;
}

bool DataSigned::closeProvider(HCRYPTPROV handleProvider, std::wstring& description) {
    PLOGD << L"Start closeProvider...";
    PLOGD << L"Handle provider: " << handleProvider;
    if (!CHECKED_CALL(description, L"CryptReleaseContext",
                      CryptReleaseContext(handleProvider, 0))) {
        return false;
    }
    PLOGD << L"closeProvider success...";
    return true;
}

bool DataSigned::getListContainer(const std::wstring& providerAlias, std::wstring& description,
                                  std::wstring& containers) {
    PLOGD << L"Start getListContainer...";
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");

    const char* providerName = providerNameFor(providerAlias, L"getListContainer",
                                               L"getListContainer", description, STEP_ORIGIN());
    if (providerName == nullptr) return false;
    const DWORD providerType = checkTypeProv(providerAlias);
    PLOGD << L"Provider type: " << providerType;

    // Listing needs no key access, so no container and no PIN.
    detail::ContextHandle context;
    if (!CHECKED_CALL(description, L"CryptAcquireContext",
                      CryptAcquireContextA(context.out(), nullptr, providerName, providerType,
                                           CRYPT_VERIFYCONTEXT))) {
        context.discard();
        return false;
    }

    // With CRYPT_FIRST and no buffer the provider reports the longest name's size.
    // Its records after the start name the size query.
    DWORD size = 0;
    const auto sizeQuery = CHECKED_STEP(description, L"CryptGetProvParam");
    if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST)) {
        return sizeQuery.failed(L"CryptGetProvParam(PP_ENUMCONTAINERS)(size)");
    }
    sizeQuery.succeeded(L"(PP_ENUMCONTAINERS)(size)");
    detail::Bytes name = detail::allocateBytes(size);
    if (!name) {
        description = L"Error alloc memory";
        PLOGE << L"getListContainer: " << description;
        return false;
    }

    std::wstring list;
    DWORD flag = CRYPT_FIRST;
    const auto enumeration = CHECKED_STEP(description, L"CryptGetProvParam");
    for (;;) {
        DWORD length = size;
        // Only ERROR_NO_MORE_ITEMS ends the list; any other failure would make
        // a part of the list pass for all of it.
        if (!CryptGetProvParam(context.get(), PP_ENUMCONTAINERS, name.get(), &length, flag)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            return enumeration.failed(L"CryptGetProvParam(PP_ENUMCONTAINERS)");
        }
        // Bounded by the buffer in case a name comes without its NUL.
        const char* text = reinterpret_cast<const char*>(name.get());
        list += toUtf16(std::string(text, strnlen(text, size)));
        list += L';';
        flag = CRYPT_NEXT;
    }
    enumeration.succeeded(L"(PP_ENUMCONTAINERS)");
    if (!list.empty()) list.pop_back();
    PLOGD << L"getListContainer result: " << list;
    containers += list;
    return true;
}

}  // namespace orvex
