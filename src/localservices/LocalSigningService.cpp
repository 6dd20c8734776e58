#include "localservices/LocalSigningService.h"
#include "localservices/RequestLanes.h"

#include <condition_variable>
#include <iostream>
#include <thread>

#include "foundation/Localization.h"
#include "localservices/DeviceReport.h"
#include "localservices/LocalTLS.h"
#include "localservices/OriginAllowlist.h"
#include "localservices/http/ServiceText.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"
#include "smartcard/CardMonitor.h"

namespace tavremul {

namespace {

const char* const unknownRoute = "Bilinmeyen u\xC3\xA7: ";

// The notes shared by every instance: refused origins and why port 5051 is not served. Each
// TLS start has a number; only the latest start (and its running listener) may change the
// failure text, so a slower, older start can neither clear nor replace it.
struct Notes {
    std::mutex lock;
    std::vector<std::pair<std::string, LocalSigningService::TimePoint>> rejected;
    std::optional<std::string> tlsFailureText;
    std::uint64_t tlsAttempts = 0;
};

Notes& notes() {
    static Notes* shared = new Notes();  // never destroyed: request threads may outlive main
    return *shared;
}

// TLS starts still at work on their background threads.
struct RunningStarts {
    std::mutex lock;
    std::condition_variable idle;
    int count = 0;
};

RunningStarts& runningStarts() {
    static RunningStarts* shared = new RunningStarts();  // never destroyed, like the notes
    return *shared;
}

// Counts one TLS start from before its thread exists until everything it held is gone.
class RunningStart {
public:
    RunningStart() {
        std::lock_guard<std::mutex> guard(runningStarts().lock);
        ++runningStarts().count;
    }
    ~RunningStart() {
        RunningStarts& r = runningStarts();
        std::lock_guard<std::mutex> guard(r.lock);
        if (--r.count == 0) r.idle.notify_all();
    }
    RunningStart(const RunningStart&) = delete;
    RunningStart& operator=(const RunningStart&) = delete;
};

std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

void logLine(const std::string& line) {
    std::cerr << line << std::endl;
}

}  // namespace

std::string ServerText::badIndex(std::string_view index, std::size_t count) {
    return "Ge\xC3\xA7"
           "ersiz cihaz index: " +
           std::string(index) + ". Mevcut cihaz say\xC4\xB1s\xC4\xB1: " + std::to_string(count) +
           ".";
}

// MARK: - Life

LocalSigningService::LocalSigningService(Endpoints endpoints) : endpoints_(std::move(endpoints)) {}

LocalSigningService::~LocalSigningService() {
    if (server_) server_->stop();
    std::shared_ptr<LocalHTTPServer> tls;
    {
        std::lock_guard<std::mutex> guard(tlsLock_);
        tls = std::move(tlsServer_);
    }
    if (tls) tls->stop();
}

std::shared_ptr<LocalSigningService> LocalSigningService::make(Endpoints endpoints) {
    return std::shared_ptr<LocalSigningService>(new LocalSigningService(std::move(endpoints)));
}

LocalHTTPServer::Handler LocalSigningService::makeHandler() {
    std::weak_ptr<LocalSigningService> weak = weak_from_this();
    return [weak](const Request& request) -> Response {
        if (auto service = weak.lock()) return service->handle(request);
        return Response{503, {}, {}};
    };
}

void LocalSigningService::start(LocalHTTPServer::FailureCallback onFailure) {
    // The work folders a killed process left in the temporary folder are swept by the
    // application's start, off this (the GUI) thread.
    auto plain = std::make_shared<LocalHTTPServer>(endpoints_.plainPort, endpoints_.hosts, maxBody,
                                                   makeHandler(), std::nullopt,
                                                   "tavremul.http.5050", endpoints_.limits);
    plain->start(std::move(onFailure));  // throws: `server_` stays as it was
    server_ = plain;
    startTLS();
}

void LocalSigningService::startTLS() {
    std::weak_ptr<LocalSigningService> weak = weak_from_this();
    auto running = std::make_shared<RunningStart>();
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(tlsLock_);
        generation = tlsGeneration_;
    }
    std::uint64_t attempt;
    {
        std::lock_guard<std::mutex> guard(notes().lock);
        attempt = ++notes().tlsAttempts;
    }
    std::thread([weak, running, generation, attempt]() mutable {
        // Declared first, so released last: the start counts as running until its material,
        // service reference and servers are released.
        const std::shared_ptr<RunningStart> held = std::move(running);
        // Material first: making it may take a while and needs no service.
        std::optional<LocalTLS::Material> material;
        try {
            material = LocalTLS::storedMaterial();
            if (!material) material = LocalTLS::makeMaterial();
        } catch (const std::exception& e) {
            logLine(std::string("Tavremul 5051 not started: ") + e.what());
            setTLSFailure(std::string(e.what()), attempt);
            return;
        }
        auto service = weak.lock();
        if (!service) return;
        LocalHTTPServer::TLSOptions options = material->identity;
        if (!options.configure && (options.certificateChain.empty() || options.privateKey.empty()))
            return;                       // no identity can be made from it
        options.minimumVersion = 0x0303;  // TLS 1.2
        auto tls = std::make_shared<LocalHTTPServer>(
            service->endpoints_.tlsPort, service->endpoints_.hosts, maxBody, service->makeHandler(),
            options, "tavremul.http.5051", service->endpoints_.limits);
        try {
            tls->start([attempt](const LocalHTTPServer::Failure& failure) {
                logLine("Tavremul 5051: " + failure.text);
                setTLSFailure(failure.text, attempt);
            });
        } catch (const std::exception& e) {
            logLine(std::string("Tavremul 5051 not started: ") + e.what());
            setTLSFailure(std::string(e.what()), attempt);
            return;
        }
        if (!tls->ready()) {
            // The bind failed; the failure callback has told why by the time stop() returns.
            tls->stop();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(service->tlsLock_);
            if (service->tlsGeneration_ != generation) {
                // stop() ran while this start was under way: do not leave a listener behind.
                tls->stop();
                return;
            }
            service->tlsServer_ = tls;
        }
        setTLSFailure(std::nullopt, attempt);
        LocalTLS::requestTrustIfNeeded(*material);
    }).detach();
}

void LocalSigningService::stop() {
    if (server_) server_->stop();
    std::shared_ptr<LocalHTTPServer> tls;
    {
        std::lock_guard<std::mutex> guard(tlsLock_);
        ++tlsGeneration_;  // a TLS start still under way is dropped; a later one is not
        tls = std::move(tlsServer_);
        tlsServer_.reset();
    }
    if (tls) tls->stop();
}

bool LocalSigningService::waitForTLSStarts(std::chrono::milliseconds limit) {
    RunningStarts& r = runningStarts();
    std::unique_lock<std::mutex> guard(r.lock);
    return r.idle.wait_for(guard, limit, [&r] { return r.count == 0; });
}

std::shared_ptr<LocalHTTPServer> LocalSigningService::tlsServer() const {
    std::lock_guard<std::mutex> guard(tlsLock_);
    return tlsServer_;
}

// MARK: - Notes

std::vector<std::pair<std::string, LocalSigningService::TimePoint>>
LocalSigningService::rejected() {
    std::lock_guard<std::mutex> guard(notes().lock);
    return notes().rejected;
}

void LocalSigningService::noteRejected(const std::string& origin, TimePoint at) {
    Notes& n = notes();
    std::lock_guard<std::mutex> guard(n.lock);
    std::erase_if(n.rejected, [&](const auto& entry) { return entry.first == origin; });
    n.rejected.insert(n.rejected.begin(), {origin, at});
    if (n.rejected.size() > maxRejected) n.rejected.resize(maxRejected);
}

std::optional<std::string> LocalSigningService::tlsFailureText() {
    std::lock_guard<std::mutex> guard(notes().lock);
    return notes().tlsFailureText;
}

void LocalSigningService::setTLSFailure(std::optional<std::string> text, std::uint64_t attempt) {
    std::lock_guard<std::mutex> guard(notes().lock);
    if (attempt != notes().tlsAttempts) return;  // a newer start has the say
    notes().tlsFailureText = std::move(text);
}

void LocalSigningService::resetNotesForTesting() {
    std::lock_guard<std::mutex> guard(notes().lock);
    notes().rejected.clear();
    notes().tlsFailureText.reset();
}

// MARK: - Answers

LocalSigningService::Response LocalSigningService::json(int status, const Object& object) {
    std::string text;
    try {
        // Invalid UTF-8 from a card or a caller is replaced, so an answer is always written.
        text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        text = "{}";
    }
    return Response{status, {{"Content-Type", "application/json; charset=utf-8"}}, toBytes(text)};
}

LocalSigningService::Object LocalSigningService::error(const std::string& message,
                                                       const std::string& code) {
    Object object;
    object["success"] = false;
    object["error"] = message;
    object["code"] = code;
    return object;
}

LocalSigningService::Object LocalSigningService::errorObject(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const CardError& e) {
        Object object = error(e.message(), e.codeOr("ERROR"));
        const auto& details = e.details();
        if (auto it = details.find("son_deneme"); it != details.end())
            object["pinFinalTry"] = it->second;
        if (auto it = details.find("az_deneme"); it != details.end())
            object["pinCountLow"] = it->second;
        return object;
    } catch (const Error& e) {
        return error(e.message(), "ERROR");
    } catch (const std::system_error& e) {
        // A file system or system failure (a full disk among them) in our words, without the
        // paths of our own work files.
        return error(localizedFormat("error_system", systemErrorText(e.code())), "ERROR");
    } catch (const std::exception& e) {
        return error(e.what(), "ERROR");
    } catch (...) {
        return error("Bilinmeyen hata.", "ERROR");
    }
}

std::optional<std::int64_t> LocalSigningService::parseIndex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Magnitude up to 2^63 (the most negative value), then the sign.
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    if (magnitude == (std::uint64_t(1) << 63)) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
}

// MARK: - Requests

LocalSigningService::Response LocalSigningService::handle(const Request& request) {
    const std::string path = withoutTrailingSlashes(request.path);

    // A page on another host name that resolves to the loopback (DNS rebinding) is refused
    // before anything else, on every path.
    if (auto host = request.header("host"); host && !LocalHTTPServer::isLoopbackHostHeader(*host)) {
        return json(403, error("Bu adres Tavremul'a istek g\xC3\xB6nderemez: " + *host,
                               "HOST_NOT_ALLOWED"));
    }

    const std::optional<std::string> origin = request.header("origin");
    if (std::string_view(ServiceText::asciiLower(path)).starts_with("/corsservice/")) {
        const MedulaHandler medula = medulaHandler;
        if (!medula) return json(404, error(unknownRoute + path, "NOT_FOUND"));
        const bool page = origin && !origin->empty();
        return RequestLanes::decorated(request, medula, [page](Response& answer) {
            if (page) answer.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
        });
    }

    std::vector<std::pair<std::string, std::string>> cors;
    if (origin && !origin->empty()) {
        if (!OriginAllowlist::isAllowed(*origin)) {
            noteRejected(*origin, std::chrono::system_clock::now());
            return json(403,
                        error("Bu site Tavremul'a imza iste\xC4\x9Fi g\xC3\xB6nderemez: " + *origin,
                              "ORIGIN_NOT_ALLOWED"));
        }
        const auto requested = request.header("access-control-request-headers");
        cors = {{"Access-Control-Allow-Origin", *origin},
                {"Vary", "Origin"},
                {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                {"Access-Control-Allow-Headers", requested ? *requested : "Content-Type"},
                {"Access-Control-Allow-Private-Network", "true"}};
    }

    // The page's headers go on the answer also when it comes later, from a lane.
    return RequestLanes::decorated(
        request,
        [self = shared_from_this(), path, origin](const Request& r) {
            return self->route(r, path, origin);
        },
        [cors = std::move(cors)](Response& answer) {
            auto headers = cors;
            headers.insert(headers.end(), std::make_move_iterator(answer.headers.begin()),
                           std::make_move_iterator(answer.headers.end()));
            answer.headers = std::move(headers);
        });
}

LocalSigningService::Response LocalSigningService::route(const Request& request,
                                                         const std::string& path,
                                                         const std::optional<std::string>& origin) {
    const std::string& method = request.method;
    if (method == "OPTIONS") return Response{204, {}, {}};
    if (method == "GET" && path == "/api/health") {
        Object health;
        health["status"] = "ok";
        health["message"] =
            "Tavremul yerel imza servisi \xC3\xA7"
            "al\xC4\xB1\xC5\x9F\xC4\xB1yor";
        health["product"] = "Tavremul";
        health["version"] = "12.5";
        return json(200, health);
    }
    // What waits for the card runs on the card lane, a few at a time; the rest wait in line
    // without holding the threads that answer the health check.
    if (method == "GET" && path == "/api/devices") {
        return RequestLanes::onCardLane(request, [](const Request&) {
            return json(200, DeviceReport::response(CardMonitor::snapshot()));
        });
    }
    if (method == "GET" && path.starts_with("/api/devices/") && path.ends_with("/certificate")) {
        return RequestLanes::onCardLane(request, [self = shared_from_this(), path](const Request&) {
            return self->certificateResponse(path);
        });
    }
    const bool signing =
        method == "POST" && (path == "/api/sign-by-index" || path == "/api/sign-hash");
    if (signing && request.bodyError != 0) {
        // The upload could not be kept (a full disk): the reason in the routes' error object.
        return json(500, error(localizedFormat("service_err_body_not_stored",
                                               systemErrorText(std::error_code(
                                                   request.bodyError, std::generic_category()))),
                               "ERROR"));
    }
    if (method == "POST" && path == "/api/sign-by-index") {
        return RequestLanes::onCardLane(request, [self = shared_from_this()](const Request& r) {
            try {
                return self->signResponse(r);
            } catch (...) {
                return json(500, errorObject(std::current_exception()));
            }
        });
    }
    if (method == "POST" && path == "/api/sign-hash") return digestResponse(request, origin);
    return json(404, error(unknownRoute + method + " " + path, "NOT_FOUND"));
}

LocalSigningService::Response LocalSigningService::certificateResponse(const std::string& path) {
    constexpr std::string_view prefix = "/api/devices/";
    constexpr std::string_view suffix = "/certificate";
    const std::string index =
        path.size() >= prefix.size() + suffix.size()
            ? path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())
            : std::string();
    std::vector<DeviceReport::Object> devices;
    try {
        devices = DeviceReport::devices();
    } catch (...) {
        return json(400, errorObject(std::current_exception()));
    }
    const auto number = parseIndex(index);
    if (number && *number >= 0 && static_cast<std::uint64_t>(*number) < devices.size()) {
        const DeviceReport::Object& device = devices[static_cast<std::size_t>(*number)];
        Object answer;
        answer["success"] = true;
        auto certificate = device.find("certificate");
        answer["certificate"] = certificate != device.end() ? *certificate : Object(nullptr);
        answer["deviceInfo"] = device;
        return json(200, answer);
    }
    return json(400, error(ServerText::badIndex(index, devices.size()), "BAD_INDEX"));
}

}  // namespace tavremul
