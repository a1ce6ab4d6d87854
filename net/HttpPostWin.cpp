/*
 * Posts one body to an http or https URL through WinHTTP and waits for the whole answer. The URL
 * is split into host, port and path, from which a session, a connection and a request are opened
 * in that order, each on top of the one before. A deadline taken at entry sets the WinHTTP
 * timeouts and is checked again before each read of the answer. WinHTTP errors pass through one
 * helper that turns the code into an outcome and a text.
 */
#include <windows.h>
// After <windows.h>, whatever the order of includes says.
#include <winhttp.h>

#include <memory>
#include <string>

#include "net/HttpPost.h"

namespace orvex {
namespace net {

namespace {

// HINTERNET is a plain void pointer, so unique_ptr can own it, and a null handle never reaches the
// closer.
struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

using Clock = std::chrono::steady_clock;

// The first call measures and the second fills. Text that is not valid UTF-8 gives an empty
// string, just as empty text does.
std::wstring widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        &wide[0], length);
    return wide;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length,
                        nullptr, nullptr);
    return out;
}

// A failed TLS handshake counts as unreachable, since no answer came from the server.
HttpOutcome outcomeOf(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
            return HttpOutcome::timedOut;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_SECURE_FAILURE:
            return HttpOutcome::unreachable;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL:
            return HttpOutcome::badUrl;
        default:
            return HttpOutcome::failed;
    }
}

// Callers pass GetLastError() as an argument, so the code is read before the handles close on
// return and could change it.
HttpReply failure(DWORD error, const char* step) {
    HttpReply reply;
    reply.outcome = outcomeOf(error);
    reply.detail = std::string(step) + " failed with " + std::to_string(error);
    return reply;
}

// What is left of the time bound, as WinHTTP's per-operation timeouts take it;
// at least 1 ms, as 0 means no timeout at all.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast cuts fractions: 0.6 ms left becomes 0 and is raised to 1.
    return left < 1 ? 1 : static_cast<int>(left);
}

}  // namespace

HttpReply httpPost(const std::string& url, const std::string& contentType,
                   const std::vector<unsigned char>& body, const HttpLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.total;
    const std::wstring wideUrl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 beside a null pointer asks WinHttpCrackUrl to point into wideUrl instead of
    // copying, so wideUrl must outlive parts.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wideUrl.empty() || !WinHttpCrackUrl(wideUrl.c_str(), 0, 0, &parts)) {
        // The code is fixed because an empty wideUrl skips the call, and GetLastError() would then
        // be stale.
        return failure(ERROR_WINHTTP_INVALID_URL, "WinHttpCrackUrl");
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        return failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "WinHttpCrackUrl");
    }
    // The pieces are not null-terminated, so each is copied by its length.
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet session(WinHttpOpen(L"orvex-data-signed", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failure(GetLastError(), "WinHttpOpen");
    const int timeout = remainingMs(deadline);
    // Resolving, connecting, sending and receiving each get this value. It is set on the session
    // first because the handles opened from it inherit it.
    if (!WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout)) {
        return failure(GetLastError(), "WinHttpSetTimeouts");
    }
    Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failure(GetLastError(), "WinHttpConnect");
    Internet request(
        WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure(GetLastError(), "WinHttpOpenRequest");
    // WinHTTP follows redirects between http and https alone, never to another
    // scheme; an https query is not sent on over plain http.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
        return failure(GetLastError(), "WinHttpSetOption");
    }
    const std::wstring header = L"Content-Type: " + widen(contentType);
    // The header length counts characters, the body length bytes. The total equals the body passed
    // here, so no WinHttpWriteData has to follow.
    if (!WinHttpSendRequest(request.get(), header.c_str(), static_cast<DWORD>(header.size()),
                            const_cast<unsigned char*>(body.data()),
                            static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0)) {
        return failure(GetLastError(), "WinHttpSendRequest");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
        return failure(GetLastError(), "WinHttpReceiveResponse");
    }

    HttpReply reply;
    DWORD status = 0;
    DWORD size = sizeof status;
    // The number flag makes WinHTTP write a DWORD instead of text.
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return failure(GetLastError(), "WinHttpQueryHeaders");
    }
    reply.status = static_cast<long>(status);
    wchar_t type[256];
    // The size is in bytes on the way in and out: "text/html" comes back as 18, which is 9
    // characters. If the header is absent or does not fit, contentType is left unset and the post
    // goes on.
    size = sizeof type;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX,
                            type, &size, WINHTTP_NO_HEADER_INDEX)) {
        reply.contentType = narrow(std::wstring(type, size / sizeof(wchar_t)));
    }

    // Read until the end, the size bound or the time bound, whichever comes first.
    unsigned char buffer[16384];
    for (;;) {
        if (Clock::now() >= deadline) return failure(ERROR_WINHTTP_TIMEOUT, "WinHttpReadData");
        // Each read may wait only for what is left of the whole bound.
        DWORD left = static_cast<DWORD>(remainingMs(deadline));
        WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) {
            return failure(GetLastError(), "WinHttpReadData");
        }
        if (read == 0) break;
        // Subtracting cannot wrap, as the body never grows past maxBody. With a bound of 20000 and
        // 16384 bytes held, a read of 3616 still fits and 3617 is refused. A fresh reply is
        // returned, so the partial body is dropped.
        if (read > limits.maxBody - reply.body.size()) {
            HttpReply tooLarge;
            tooLarge.outcome = HttpOutcome::tooLarge;
            tooLarge.detail = "the answer passed the size bound";
            return tooLarge;
        }
        reply.body.insert(reply.body.end(), buffer, buffer + read);
    }
    // Any HTTP status counts as answered, a 404 or 500 too, so the caller has to look at status as
    // well.
    reply.outcome = HttpOutcome::answered;
    return reply;
}

}  // namespace net
}  // namespace orvex
