#pragma once

// The records of a desk source concerning the user's account and this machine: the token pair of
// every sign-in path, the error body of a refused request, the device link, the card sign-in
// challenge, the image upload answer, the account with its tenants, the person record envelopes
// use, and the linked devices. Fields are in wire order; fromJSON never fails on a field (see
// DeskJSON.h) and gives nothing only when the value is not a JSON object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/model/DeskJSON.h"

namespace tavremul {

// The tokens a desk source hands out (approved link, card sign-in, refresh).
struct TokenPair {
    std::optional<std::string> accessToken;   // "access_token"
    std::optional<std::string> refreshToken;  // "refresh_token"
    std::optional<std::string> tokenType;     // "token_type"
    std::optional<std::string> userId;        // "user_id"
    std::optional<std::int64_t> expiresIn;    // "expires_in", seconds
    std::optional<std::string> sessionId;     // "session_id"

    static std::optional<TokenPair> fromJSON(const DeskJSON::Json& value);
    bool operator==(const TokenPair&) const = default;
};

// The JSON body of a refused request.
struct ErrorBody {
    std::optional<std::string> detail;       // "detail"
    std::optional<std::string> code;         // "code"
    std::optional<std::int64_t> retryAfter;  // "retry_after", seconds
    std::optional<std::string> error;        // "error"

    static std::optional<ErrorBody> fromJSON(const DeskJSON::Json& value);
    bool operator==(const ErrorBody&) const = default;
};

// The body of the device-link start request (written only; every field only when present).
struct LinkStartRequest {
    std::optional<std::string> deviceName;  // "device_name"
    std::optional<std::string> platform;    // "platform"
    std::optional<std::string> deviceKind;  // "device_kind"
    std::optional<std::string> appVersion;  // "app_version"
    std::optional<std::string> binding;     // "binding"

    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const LinkStartRequest&) const = default;
};

// The answer of the device-link start.
struct LinkStartResponse {
    std::optional<std::string> token;       // "token"
    std::optional<std::string> approveUrl;  // "approve_url"
    std::optional<std::string> matchCode;   // "match_code"
    std::int64_t expiresIn = 0;             // "expires_in", seconds
    std::int64_t interval = 3;              // "interval", seconds between status polls

    static std::optional<LinkStartResponse> fromJSON(const DeskJSON::Json& value);
    bool operator==(const LinkStartResponse&) const = default;
};

// The answer of the card sign-in challenge request.
struct EsignChallenge {
    std::optional<std::string> requestId;  // "request_id"
    std::optional<std::string> challenge;  // "challenge", Base64

    static std::optional<EsignChallenge> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EsignChallenge&) const = default;
};

// The answer of an image upload.
struct MediaResponse {
    std::optional<std::string> id;   // "id"
    std::optional<std::string> url;  // "url"

    static std::optional<MediaResponse> fromJSON(const DeskJSON::Json& value);
    bool operator==(const MediaResponse&) const = default;
};

// An organisation of the account; also the tenant of an envelope. Read and written.
struct Tenant {
    std::optional<std::string> id;    // "id"
    std::optional<std::string> name;  // "name"

    static std::optional<Tenant> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const Tenant&) const = default;
};

// A person named in desk records (sender, actor, delegate). Read and written.
struct Person {
    std::optional<std::string> name;   // "name"
    std::optional<std::string> email;  // "email"

    static std::optional<Person> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const Person&) const = default;
};

// The linked account. Read and written (the desk cache keeps it).
struct AccountInfo {
    std::optional<std::string> displayName;      // "display_name"
    std::optional<std::string> email;            // "email"
    std::optional<std::vector<Tenant>> tenants;  // "tenants"; absent is not the empty list

    static std::optional<AccountInfo> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const AccountInfo&) const = default;
};

// The answer of one device-link status poll.
struct LinkStatus {
    std::optional<std::string> status;   // "status"
    std::optional<TokenPair> tokens;     // "tokens"
    std::optional<AccountInfo> account;  // "account"

    static std::optional<LinkStatus> fromJSON(const DeskJSON::Json& value);
    bool operator==(const LinkStatus&) const = default;
};

// One device linked to the account.
struct LinkedDevice {
    std::optional<std::string> id;                    // "id"
    std::optional<std::string> deviceName;            // "device_name"
    std::optional<std::string> deviceKind;            // "device_kind"
    std::optional<std::string> platform;              // "platform"
    std::optional<std::string> city;                  // "city"
    std::optional<DeskJSON::TimePoint> linkedAt;      // "linked_at"
    std::optional<DeskJSON::TimePoint> lastActiveAt;  // "last_active_at"
    bool isPrimary = false;                           // "is_primary"
    bool current = false;                             // "current": the entry of the asking device

    static std::optional<LinkedDevice> fromJSON(const DeskJSON::Json& value);
    bool operator==(const LinkedDevice&) const = default;
};

// The answer of the linked-devices request.
struct LinkedDeviceList {
    std::vector<LinkedDevice> devices;  // "devices"
    std::int64_t linkedCount = 0;       // "linked_count"
    std::int64_t maxLinked = 0;         // "max_linked"

    static std::optional<LinkedDeviceList> fromJSON(const DeskJSON::Json& value);
    bool operator==(const LinkedDeviceList&) const = default;
};

}  // namespace tavremul
