/*
 * Chooses the user text for failed desk operations and builds the errors the client raises itself.
 * The constructor stores the text of that moment in the base Error, while message() works it out
 * again at each call and so follows a later change of language. The two text() functions accept
 * other failures too and choose by the exception's dynamic type, with its own description as the
 * last resort.
 */
#include "desk/client/DeskError.h"

#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "secrets/SecretVault.h"

namespace tavremul {

namespace {

// A key without the "errors_" prefix is not looked up, but still fills the code's place when there
// is no code: status 500 with key "busy" alone gives the general text with "500" and "busy".
std::string userText(int status, const std::optional<std::string>& code,
                     const std::optional<std::string>& key) {
    if (key && key->starts_with("errors_")) {
        // Getting the key itself back means the string tables do not know it, so the general text
        // is used and the user never sees the bare key.
        std::string text = localizedFormat(*key);
        if (text != *key) return text;
    }
    return localizedFormat("desk_server_error", std::to_string(status),
                           code.value_or(key.value_or(std::string())));
}

}  // namespace

// The base is initialized first, while code and key still hold their values; the moves into the
// members come after it.
DeskError::DeskError(int status, std::optional<std::string> code, std::optional<std::string> key,
                     std::optional<std::int64_t> retryAfter)
    : Error(userText(status, code, key), code.value_or(key.value_or("desk_server_error"))),
      status_(status),
      code_(std::move(code)),
      key_(std::move(key)),
      retryAfter_(retryAfter) {}

std::string DeskError::message() const {
    return userText(status_, code_, key_);
}

std::string DeskError::text(const std::exception& error) {
    if (const auto* desk = dynamic_cast<const DeskError*>(&error)) return desk->message();
    if (const auto* transport = dynamic_cast<const HttpTransportError*>(&error)) {
        if (transport->code() == HttpTransportError::Code::timedOut)
            return localizedFormat("desk_timeout");
        return localizedFormat("desk_unreachable", transport->detail());
    }
    if (const auto* vault = dynamic_cast<const SecretVaultError*>(&error))
        return localizedFormat("desk_keychain_failed", vault->message());
    return error.what();
}

// A stored exception can only be examined by throwing it again. A null pointer, or something
// thrown that is not a std::exception, ends in the general text with status "0".
std::string DeskError::text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return text(e);
    } catch (...) {
    }
    return localizedFormat("desk_server_error", "0", std::string());
}

DeskError DeskError::notConfigured() {
    return DeskError(0, "NOT_CONFIGURED", "errors_desk_not_configured");
}
// Keeps the status passed in, whereas the three errors below use a fixed 502. All four share one
// key and so one user text; only the code tells them apart.
DeskError DeskError::badResponse(int status) {
    return DeskError(status, "BAD_RESPONSE", "errors_desk_bad_response");
}
DeskError DeskError::badTokenPair() {
    return DeskError(502, "BAD_TOKEN_PAIR", "errors_desk_bad_response");
}
DeskError DeskError::badDownloadURL() {
    return DeskError(502, "BAD_DOWNLOAD_URL", "errors_desk_bad_response");
}
DeskError DeskError::badLinkStart() {
    return DeskError(502, "BAD_LINK_START", "errors_desk_bad_response");
}
DeskError DeskError::invalidToken() {
    return DeskError(401, "AUTH_INVALID_TOKEN", "errors_auth_invalid_token");
}
DeskError DeskError::sessionRevoked() {
    return DeskError(401, "AUTH_SESSION_REVOKED", "errors_auth_session_revoked");
}
// This and the next two are raised by uploadSupportImage before it sends anything, with the
// statuses HTTP has for such requests.
DeskError DeskError::mediaEmpty() {
    return DeskError(400, "EMPTY", "errors_media_empty");
}
DeskError DeskError::mediaTooLarge() {
    return DeskError(413, "TOO_LARGE", "errors_media_too_large");
}
DeskError DeskError::mediaUnsupported() {
    return DeskError(415, "UNSUPPORTED", "errors_media_unsupported");
}

}  // namespace tavremul
