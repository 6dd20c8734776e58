/*
 * Obtains a timestamp token by posting a DER query over a hash to each configured authority in
 * turn until one answer passes the checks. The address list is shared state behind a mutex;
 * callers get a copy of it, so the lock is not held during network traffic. The exchange with one
 * server hands the received body to tokenFromAnswer, which works without a network and decides on
 * status, imprint and signature in that order. Failures travel as exceptions, and reason() turns
 * them into text for the user.
 */
#include "signature/TimestampClient.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/Oids.h"
#include "net/BlockingHttp.h"
#include "signature/SigningError.h"
#include "signature/TimestampToken.h"

namespace tavremul::TimestampClient {

namespace {

std::mutex& urlLock() {
    static std::mutex m;
    return m;
}

std::optional<std::vector<std::string>>& replacedUrls() {
    static std::optional<std::vector<std::string>> urls;
    return urls;
}

// A variable that is set but empty gives an empty list, not the delivered one. Runs of separators
// produce no empty entries: "a, b" gives "a" and "b".
std::vector<std::string> urlsFromEnvironment() {
    const char* env = std::getenv("TAVREMUL_TSA_URLS");
    if (!env) return defaultUrls();
    std::vector<std::string> list;
    std::string current;
    // The loop has no end condition because the terminating zero must also pass through the body:
    // it closes the last address before the break.
    for (const char* p = env;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t' || *p == '\n') {
            if (!current.empty()) list.push_back(current);
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return list;
}

std::vector<DER::Node> split(const DER::Node& node) {
    return DER::parseAll(node.content);
}

}  // namespace

const std::vector<std::string>& defaultUrls() {
    static const std::vector<std::string> urls = {"http://timestamp.digicert.com",
                                                  "http://timestamp.sectigo.com"};
    return urls;
}

std::vector<std::string> urls() {
    std::scoped_lock guard(urlLock());
    // The list is filled on first use and then kept, so a later change of the environment is
    // noticed only after setUrls() has been called with an absent value.
    if (!replacedUrls()) replacedUrls() = urlsFromEnvironment();
    return *replacedUrls();
}

void setUrls(std::optional<std::vector<std::string>> replacement) {
    std::scoped_lock guard(urlLock());
    replacedUrls() = std::move(replacement);
}

Bytes request(ByteView hash) {
    std::exception_ptr last =
        std::make_exception_ptr(SigningError::fromKey("core_tsa_reason_no_answer"));
    // Any failure moves on to the next server, be it a refusal, a wrong imprint or a dead
    // connection.
    for (const auto& server : urls()) {
        try {
            return request(hash, server);
        } catch (...) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

Bytes request(ByteView hash, const std::string& server) {
    // The closing TRUE is certReq: it asks the authority to put its certificate into the token.
    // The signature check passes no certificates of its own to OpenSSL, so a token without one
    // would fail there.
    const Bytes query = DER::sequence({
        DER::integer(1),
        DER::sequence({DER::sequence({DER::oid(Oid::sha256), DER::null()}), DER::tlv(0x04, hash)}),
        Bytes{0x01, 0x01, 0xFF},
    });
    HttpRequest http;
    http.url = server;
    http.method = "POST";
    http.headers = {{"Content-Type", "application/timestamp-query"}};
    http.body = query;
    http.timeout = std::chrono::seconds(10);
    http.maxBodyBytes = maxAnswerBytes;
    return tokenFromAnswer(SyncHTTP::send(http), hash);
}

Bytes tokenFromAnswer(ByteView body, ByteView hash) {
    const DER::Node answer = DER::parse(body);
    const auto children = split(answer);
    if (children.empty()) throw SigningError::fromKey("core_cms_tsa_refused", "?");
    const auto statusInfo = split(children[0]);
    if (statusInfo.empty()) throw DER::DERError();
    const auto status = statusInfo[0].tag == 0x02 ? statusInfo[0].intValue() : std::nullopt;
    if (!status) throw SigningError::fromKey("core_cms_tsa_refused", "?");
    const auto unsignedStatus = static_cast<std::uint64_t>(*status);
    // Status 0 is granted and 1 granted with modifications. A granted answer without a token falls
    // through to the refusal below and reports "0".
    if ((unsignedStatus == 0 || unsignedStatus == 1) && children.size() > 1) {
        const DER::Node& token = children[1];
        const Bytes imprint = TimestampToken::imprint(token.raw).hash;
        // The sizes must be compared first, since std::equal reads as many bytes from hash as the
        // imprint holds.
        if (imprint.size() != hash.size() ||
            !std::equal(imprint.begin(), imprint.end(), hash.begin())) {
            throw SigningError::fromKey("core_cms_tsa_refused", "imprint");
        }
        // A token whose signature does not hold, or that is not signed for timestamping, proves
        // nothing about the time.
        if (!TimestampToken::signedByTimestampAuthority(token.raw)) {
            throw SigningError::fromKey("core_cms_tsa_refused", "signature");
        }
        return token.raw;
    }
    throw SigningError::fromKey("core_cms_tsa_refused", std::to_string(unsignedStatus));
}

std::string reason(const std::exception& failure) {
    // Transport errors are Errors too, so testing for Error first would report a lost connection
    // as a refusal.
    if (const auto* transport = dynamic_cast<const HttpTransportError*>(&failure)) {
        return localizedFormat(transport->isOffline() ? "core_tsa_reason_offline"
                                                      : "core_tsa_reason_no_answer");
    }
    // Any other error of ours (a refusal, a malformed answer: DER::DERError is an Error too).
    if (dynamic_cast<const Error*>(&failure)) return localizedFormat("core_tsa_reason_refused");
    return localizedFormat("core_tsa_reason_no_answer");
}

std::string reason(std::exception_ptr failure) {
    try {
        // Rethrowing a null pointer is undefined behaviour; a null failure gets the general text
        // at the end instead.
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return reason(e);
    } catch (...) {
    }
    return localizedFormat("core_tsa_reason_no_answer");
}

}  // namespace tavremul::TimestampClient
