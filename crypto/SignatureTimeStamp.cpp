#include "crypto/SignatureTimeStamp.h"

#include <cstring>

#include "crypto/TimeStampProtocol.h"
#include "log/Log.h"
#include "net/HttpPost.h"
#include "text/Utf.h"

namespace orvex {
namespace detail {

namespace {

// Long enough that no two queries of a host share one by chance.
constexpr DWORD nonceSize = 8;
constexpr char queryType[] = "application/timestamp-query";
constexpr char replyType[] = "application/timestamp-reply";

const wchar_t* httpFailureText(net::HttpOutcome outcome) {
    switch (outcome) {
        case net::HttpOutcome::badUrl:
            return L"Error time-stamp authority URL not http or https";
        case net::HttpOutcome::unreachable:
            return L"Error time-stamp authority unreachable";
        case net::HttpOutcome::timedOut:
            return L"Error time-stamp authority did not answer in time";
        case net::HttpOutcome::tooLarge:
            return L"Error time-stamp authority answer too large";
        case net::HttpOutcome::answered:
        case net::HttpOutcome::failed:
            break;
    }
    return L"Error time-stamp authority request failed";
}

const wchar_t* faultText(TimeStampFault fault) {
    switch (fault) {
        case TimeStampFault::rejected:
            return L"Error time-stamp authority rejected the request";
        case TimeStampFault::noToken:
            return L"Error time-stamp authority answer without token";
        case TimeStampFault::otherImprint:
            return L"Error time-stamp token for another imprint";
        case TimeStampFault::otherNonce:
            return L"Error time-stamp token for another nonce";
        case TimeStampFault::noCertificate:
            return L"Error time-stamp token without certificate";
        case TimeStampFault::malformed:
        case TimeStampFault::none:
            break;
    }
    return L"Error time-stamp authority answer malformed";
}

// The media type of a Content-Type, parameters and case aside.
bool isReplyType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (type.size() != std::strlen(replyType)) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != replyType[i]) return false;
    }
    return true;
}

// A parameter of the message (size query, then the value); empty after a failure.
bool messageParameter(HCRYPTMSG message, DWORD parameter, const wchar_t* label, der::Bytes& value,
                      std::wstring& description, Origin where) {
    DWORD size = 0;
    const std::wstring sizeLabel = std::wstring(label) + L"(size)";
    if (!CheckedStep(description, sizeLabel.c_str(), where).run([&] {
            return CryptMsgGetParam(message, parameter, 0, nullptr, &size);
        })) {
        return false;
    }
    value.assign(size, 0);
    if (!CheckedStep(description, label, where).run([&] {
            return CryptMsgGetParam(message, parameter, 0, value.data(), &size);
        })) {
        return false;
    }
    value.resize(size);
    return true;
}

// The token from the TSA for the imprint, with the structure and status
// checked; the nonce that was sent goes to nonce.
bool fetchToken(HCRYPTPROV handleProvider, const MessageDigest& digest, const std::string& tsaUrl,
                const der::Bytes& imprint, der::Bytes& nonce, der::Bytes& token,
                std::wstring& description, Origin where) {
    nonce.assign(nonceSize, 0);
    if (!CheckedStep(description, L"CryptGenRandom", where).run([&] {
            return CryptGenRandom(handleProvider, nonceSize, nonce.data());
        })) {
        return false;
    }
    const der::Bytes query = timeStampRequest(digest.oid, imprint, nonce);
    PLOG_AT(plog::debug, where.func, where.line)
        << L"Start time-stamp query to " << toUtf16(tsaUrl) << L"...";
    const net::HttpReply reply = net::httpPost(tsaUrl, queryType, query, net::HttpLimits{});
    if (reply.outcome != net::HttpOutcome::answered) {
        description = httpFailureText(reply.outcome);
        PLOG_AT(plog::error, where.func, where.line)
            << description << L": " << toUtf16(reply.detail);
        return false;
    }
    if (reply.status != 200) {
        description = L"Error time-stamp authority answered HTTP " + std::to_wstring(reply.status);
        PLOG_AT(plog::error, where.func, where.line) << description;
        return false;
    }
    if (!isReplyType(reply.contentType)) {
        description = L"Error time-stamp authority answer not application/timestamp-reply";
        PLOG_AT(plog::error, where.func, where.line)
            << description << L": " << toUtf16(reply.contentType);
        return false;
    }
    std::uint64_t status = 0;
    TimeStampFault fault = readTimeStampReply(reply.body, token, status);
    if (fault == TimeStampFault::none) fault = checkTokenShape(token);
    if (fault != TimeStampFault::none) {
        description = faultText(fault);
        PLOG_AT(plog::error, where.func, where.line)
            << description << L" (status " << status << L", " << reply.body.size() << L" bytes)";
        return false;
    }
    PLOG_AT(plog::debug, where.func, where.line)
        << L"Time-stamp reply of " << reply.body.size() << L" bytes, status " << status;
    return true;
}

// The TSTInfo the token's signature covers, through the CryptoAPI: the token
// is signed data like any other, checked with the certificate it carries.
bool verifiedTstInfo(const der::Bytes& token, der::Bytes& tstInfo, std::wstring& description,
                     Origin where) {
    CRYPT_VERIFY_MESSAGE_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.dwMsgAndCertEncodingType = ENCODING_TYPE;
    DWORD size = 0;
    const auto failed = [&] {
        const DWORD code = GetLastError();
        description = code == static_cast<DWORD>(CRYPT_E_NOT_FOUND)
                          ? L"Error time-stamp token without certificate"
                          : L"Error time-stamp token signature invalid";
        PLOG_AT(plog::error, where.func, where.line)
            << L"CryptVerifyMessageSignature: " << description << L", "
            << DataSigned::errorMessage(code);
        return false;
    };
    if (!CryptVerifyMessageSignature(&parameters, 0, token.data(), static_cast<DWORD>(token.size()),
                                     nullptr, &size, nullptr)) {
        return failed();
    }
    tstInfo.assign(size, 0);
    if (!CryptVerifyMessageSignature(&parameters, 0, token.data(), static_cast<DWORD>(token.size()),
                                     tstInfo.data(), &size, nullptr)) {
        return failed();
    }
    tstInfo.resize(size);
    return true;
}

}  // namespace

bool addSignatureTimeStamp(HCRYPTPROV handleProvider, const MessageDigest& digest,
                           const std::string& tsaUrl, Bytes& message, DWORD& length,
                           std::wstring& genTime, std::wstring& description, Origin where) {
    MessageHandle decoded(CheckedStep(description, L"CryptMsgOpenToDecode", where).run([&] {
        return CryptMsgOpenToDecode(ENCODING_TYPE, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    }));
    if (!decoded) return false;
    if (!CheckedStep(description, L"CryptMsgUpdate", where).run([&] {
            return CryptMsgUpdate(decoded.get(), message.get(), length, TRUE);
        })) {
        return false;
    }
    // The value to stamp is the signer's signature, the octets of its OCTET
    // STRING, so the token vouches for this very signature.
    der::Bytes signatureValue;
    if (!messageParameter(decoded.get(), CMSG_ENCRYPTED_DIGEST,
                          L"CryptMsgGetParam(CMSG_ENCRYPTED_DIGEST)", signatureValue, description,
                          where)) {
        return false;
    }
    der::Bytes imprint;
    if (!hashOnProvider(handleProvider, digest.algId, signatureValue.data(),
                        static_cast<DWORD>(signatureValue.size()), imprint, description, where)) {
        return false;
    }
    der::Bytes nonce, token, tstInfo;
    if (!fetchToken(handleProvider, digest, tsaUrl, imprint, nonce, token, description, where) ||
        !verifiedTstInfo(token, tstInfo, description, where)) {
        return false;
    }
    std::string time;
    const TimeStampFault fault = checkTstInfo(tstInfo, digest.oid, imprint, nonce, time);
    if (fault != TimeStampFault::none) return refuse(description, faultText(fault), where);

    der::Bytes attribute = timeStampAttribute(token);
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA addition{};
    addition.cbSize = sizeof addition;
    addition.dwSignerIndex = 0;
    addition.blob.cbData = static_cast<DWORD>(attribute.size());
    addition.blob.pbData = attribute.data();
    if (!CheckedStep(description, L"CryptMsgControl(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR)", where)
             .run([&] {
                 return CryptMsgControl(decoded.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR,
                                        &addition);
             })) {
        return false;
    }
    der::Bytes stamped;
    if (!messageParameter(decoded.get(), CMSG_ENCODED_MESSAGE,
                          L"CryptMsgGetParam(CMSG_ENCODED_MESSAGE)", stamped, description, where)) {
        return false;
    }
    Bytes replaced = allocateBytes(stamped.size());
    if (!replaced) return refuse(description, L"Error alloc memory for signature", where);
    std::memcpy(replaced.get(), stamped.data(), stamped.size());
    message = std::move(replaced);
    length = static_cast<DWORD>(stamped.size());
    genTime = toUtf16(time);
    PLOG_AT(plog::debug, where.func, where.line) << L"Time stamp of " << genTime << L" added";
    return true;
}

}  // namespace detail
}  // namespace orvex
