/*
 * Converts between desk-source JSON and the records for sign-in, device linking and the account.
 * Each reader turns away a value that is not an object before it looks at a key, then fills a
 * default-built record field by field through the DeskJSON helpers. Records nest: a link status
 * holds a token pair and an account, and an account holds its tenants. The types that also have a
 * writer use the same keys in both directions, so a key must be changed on both sides. No state is
 * kept between calls.
 */
#include "desk/model/DeskAccountModels.h"

namespace tavremul {

using namespace DeskJSON;

std::optional<TokenPair> TokenPair::fromJSON(const Json& value) {
    // An empty object passes this check, so a returned pair does not prove that a token came with
    // it; callers have to test the fields.
    if (!value.is_object()) return std::nullopt;
    TokenPair out;
    out.accessToken = text(value, "access_token");
    out.refreshToken = text(value, "refresh_token");
    out.tokenType = text(value, "token_type");
    out.userId = text(value, "user_id");
    out.expiresIn = integer(value, "expires_in");
    out.sessionId = text(value, "session_id");
    return out;
}

std::optional<ErrorBody> ErrorBody::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    ErrorBody out;
    out.detail = text(value, "detail");
    out.code = text(value, "code");
    // Stays optional, so a refusal that names no delay can be told from a delay of 0.
    out.retryAfter = integer(value, "retry_after");
    out.error = text(value, "error");
    return out;
}

OrderedJson LinkStartRequest::toJSON() const {
    // Starting from an explicit object makes a request with no fields set come out as {} and not
    // as null.
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "device_name", deviceName);
    putIfPresent(out, "platform", platform);
    putIfPresent(out, "device_kind", deviceKind);
    putIfPresent(out, "app_version", appVersion);
    putIfPresent(out, "binding", binding);
    return out;
}

std::optional<LinkStartResponse> LinkStartResponse::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    LinkStartResponse out;
    out.token = text(value, "token");
    out.approveUrl = text(value, "approve_url");
    out.matchCode = text(value, "match_code");
    out.expiresIn = integer(value, "expires_in").value_or(0);
    // A reply without "interval" gives 3, the same as the member's initial value in the header;
    // change the two together.
    out.interval = integer(value, "interval").value_or(3);
    return out;
}

std::optional<EsignChallenge> EsignChallenge::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EsignChallenge out;
    out.requestId = text(value, "request_id");
    out.challenge = text(value, "challenge");
    return out;
}

std::optional<MediaResponse> MediaResponse::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    MediaResponse out;
    out.id = text(value, "id");
    out.url = text(value, "url");
    return out;
}

std::optional<Tenant> Tenant::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Tenant out;
    out.id = text(value, "id");
    out.name = text(value, "name");
    return out;
}

OrderedJson Tenant::toJSON() const {
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "id", id);
    putIfPresent(out, "name", name);
    return out;
}

std::optional<Person> Person::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Person out;
    out.name = text(value, "name");
    out.email = text(value, "email");
    return out;
}

OrderedJson Person::toJSON() const {
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "name", name);
    putIfPresent(out, "email", email);
    return out;
}

std::optional<AccountInfo> AccountInfo::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    AccountInfo out;
    out.displayName = text(value, "display_name");
    out.email = text(value, "email");
    out.tenants = optionalList<Tenant>(value, "tenants");
    return out;
}

OrderedJson AccountInfo::toJSON() const {
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "display_name", displayName);
    putIfPresent(out, "email", email);
    // An empty list is written as [] and an absent one leaves the key out, which keeps the two
    // apart in the written form. The test also guards the dereference.
    if (tenants) out["tenants"] = array(*tenants);
    return out;
}

std::optional<LinkStatus> LinkStatus::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    LinkStatus out;
    out.status = text(value, "status");
    // Nothing ties the status text to the tokens or the account, so test each for presence before
    // use, whatever the status says.
    out.tokens = record<TokenPair>(value, "tokens");
    out.account = record<AccountInfo>(value, "account");
    return out;
}

std::optional<LinkedDevice> LinkedDevice::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    LinkedDevice out;
    out.id = text(value, "id");
    out.deviceName = text(value, "device_name");
    out.deviceKind = text(value, "device_kind");
    out.platform = text(value, "platform");
    out.city = text(value, "city");
    out.linkedAt = date(value, "linked_at");
    out.lastActiveAt = date(value, "last_active_at");
    out.isPrimary = flag(value, "is_primary");
    out.current = flag(value, "current");
    return out;
}

std::optional<LinkedDeviceList> LinkedDeviceList::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    LinkedDeviceList out;
    out.devices = list<LinkedDevice>(value, "devices");
    // Taken from its own key and not from the size of the list: two devices without "linked_count"
    // give a count of 0.
    out.linkedCount = integer(value, "linked_count").value_or(0);
    out.maxLinked = integer(value, "max_linked").value_or(0);
    return out;
}

}  // namespace tavremul
