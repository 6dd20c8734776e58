#pragma once

// The e-prescription endpoint: the national pharmacy system's web pages (and local tools) post
// the prescription XML in Base64, the user confirms in the application, and the answer carries
// the enveloping XAdES-signed XML in Base64 inside a small JSON object with Turkish keys. The
// object is encoded twice (its text is sent as a JSON string literal), as those pages expect.
// Served on 127.0.0.1 and ::1 port 3063, and under "/corsservice/" of the local signing API.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localservices/http/LocalHTTPServer.h"

namespace tavremul {

// Where the e-prescription server listens. The product uses the defaults; tests take other
// ports.
struct MedulaEndpoints {
    std::uint16_t port = 3063;
    std::vector<std::string> hosts = {"127.0.0.1", "::1"};
    LocalHTTPServer::Limits limits;
};

class MedulaService : public std::enable_shared_from_this<MedulaService> {
public:
    using Request = LocalHTTPServer::Request;
    using Response = LocalHTTPServer::Response;
    // Asked before each signing with the requester (the accepted "Origin", nothing when there
    // is none); true allows it. Called from request threads.
    using Approval = std::function<bool(const std::optional<std::string>& requester)>;

    static constexpr std::int64_t maxBody = 16777216;  // 16 MiB

    static std::shared_ptr<MedulaService> make(Approval approval,
                                               MedulaEndpoints endpoints = MedulaEndpoints());
    MedulaService(const MedulaService&) = delete;
    MedulaService& operator=(const MedulaService&) = delete;

    // Builds the server and starts it. Throws LocalHTTPServerError when it cannot start;
    // `server()` is set only after a successful start. Later listener failures reach
    // `onFailure` on the server's thread.
    void start(LocalHTTPServer::FailureCallback onFailure = nullptr);

    // The server after a successful start (callers stop it directly), else null.
    std::shared_ptr<LocalHTTPServer> server() const;

    // Answers one request; blocks while the user decides.
    Response handle(const Request& request);

    // The inner JSON text of the answer to a request body (already unwrapped).
    std::string sign(std::string_view text, const std::optional<std::string>& requester);

    // {"SONUC_KOD":"<code>","SONUC_MESAJ":"<message>","IMZALI_ERECETE_XML_BASE64_STR":"<b64>"}
    // without white space; the message is escaped as a JSON string (control characters too),
    // line breaks are removed from the Base64 text.
    static std::string xadesJSON(int code, std::string_view message, std::string_view base64 = {});
    // The inner text as a JSON string literal, with the "Content-Type" header.
    static Response wrapped(int status, std::string_view inner);

private:
    MedulaService(Approval approval, MedulaEndpoints endpoints);

    // The answer to a body that needs no consent (no PIN yet, the ping "0", bad Base64), or
    // nothing when the person is to be asked.
    static std::optional<std::string> refusalBeforeConsent(std::string_view text);

    Approval approval_;
    MedulaEndpoints endpoints_;
    mutable std::mutex lock_;
    std::shared_ptr<LocalHTTPServer> server_;
};

}  // namespace tavremul
