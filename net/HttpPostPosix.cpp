#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "net/HttpPost.h"

namespace orvex {
namespace net {

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Redirects a client follows before it gives up on a TSA.
constexpr long maxRedirects = 5;

// What the write callback collects, and whether it stopped for the bound.
struct Sink {
    std::vector<unsigned char>* body;
    std::size_t maxBody;
    bool overflowed = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* userdata) {
    Sink& sink = *static_cast<Sink*>(userdata);
    const std::size_t length = size * count;
    if (length > sink.maxBody - sink.body->size()) {
        // Taking fewer bytes than given makes libcurl stop the transfer.
        sink.overflowed = true;
        return 0;
    }
    sink.body->insert(sink.body->end(), data, data + length);
    return length;
}

HttpOutcome outcomeOf(CURLcode code, bool overflowed) {
    if (overflowed) return HttpOutcome::tooLarge;
    switch (code) {
        case CURLE_OK:
            return HttpOutcome::answered;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpOutcome::badUrl;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpOutcome::timedOut;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpOutcome::tooLarge;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpOutcome::unreachable;
        default:
            return HttpOutcome::failed;
    }
}

// libcurl guesses a scheme for a URL without one; the host only posts where
// the URL says http or https itself.
bool namesHttp(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "http" || scheme == "https";
}

}  // namespace

HttpReply httpPost(const std::string& url, const std::string& contentType,
                   const std::vector<unsigned char>& body, const HttpLimits& limits) {
    // libcurl's global state is set up once, before the first handle, and never
    // torn down: the host may post again at any time of its life.
    static std::once_flag initialised;
    static CURLcode initResult = CURLE_OK;
    std::call_once(initialised, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpReply reply;
    if (!namesHttp(url)) {
        reply.outcome = HttpOutcome::badUrl;
        reply.detail = "not an http or https URL";
        return reply;
    }
    if (initResult != CURLE_OK) {
        reply.detail = curl_easy_strerror(initResult);
        return reply;
    }
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) {
        reply.detail = "curl_easy_init failed";
        return reply;
    }
    CURL* handle = easy.get();
    const std::string header = "Content-Type: " + contentType;
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, header.c_str()));
    if (!headers) {
        reply.detail = "curl_slist_append failed";
        return reply;
    }
    // A small body needs no 100-continue round trip.
    curl_slist* withExpect = curl_slist_append(headers.get(), "Expect:");
    if (withExpect == nullptr) {
        reply.detail = "curl_slist_append failed";
        return reply;
    }

    Sink sink{&reply.body, limits.maxBody};
    char error[CURL_ERROR_SIZE] = {0};
    const long totalMs = static_cast<long>(limits.total.count());
    bool set = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // A URL of another scheme (file:, ftp:, ...) would read or send what it
    // should not, from the first request or through a redirect.
    set = set && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK;
    // A 301, 302 or 303 would otherwise turn the query into a GET without it.
    set = set && curl_easy_setopt(handle, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(body.size())) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, totalMs) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, totalMs) == CURLE_OK;
    // An answer that says it is too large is refused before its body comes.
    set = set && curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                                  static_cast<curl_off_t>(limits.maxBody)) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    // Timeouts by signal would disturb the host's own signal handling.
    set = set && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(handle, CURLOPT_USERAGENT, "orvex-data-signed") == CURLE_OK;
    if (!set) {
        reply.detail = error[0] != '\0' ? error : "curl_easy_setopt failed";
        return reply;
    }

    const CURLcode code = curl_easy_perform(handle);
    reply.outcome = outcomeOf(code, sink.overflowed);
    if (reply.outcome != HttpOutcome::answered) {
        reply.detail = error[0] != '\0' ? error : curl_easy_strerror(code);
        reply.body.clear();
        return reply;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        reply.contentType = type;
    }
    return reply;
}

}  // namespace net
}  // namespace orvex
