#pragma once

// The local signing API that allowed web pages and local tools call over the loopback
// interface: plain HTTP on 127.0.0.1 port 5050 and HTTPS on 127.0.0.1 port 5051, both with the
// same request handler. It refuses requests addressed to another host name (DNS rebinding) and
// web origins outside the allow-list, adds the CORS headers an allowed page needs, routes by
// method and path and answers in JSON.
//
// The e-prescription paths and the consent of hash signing belong to other parts of the
// application, which install their hooks (`medulaHandler`, `digestApproval`) once at start-up,
// before the servers start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Bytes.h"
#include "localservices/DigestRequest.h"
#include "localservices/http/LocalHTTPServer.h"
#include "pdf/PdfLtv.h"
#include "signature/SignerIdentity.h"
#include "signature/TimestampClient.h"

namespace tavremul {

// Fixed texts of the local signing API (literal Turkish, not looked up: callers match them).
namespace ServerText {

// "Geçersiz cihaz index: <index>. Mevcut cihaz sayısı: <count>."
std::string badIndex(std::string_view index, std::size_t count);

}  // namespace ServerText

// Where the two servers of the local signing API listen. The product uses the defaults; tests
// take ephemeral ports.
struct LocalSigningEndpoints {
    std::uint16_t plainPort = 5050;
    std::uint16_t tlsPort = 5051;
    std::vector<std::string> hosts = {"127.0.0.1"};
    LocalHTTPServer::Limits limits;
};

class OpenFile;

class LocalSigningService : public std::enable_shared_from_this<LocalSigningService> {
public:
    using Request = LocalHTTPServer::Request;
    using Response = LocalHTTPServer::Response;
    using Object = nlohmann::ordered_json;
    using TimePoint = std::chrono::system_clock::time_point;

    // The consent of hash signing: the PIN to sign with, or nothing when the user refused.
    using DigestApproval = std::function<std::optional<std::string>(const DigestApprovalRequest&)>;
    // The e-prescription handler for paths under "/corsservice/".
    using MedulaHandler = std::function<Response(const Request&)>;

    static constexpr std::int64_t maxBody = 68157440;  // 65 MiB

    using Endpoints = LocalSigningEndpoints;

    // Made only as a shared object: the servers' handler holds it weakly.
    static std::shared_ptr<LocalSigningService> make(Endpoints endpoints = Endpoints());
    ~LocalSigningService();
    LocalSigningService(const LocalSigningService&) = delete;
    LocalSigningService& operator=(const LocalSigningService&) = delete;

    // Starts the plain server, then the TLS server in the background. Throws
    // LocalHTTPServerError when the plain listener cannot be created; later failures of the
    // plain listener reach `onFailure`.
    void start(LocalHTTPServer::FailureCallback onFailure = nullptr);

    // Starts the TLS server on a background thread and returns at once. Its failure is kept
    // in tlsFailureText() and logged; the plain server is not affected.
    void startTLS();

    // Stops both servers' listeners; requests already accepted are still answered. The plain
    // server object stays (server()); the TLS server is dropped. The service can be started
    // again, also with startTLS() alone.
    void stop();

    // The request handler of both servers.
    Response handle(const Request& request);

    // The plain server after a successful start (kept after stop()), else null.
    std::shared_ptr<LocalHTTPServer> server() const { return server_; }
    // The TLS server while it runs, else null.
    std::shared_ptr<LocalHTTPServer> tlsServer() const;

    // Hooks, installed once at start-up before the servers start.
    static inline DigestApproval digestApproval;
    static inline MedulaHandler medulaHandler;

    // Refused web origins, newest first, each at most once, at most `maxRejected`.
    static constexpr std::size_t maxRejected = 10;
    static std::vector<std::pair<std::string, TimePoint>> rejected();
    static void noteRejected(const std::string& origin, TimePoint at);
    // Why port 5051 is not served, or nothing.
    static std::optional<std::string> tlsFailureText();
    // Empties both notes (tests only).
    static void resetNotesForTesting();
    // Waits until no TLS start runs on its background thread any more, so that the process
    // never ends while one is still at work inside OpenSSL (the application at quit, after
    // stop(); the tests before they end). False on time-out.
    static bool waitForTLSStarts(std::chrono::milliseconds limit);
    static bool waitForTLSStartsForTesting(std::chrono::milliseconds limit) {
        return waitForTLSStarts(limit);
    }

    // Answer builders shared by the endpoints.
    static Response json(int status, const Object& object);
    static Object error(const std::string& message, const std::string& code);
    // The error object of any thrown error: its localized description, the card error's code
    // (else "ERROR") and, for a card error, "pinFinalTry" / "pinCountLow" when the card told.
    static Object errorObject(const std::exception_ptr& error);

    // Reads a signed decimal integer: optional "+" or "-", digits only, within 64 bits.
    static std::optional<std::int64_t> parseIndex(std::string_view text);

    // The long-term level of a signed PDF: none, long-term data, long-term data with a
    // document timestamp.
    enum class LongTerm { none, longTerm, longTermArchive };

private:
    explicit LocalSigningService(Endpoints endpoints);

    LocalHTTPServer::Handler makeHandler();
    void runTLSStart();
    Response route(const Request& request, const std::string& path,
                   const std::optional<std::string>& origin);
    Response certificateResponse(const std::string& path);
    Response signResponse(const Request& request);
    Response digestResponse(const Request& request, const std::optional<std::string>& origin);
    // Hash signing once the request is read: the certificate, the person's consent, the card.
    static Response consentedDigests(const std::string& origin, const DigestApproval& approval,
                                     std::vector<DigestRequest::Item> documents);

public:
    // Signs a PDF as the web API does (a fixed visible stamp, the long-term level asked for):
    // the signed file, opened and already unlinked, and the long-term result.
    static std::pair<std::shared_ptr<OpenFile>, std::optional<PdfLtv::Result>> signPDF(
        ByteView pdf, const SignerIdentity& signer, bool timestamp, LongTerm longTerm,
        TimestampOutcome& stamp);

private:
    // Sets or clears the failure text on behalf of the TLS start numbered `attempt`; ignored
    // when a later start has begun.
    static void setTLSFailure(std::optional<std::string> text, std::uint64_t attempt);

    Endpoints endpoints_;
    std::shared_ptr<LocalHTTPServer> server_;
    mutable std::mutex tlsLock_;
    std::shared_ptr<LocalHTTPServer> tlsServer_;
    // Under tlsLock_: raised by stop(), so that a TLS start begun before it is dropped when it
    // ends, while one begun after it (startTLS() alone, after a stop) serves.
    std::uint64_t tlsGeneration_ = 0;
};

}  // namespace tavremul
