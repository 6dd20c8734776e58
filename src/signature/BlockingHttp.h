#pragma once

// The one blocking HTTP exchange of the engine (timestamps, OCSP, CRL and issuer downloads). It
// blocks the calling thread, so callers run it off the GUI thread. Only http and https are
// spoken, every exchange is bounded by its time-out, and the body is capped while it streams in.
// The transport is an interface so that tests can replace it.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    std::chrono::milliseconds timeout{10000};
    // Answers longer than this fail with SigningError "core_ltv_response_too_large".
    std::size_t maxBodyBytes = std::size_t(32) << 20;
};

struct HttpResponse {
    long status = 0;  // 0 when the answer was not HTTP
    Bytes body;
};

// A failure below HTTP: no connection, no name, time-out, lost connection, TLS, bad address.
class HttpTransportError : public std::exception {
public:
    enum class Code {
        notConnectedToInternet,
        networkConnectionLost,
        cannotFindHost,
        dnsLookupFailed,
        cannotConnectToHost,
        timedOut,
        unsupportedURL,
        tooManyRedirects,
        secureConnectionFailed,
        other,
    };

    HttpTransportError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

    Code code() const noexcept { return code_; }
    // The transport's own description (for logs and diagnosis, not for people).
    const std::string& detail() const noexcept { return detail_; }
    // True for the failures that mean "no network" rather than "no answer".
    bool isOffline() const noexcept;
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    Code code_;
    std::string detail_;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Performs one exchange. Throws HttpTransportError for transport failures and SigningError
    // when the body grows beyond request.maxBodyBytes.
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

// libcurl: http/https only (also on redirects), no signals, the request's time-out for the
// whole exchange, certificates checked for https.
class CurlTransport : public HttpTransport {
public:
    HttpResponse perform(const HttpRequest& request) override;
};

namespace SyncHTTP {

// The response body of a status-200 answer; fails with the transport error unchanged or with
// SigningError "core_cms_http_failed" carrying the status.
Bytes send(const HttpRequest& request);

// The transport used by send(); libcurl unless replaced.
std::shared_ptr<HttpTransport> transport();
// Replaces the transport (nullptr restores libcurl). Tests only.
void setTransport(std::shared_ptr<HttpTransport> transport);

}  // namespace SyncHTTP

}  // namespace tavremul
