/*
 * Sends one HTTP request through libcurl on the calling thread and returns the final answer.
 * CurlTransport::perform loops over hops: exchange makes one curl transfer, then the redirect
 * target is judged by origin and policy, and the request copy is rewritten for the next hop.
 * Curl's callbacks fill a body sink and a header list that live on the stack of exchange, so they
 * are valid just for that transfer. Failures leave as exceptions, with the sink's own reason
 * taking precedence over curl's code. SyncHTTP keeps one process-wide transport behind a mutex and
 * accepts only status 200.
 */
#include "net/BlockingHttp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

#include "foundation/Error.h"
#include "net/OwnedCurl.h"

namespace tavremul {

namespace {

// Collects the body of one transfer, in memory while fd is negative and in the file otherwise. The
// callback can only tell curl to stop, so tooLarge and writeError keep the reason for exchange to
// read afterwards. The descriptor is borrowed from BodyFile, which closes it.
struct Sink {
    Bytes body;
    std::size_t limit = 0;
    bool tooLarge = false;
    int fd = -1;  // the body file, when the body goes to one
    std::size_t written = 0;
    int writeError = 0;
};

// Curl's body callback: returning anything but n makes the transfer fail. The limit is tested
// before a block is stored, so no part of an oversized block is kept. With a limit of 10 and 8
// bytes held, a block of 2 fits, while a block of 3 gives 11 and stops the transfer.
std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::size_t held = sink->fd >= 0 ? sink->written : sink->body.size();
    if (held + n > sink->limit) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    if (sink->fd < 0) {
        sink->body.insert(sink->body.end(), data, data + n);
        return n;
    }
    // The system may accept only part of a block: of 10 bytes it may take 4, and the next round
    // then offers the remaining 6. An interrupted call is repeated with nothing counted.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A result of 0 sets no errno, so EIO stands in; otherwise writeError could stay 0 and
            // the failure would lose its cause.
            sink->writeError = w < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    // Counted once the whole block is on disk, since the limit test of the next block relies on
    // this total.
    sink->written += n;
    return n;
}

// The body file of one exchange, closed on every path.
struct BodyFile {
    int fd = -1;
    explicit BodyFile(const std::filesystem::path& path) {
        // No path leaves fd at -1, which is what makes the sink keep the body in memory.
        if (path.empty()) return;
        // O_TRUNC drops what an earlier hop wrote, so a redirect's own body does not precede the
        // final one. O_NOFOLLOW makes the open fail when the last path component is a symbolic
        // link. The mode applies only to a newly created file; an existing one keeps its
        // permissions.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            throw std::filesystem::filesystem_error(
                "open", path, std::error_code(errno, std::generic_category()));
        }
    }
    ~BodyFile() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused for another file.
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
};

// Must run before the first easy handle is made. Threads that arrive together wait in call_once
// until the one initialisation has finished.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds up to whole MiB for the error message: 33554432 bytes give "32", one byte more gives
// "33", and a 1-byte limit reads "1" rather than "0".
std::string mibText(std::size_t bytes) {
    const std::size_t mib = std::size_t(1) << 20;
    return std::to_string((bytes + mib - 1) / mib);
}

// Sorts curl's many codes into the few kinds callers tell apart; a code not listed becomes other.
// The text is curl's general description, followed by the detail of this transfer when the error
// buffer holds one.
HttpTransportError transportError(CURLcode code, long osErrno, const char* detail) {
    using C = HttpTransportError::Code;
    C kind = C::other;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = C::cannotFindHost;
            break;
        case CURLE_COULDNT_CONNECT:
            // Curl reports one code for every failed connect, so the system's errno separates a
            // missing route or a network that is down from a host that did not accept the
            // connection.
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
    if (detail && *detail) text += ": " + std::string(detail);
    return HttpTransportError(kind, text);
}

std::mutex& transportLock() {
    static std::mutex m;
    return m;
}

// The reference is to the shared slot itself, so hold transportLock() for as long as it is read or
// assigned. An empty slot means that transport() has to create the default.
std::shared_ptr<HttpTransport>& currentTransport() {
    static std::shared_ptr<HttpTransport> t;
    return t;
}

// These strings become the code of the Error base, so changing one changes what callers see. There
// is no default label, which lets a compiler warn when a new enumerator has no name here.
const char* codeName(HttpTransportError::Code code) {
    using Code = HttpTransportError::Code;
    switch (code) {
        case Code::notConnectedToInternet:
            return "notConnectedToInternet";
        case Code::networkConnectionLost:
            return "networkConnectionLost";
        case Code::cannotFindHost:
            return "cannotFindHost";
        case Code::dnsLookupFailed:
            return "dnsLookupFailed";
        case Code::cannotConnectToHost:
            return "cannotConnectToHost";
        case Code::timedOut:
            return "timedOut";
        case Code::unsupportedURL:
            return "unsupportedURL";
        case Code::tooManyRedirects:
            return "tooManyRedirects";
        case Code::redirectRefused:
            return "redirectRefused";
        case Code::secureConnectionFailed:
            return "secureConnectionFailed";
        case Code::badServerResponse:
            return "badServerResponse";
        case Code::cancelled:
            return "cancelled";
        case Code::other:
            break;
    }
    return "other";
}

}  // namespace

HttpTransportError::HttpTransportError(Code code, std::string detail)
    : Error(std::move(detail), codeName(code)), code_(code) {}

// A failed name lookup counts as offline because it is what a machine without a network usually
// meets first. A time-out or a refused connection does not count.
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

namespace {

// Curl calls this once for each header line, including the status line and the closing blank line.
// "Content-Type: text/plain" with its CR LF is stored as the name "Content-Type" and the value
// "text/plain". Lines without a colon, or starting with one, are skipped. The full n is returned
// even then, because any other count aborts the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new answer begins (an interim 1xx or a redirect hop)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
}

// Curl calls this repeatedly during a transfer, also while no data moves, so a raised flag is
// noticed on a stalled connection too. The abort arrives in exchange as CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(user);
    return flag->load() ? 1 : 0;  // non-zero aborts the transfer
}

// Folds only A to Z, independent of the locale; other bytes must match exactly. Used for header
// names, schemes and hosts.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An address's origin, scheme, host and port as libcurl itself reads them (so the check sees what
// curl would connect to); the port is the scheme's default when the address names none.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

// Gives nullopt when curl cannot parse the address or a part is missing, which callers treat as
// not matching. The port is asked for with CURLU_DEFAULT_PORT, so an https address without a port
// yields "443" and equals one that spells out 443.
std::optional<Origin> originOf(const std::string& url) {
    const Owned<CURLU> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = curlUrlPart(handle.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    auto host = curlUrlPart(handle.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    std::optional<std::string> port;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        text) {
        port = text;
        curl_free(text);
    }
    if (!port) return std::nullopt;
    return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// An address that could not be parsed equals nothing, not even itself, so doubt leads to a refused
// redirect or dropped credentials.
bool sameOrigin(const std::optional<Origin>& a, const std::optional<Origin>& b) {
    return a && b && asciiEqualIgnoringCase(a->scheme, b->scheme) &&
           asciiEqualIgnoringCase(a->host, b->host) && a->port == b->port;
}

// Headers that carry a credential; they never travel to another origin.
bool isCredentialHeader(std::string_view name) {
    for (const char* credential : {"Authorization", "Proxy-Authorization", "Cookie"})
        if (asciiEqualIgnoringCase(name, credential)) return true;
    return false;
}

struct Exchange {
    HttpResponse response;
    std::string redirectTo;  // where a 3xx answer points
};

// Makes a single transfer and never follows a redirect, only reports its target. An HTTP error
// status is a normal result here; exceptions are for a body that is too large or cannot be
// written, for cancellation and for transport failures. The body file is opened before anything is
// sent, so an unusable path fails without network traffic.
Exchange exchange(const HttpRequest& request, std::chrono::milliseconds timeout,
                  const std::filesystem::path& trustedRoots) {
    globalInit();
    const CurlEasy curl(curl_easy_init());
    if (!curl) throw HttpTransportError(HttpTransportError::Code::other, "curl_easy_init");
    CURL* h = curl.get();
    Sink sink;
    sink.limit = request.maxBodyBytes;
    BodyFile file(request.bodyFile);
    sink.fd = file.fd;
    Exchange result;
    char errorText[CURL_ERROR_SIZE] = {0};
    // Curl reads a time-out of 0 as no limit, so the value is kept at 1 ms or more.
    const long timeoutMs = std::max(1L, static_cast<long>(timeout.count()));

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the caller follows, hop by hop
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.response.headers);
    // Lets curl refuse a body whose announced length is over the limit before it arrives. Answers
    // without a length, and a limit of 0, which curl takes as no limit, are left to the count in
    // write.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    if (!trustedRoots.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, trustedRoots.c_str());
        // Clears curl's default certificate directory; otherwise the roots found there would be
        // accepted beside those of the given file.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (request.cancelled) {
        // Progress reporting is off by default, and without this line curl would not call
        // onProgress.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancelled.get());
    }
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // Curl keeps this pointer without copying, so the request must stay unchanged until the
        // transfer ends. The explicit size lets the body contain zero bytes, where curl would
        // otherwise measure it as a C string.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        // POSTFIELDS below would make curl send POST; the custom method name overrides that. A GET
        // reaches neither branch, so a body set on it is not sent.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
    }
    // Only the caller's headers: no "Accept" or "Expect: 100-continue" of curl's own.
    Owned<curl_slist> headers;
    const auto add = [&headers](const std::string& line) {
        // On failure curl leaves the list as it was: a request never goes out short of a header.
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (!longer) throw std::bad_alloc();
        (void)headers.release();
        // append returns the head of the same list, so the old pointer is released first;
        // resetting while still owning it would free the list just extended.
        headers.reset(longer);
    };
    add("Accept:");
    add("Expect:");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode code = curl_easy_perform(h);

    // A stop by the sink reaches curl as a general write error, so the sink is asked before the
    // code. Otherwise a full disk or an oversized body would be reported as a transport failure.
    if (sink.writeError != 0) {
        throw std::filesystem::filesystem_error(
            "write", request.bodyFile, std::error_code(sink.writeError, std::generic_category()));
    }
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        throw Error::fromKey("core_ltv_response_too_large", mibText(request.maxBodyBytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw HttpTransportError(HttpTransportError::Code::cancelled, "request cancelled");
    }
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        throw transportError(code, osErrno, errorText);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.response.status);
    result.response.body = std::move(sink.body);
    char* location = nullptr;
    // Curl gives the target as an absolute address, with a relative Location already resolved
    // against the current one. The string belongs to the handle and is copied before the handle is
    // freed.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location) result.redirectTo = location;
    return result;
}

// The request for the next hop of a redirect, by the rules browsers and curl share: 303 turns
// every method but HEAD into a GET without body, 301 and 302 do that to POST; 307 and 308 keep
// method and body.
void rewriteForRedirect(HttpRequest& request, long status, std::string location) {
    // A POST answered with 302 becomes a GET without body, while a PUT answered with 302 stays a
    // PUT with its body. The two headers removed further down describe a body that is no longer
    // sent.
    request.url = std::move(location);
    const bool toGet = (status == 303 && request.method != "HEAD" && request.method != "GET") ||
                       ((status == 301 || status == 302) && request.method == "POST");
    if (!toGet) return;
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const auto& header) {
        return asciiEqualIgnoringCase(header.first, "Content-Type") ||
               asciiEqualIgnoringCase(header.first, "Content-Length");
    });
}

}  // namespace

// When a name occurs several times only the first value is returned; read headers directly to see
// the others.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (asciiEqualIgnoringCase(key, name)) return value;
    return std::nullopt;
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
    if (request.cancelled && request.cancelled->load()) {
        throw HttpTransportError(HttpTransportError::Code::cancelled, "request cancelled");
    }
    // Redirects are followed here, hop by hop, so that each target is checked before any byte
    // goes to it and no credential follows the request to another origin; the time-out still
    // bounds the whole exchange.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + request.timeout;
    // The hops change this copy, so the caller's request keeps its address, method, headers and
    // body.
    HttpRequest current = request;
    for (int hop = 0;; ++hop) {
        // Each hop gets what is left of one budget: with 10000 ms and a first hop of 4000 ms, the
        // second may take about 6000. A remainder below 1 ms is cut to 0 and counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw HttpTransportError(HttpTransportError::Code::timedOut, "time-out on redirect");
        }
        Exchange result = exchange(current, left, trustedRoots_);
        const long status = result.response.status;
        // A 3xx without a target, such as 304, is a final answer and goes to the caller as it is.
        if (result.redirectTo.empty() || status < 300 || status > 399) return result.response;
        // Hop 0 is the original request, so up to 11 requests are sent; if the eleventh is
        // answered with a redirect too, the exchange fails.
        if (hop == 10) {
            throw HttpTransportError(HttpTransportError::Code::tooManyRedirects,
                                     "more than 10 redirects");
        }
        // Taken before rewriteForRedirect replaces current.url, because the comparison needs the
        // address that sent the redirect.
        const auto from = originOf(current.url);
        const auto target = originOf(result.redirectTo);
        bool allowed = target && (asciiEqualIgnoringCase(target->scheme, "https") ||
                                  asciiEqualIgnoringCase(target->scheme, "http"));
        if (request.redirects == HttpRedirects::httpsOnly)
            allowed = target && asciiEqualIgnoringCase(target->scheme, "https");
        if (request.redirects == HttpRedirects::sameOrigin) allowed = sameOrigin(from, target);
        if (!allowed) {
            throw HttpTransportError(request.redirects == HttpRedirects::follow
                                         ? HttpTransportError::Code::unsupportedURL
                                         : HttpTransportError::Code::redirectRefused,
                                     "redirect to " + result.redirectTo +
                                         (request.redirects == HttpRedirects::sameOrigin
                                              ? " refused: another origin (scheme, host or port)"
                                              : " refused: not an allowed address"));
        }
        if (!sameOrigin(from, target)) {
            // What is removed stays removed: when a redirect goes from one origin to another and
            // back, the last hop carries no credentials either.
            std::erase_if(current.headers,
                          [](const auto& header) { return isCredentialHeader(header.first); });
        }
        rewriteForRedirect(current, status, std::move(result.redirectTo));
    }
}

namespace SyncHTTP {

// Creates the default on first use. The caller gets its own shared reference, so a transport
// replaced during an exchange lives until that exchange ends.
std::shared_ptr<HttpTransport> transport() {
    std::scoped_lock guard(transportLock());
    if (!currentTransport()) currentTransport() = std::make_shared<CurlTransport>();
    return currentTransport();
}

void setTransport(std::shared_ptr<HttpTransport> replacement) {
    std::scoped_lock guard(transportLock());
    currentTransport() = std::move(replacement);
}

// Every status but 200 is an error here, including other successes such as 204. When the request
// names a body file, CurlTransport puts the content there and the returned bytes are empty.
Bytes send(const HttpRequest& request) {
    const HttpResponse response = transport()->perform(request);
    if (response.status == 200) return response.body;
    throw Error::fromKey("core_cms_http_failed", static_cast<long long>(response.status));
}

}  // namespace SyncHTTP

}  // namespace tavremul
