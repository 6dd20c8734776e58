#include "localservices/MedulaService.h"

#include <chrono>
#include <exception>

#include "foundation/Bytes.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "foundation/Wipe.h"
#include "localservices/OriginAllowlist.h"
#include "localservices/RequestLanes.h"
#include "localservices/http/ServiceText.h"
#include "records/UsageStatistics.h"
#include "secrets/PinSession.h"
#include "signature/SigningError.h"
#include "signature/XAdESSigner.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

// The fixed messages of the answers (the pages match them).
constexpr std::string_view okMessage = "OK";
constexpr std::string_view pinMessage = "Pin giriniz!";
constexpr std::string_view base64Message = "Base64 decode hatas\xC4\xB1!";
constexpr std::string_view declinedMessage =
    "\xC4\xB0mza kullan\xC4\xB1"
    "c\xC4\xB1 taraf\xC4\xB1ndan onaylanmad\xC4\xB1.";
constexpr std::string_view notLoopbackMessage =
    "Yaln\xC4\xB1z bu bilgisayardan istek kabul edilir.";
constexpr std::string_view originMessage =
    "Bu site Tavremul'a imza iste\xC4\x9Fi g\xC3\xB6nderemez.";
constexpr std::string_view hostMessage = "Bu adres Tavremul'a istek g\xC3\xB6nderemez.";
constexpr std::string_view unknownMessage = "Bilinmeyen u\xC3\xA7";

// The text inside a JSON string literal: backslashes doubled, quotes escaped, and every control
// character U+0000-U+001F as \u00XX, so that neither layer of the answer can be broken.
std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Base64 that skips every character outside the alphabet (line breaks, spaces, anything
// else); what remains must be whole groups of four with "=" padding only at the end.
std::optional<Bytes> lenientBase64(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (alphabet) kept += c;
    }
    return parseBase64(kept);
}

// The prescription a body carries: "1" and its Base64 text; nothing when it has none.
std::optional<Bytes> prescription(std::string_view text) {
    std::string_view body = ServiceText::trim(text, true);
    if (body.size() >= 2 && body.front() == '1') body.remove_prefix(1);
    std::optional<Bytes> decoded = lenientBase64(body);
    if (body.empty() || !decoded || decoded->empty()) return std::nullopt;
    return decoded;
}

std::string withoutLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return ServiceText::asciiLower(a) == ServiceText::asciiLower(b);
}

// The last piece of the path, trailing slashes and empty pieces left out.
std::string lastPiece(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Bilinmeyen hata.";
    }
}

// The session's PIN, loaded from the card's saved PIN when the session holds none. The caller
// wipes it.
void sessionPin(std::string& pin) {
    PinSession::Value value = PinSession::current();
    pin.swap(value.pin);
    wipeString(value.pin);
    if (!pin.empty()) return;
    PinSession::loadForActiveCard();
    value = PinSession::current();
    pin.swap(value.pin);
    wipeString(value.pin);
}

}  // namespace

MedulaService::MedulaService(Approval approval, MedulaEndpoints endpoints)
    : approval_(std::move(approval)), endpoints_(std::move(endpoints)) {}

std::shared_ptr<MedulaService> MedulaService::make(Approval approval, MedulaEndpoints endpoints) {
    return std::shared_ptr<MedulaService>(
        new MedulaService(std::move(approval), std::move(endpoints)));
}

void MedulaService::start(LocalHTTPServer::FailureCallback onFailure) {
    std::weak_ptr<MedulaService> weak = weak_from_this();
    auto server = std::make_shared<LocalHTTPServer>(
        endpoints_.port, endpoints_.hosts, maxBody,
        [weak](const Request& request) -> Response {
            if (auto service = weak.lock()) return service->handle(request);
            return Response{503, {}, {}};
        },
        std::nullopt, "tavremul.http.3063", endpoints_.limits);
    server->start(std::move(onFailure));  // throws: `server_` stays as it was
    std::lock_guard<std::mutex> guard(lock_);
    server_ = std::move(server);
}

std::shared_ptr<LocalHTTPServer> MedulaService::server() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_;
}

std::string MedulaService::xadesJSON(int code, std::string_view message, std::string_view base64) {
    return "{\"SONUC_KOD\":\"" + std::to_string(code) + "\",\"SONUC_MESAJ\":\"" + escaped(message) +
           "\",\"IMZALI_ERECETE_XML_BASE64_STR\":\"" + escaped(withoutLineBreaks(base64)) + "\"}";
}

MedulaService::Response MedulaService::wrapped(int status, std::string_view inner) {
    return Response{status,
                    {{"Content-Type", "application/json; charset=utf-8"}},
                    toBytes("\"" + escaped(inner) + "\"")};
}

MedulaService::Response MedulaService::handle(const Request& request) {
    if (!request.remoteIsLoopback) return wrapped(403, xadesJSON(-403, notLoopbackMessage));
    // A page on another host name that resolves to the loopback (DNS rebinding).
    if (auto host = request.header("host"); host && !LocalHTTPServer::isLoopbackHostHeader(*host))
        return wrapped(403, xadesJSON(-403, hostMessage));

    std::optional<std::string> requester;
    if (auto origin = request.header("origin"); origin && !origin->empty()) {
        if (!OriginAllowlist::isAllowed(*origin))
            return wrapped(403, xadesJSON(-403, originMessage));
        requester = *origin;
    }
    const auto requestedHeaders = request.header("access-control-request-headers");
    std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", requester.value_or("*")},
        {"Access-Control-Allow-Methods", "POST, OPTIONS"},
        {"Access-Control-Allow-Headers", requestedHeaders && !requestedHeaders->empty()
                                             ? *requestedHeaders
                                             : std::string("Content-Type")}};

    if (request.method == "OPTIONS") return Response{200, std::move(cors), {}};

    Response answer;
    if (request.method != "POST" || !equalsIgnoringCase(lastPiece(request.path), "XADESimza")) {
        answer = wrapped(
            404, "{\"SONUC_KOD\":\"-1\",\"SONUC_MESAJ\":\"" + std::string(unknownMessage) + "\"}");
    } else if (request.bodyError != 0) {
        // The body could not be kept (a full disk): the reason, not a silent refusal.
        answer = wrapped(
            200, xadesJSON(-1, localizedFormat("service_err_body_not_stored",
                                               systemErrorText(std::error_code(
                                                   request.bodyError, std::generic_category())))));
    } else {
        // The body is Base64 text (in quotes); its bytes are taken as they came.
        std::string text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        if (auto refusal = refusalBeforeConsent(text)) {
            answer = wrapped(200, *refusal);
        } else {
            // Asking the person holds no request thread, and only a few requests wait at once.
            auto self = shared_from_this();
            answer = RequestLanes::decorated(
                request,
                [self, text, requester](const Request& r) {
                    return RequestLanes::withConsent(
                        r, requester.value_or("local"),
                        [self, text, requester](const Request&) {
                            return wrapped(200, self->sign(text, requester));
                        },
                        [] {
                            return wrapped(429,
                                           xadesJSON(-429, localizedFormat("srv_consent_busy")));
                        });
                },
                [cors](Response& given) {
                    auto headers = cors;
                    headers.insert(headers.end(), given.headers.begin(), given.headers.end());
                    given.headers = std::move(headers);
                });
            return answer;
        }
    }
    cors.insert(cors.end(), answer.headers.begin(), answer.headers.end());
    answer.headers = std::move(cors);
    return answer;
}

std::optional<std::string> MedulaService::refusalBeforeConsent(std::string_view text) {
    {
        WipedText pin;
        sessionPin(pin.text);
        if (pin.text.empty()) return xadesJSON(-100, pinMessage);
    }
    if (ServiceText::trim(text, true) == "0") return xadesJSON(1, okMessage);
    if (!prescription(text)) return xadesJSON(-1, base64Message);
    return std::nullopt;
}

std::string MedulaService::sign(std::string_view text,
                                const std::optional<std::string>& requester) {
    if (auto refusal = refusalBeforeConsent(text)) return *refusal;
    const std::optional<Bytes> decoded = prescription(text);

    if (!approval_ || !approval_(requester)) return xadesJSON(-2, declinedMessage);
    // The caller hung up while the person decided: nothing is signed for nobody.
    if (auto withdrawal = ConsentWithdrawal::current(); withdrawal && withdrawal->withdrawn())
        return xadesJSON(-2, declinedMessage);

    std::string signedXml;
    try {
        // Read again, not kept from the check above: while the user decided, the session may
        // have dropped the PIN (the card refused it to another signing, or it is not to be
        // kept), and a dropped PIN must not reach the card, where it would cost a try.
        WipedText pin;
        {
            PinSession::Value value = PinSession::current();
            pin.text.swap(value.pin);
            wipeString(value.pin);
        }
        // The identity is built here rather than with SignerIdentity::card, so that the PIN
        // stays in this wiped buffer and is never copied into a callback.
        if (pin.text.empty()) throw SigningError::fromKey("core_sign_pin_not_entered");
        const CardCertificate certificate = Pkcs11::certificate();
        Pkcs11::ensureValid(certificate.der(), std::chrono::system_clock::now());
        // The prescription is signed as the caller's bytes, whatever its encoding: the
        // signature carries them unchanged, as the file signing endpoint does.
        signedXml = XAdESSigner::sign(
            std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()),
            certificate.der(), certificate.isEC(), std::chrono::system_clock::now(),
            [&pin](const Bytes& hash) { return Pkcs11::signHash(hash, pin.text); });
    } catch (...) {
        return xadesJSON(-1, "Hata: " + errorText(std::current_exception()));
    }
    UsageStatistics::increment("erecete", 1);
    return xadesJSON(1, okMessage, XmlSupport::base64(signedXml));
}

}  // namespace tavremul
