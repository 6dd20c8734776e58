/*
 * Runs one HTTP exchange through libcurl and turns its outcome into a response, a transport error
 * or a signing error. send() asks for the shared transport, calls its perform() and passes on the
 * body of a status-200 answer. CurlTransport::perform() sets up a fresh handle, collects the body
 * in a capped Sink on its own stack and maps curl's result code to an HttpTransportError. The
 * transport pointer is process-wide state behind a mutex; the lock is released before the exchange
 * begins, so a slow server does not hold up other callers.
 */
#include "signature/BlockingHttp.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "signature/SigningError.h"

namespace tavremul {

namespace {

struct Sink {
    Bytes body;
    std::size_t limit = 0;
    bool tooLarge = false;
};

// libcurl takes a return value other than size * count as a failure and ends the transfer. The
// flag tells perform() that the cap was the cause. With a limit of 10 and 8 bytes held, a chunk of
// 2 still fits, while a chunk of 3 is refused whole.
std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->limit) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

void globalInit() {
    static std::once_flag once;
    // libcurl's global set-up has to come before the first handle; threads that arrive together
    // wait here until it is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up to whole MiB: 32 << 20 bytes give "32", one byte more gives "33".
std::string mibText(std::size_t bytes) {
    const std::size_t mib = std::size_t(1) << 20;
    return std::to_string((bytes + mib - 1) / mib);
}

HttpTransportError transportError(CURLcode code, long osErrno, const char* detail) {
    using C = HttpTransportError::Code;
    C kind = C::other;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = C::cannotFindHost;
            break;
        case CURLE_COULDNT_CONNECT:
            // curl uses one code for a refused connection and for a missing route; the system's
            // errno tells them apart. ENETUNREACH counts as offline, ECONNREFUSED does not.
            kind = (osErrno == ENETUNREACH || osErrno == ENETDOWN || osErrno == EHOSTUNREACH)
                       ? C::notConnectedToInternet
                       : C::cannotConnectToHost;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            kind = C::timedOut;
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            kind = C::networkConnectionLost;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            kind = C::unsupportedURL;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = C::tooManyRedirects;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            kind = C::secureConnectionFailed;
            break;
        default:
            break;
    }
    std::string text = curl_easy_strerror(code);
    // The error buffer may have stayed empty; then the general text stands alone, without a
    // dangling colon.
    if (detail && *detail) text += ": " + std::string(detail);
    return HttpTransportError(kind, text);
}

std::mutex& transportLock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<HttpTransport>& currentTransport() {
    static std::shared_ptr<HttpTransport> t;
    return t;
}

}  // namespace

bool HttpTransportError::isOffline() const noexcept {
    switch (code_) {
        case Code::notConnectedToInternet:
        case Code::networkConnectionLost:
        case Code::cannotFindHost:
        case Code::dnsLookupFailed:
            return true;
        default:
            return false;
    }
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
    globalInit();
    // The deleter also frees the handle on the paths that throw.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpTransportError(HttpTransportError::Code::other, "curl_easy_init");
    CURL* h = curl.get();
    Sink sink;
    sink.limit = request.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {0};
    const long timeoutMs = static_cast<long>(request.timeout.count());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Without this, libcurl may use signals for time-outs during name lookup, which does not suit
    // a process with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Connecting may use up the whole budget, but the total limit above still covers connecting
    // and transfer together.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Refuses early when the server announces a length above the cap; write() catches the bodies
    // that come without an announced length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so request.body must stay unchanged until the
        // transfer ends. The explicit size lets binary bodies contain zero octets.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        // Changes just the method word; request.body is not sent on this path.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Only the caller's headers: no "Accept" or "Expect: 100-continue" of curl's own.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(h);
    // curl reads the list during the transfer, so it can't be freed sooner; freeing it here,
    // before the throws below, keeps them from leaking it.
    curl_slist_free_all(headers);

    // Must come before the general check: an abort by write() surfaces as a curl write error,
    // which transportError() would report as "other".
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        throw SigningError::fromKey("core_ltv_response_too_large", mibText(request.maxBodyBytes));
    }
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        throw transportError(code, osErrno, errorText);
    }
    HttpResponse response;
    // After redirects this is the status of the last answer.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(sink.body);
    return response;
}

namespace SyncHTTP {

// Hands out a shared copy, so an exchange under way keeps its transport alive even if
// setTransport() swaps it meanwhile.
std::shared_ptr<HttpTransport> transport() {
    std::scoped_lock guard(transportLock());
    if (!currentTransport()) currentTransport() = std::make_shared<CurlTransport>();
    return currentTransport();
}

void setTransport(std::shared_ptr<HttpTransport> replacement) {
    std::scoped_lock guard(transportLock());
    currentTransport() = std::move(replacement);
}

Bytes send(const HttpRequest& request) {
    const HttpResponse response = transport()->perform(request);
    // Other success codes, such as 204, fail as well.
    if (response.status == 200) return response.body;
    throw SigningError::fromKey("core_cms_http_failed", static_cast<long long>(response.status));
}

}  // namespace SyncHTTP

}  // namespace tavremul
