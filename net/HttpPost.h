// One HTTP POST with a bounded time and a bounded answer: what the host needs
// to ask a time-stamp authority, which the administrator names by URL. The
// platform's own client does the work (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvex {
namespace net {

struct HttpLimits {
    // From the start of the call to the last byte of the answer, connecting and
    // redirects included.
    std::chrono::milliseconds total{10000};
    // The largest body taken; reading stops as soon as an answer passes it.
    std::size_t maxBody = std::size_t{10} * 1024 * 1024;
};

enum class HttpOutcome {
    answered,     // an HTTP answer came, whatever its status
    badUrl,       // not an http or https URL the client can use
    unreachable,  // no connection (name not found, refused, TLS failed)
    timedOut,     // the time bound passed first
    tooLarge,     // the body passed maxBody
    failed,       // anything else on the way
};

struct HttpReply {
    HttpOutcome outcome = HttpOutcome::failed;
    long status = 0;          // the final HTTP status when answered
    std::string contentType;  // the final answer's Content-Type, as sent
    std::vector<unsigned char> body;
    std::string detail;  // the client's own words on a failure, for the log
};

// POSTs body with that Content-Type to url. Only http and https, the first
// request and any redirect alike; a redirect keeps the POST and its body.
HttpReply httpPost(const std::string& url, const std::string& contentType,
                   const std::vector<unsigned char>& body, const HttpLimits& limits);

}  // namespace net
}  // namespace orvex
