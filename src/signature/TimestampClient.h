#pragma once

// RFC 3161 timestamp tokens over a SHA-256 hash from an ordered list of timestamp authorities,
// and the small record through which a signing call tells its caller what became of a requested
// timestamp.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

// Written by the signer, read by the caller after one signing call.
struct TimestampOutcome {
    bool requested = false;            // a timestamp was asked for
    bool added = false;                // a token was obtained and embedded
    std::optional<std::string> error;  // the localized reason when the attempt failed
};

namespace TimestampClient {

// The largest timestamp answer accepted.
inline constexpr std::size_t maxAnswerBytes = std::size_t(1) << 20;

// The authorities as delivered: two public RFC 3161 services over plain HTTP, first tried first.
const std::vector<std::string>& defaultUrls();

// The authority list in use: read once per process from the environment variable
// "TAVREMUL_TSA_URLS" (addresses separated by blanks or commas) or the delivered list, unless
// replaced with setUrls().
std::vector<std::string> urls();

// Replaces the authority list (a setting, or tests); absent restores the delivered behaviour.
void setUrls(std::optional<std::vector<std::string>> replacement);

// A token from the first authority that gives a usable one; fails with the last failure met
// (SigningError "core_tsa_reason_no_answer" when the list is empty).
Bytes request(ByteView hash);

// One exchange with one authority. The token is used only when it is granted, its imprint is
// the hash sent and its signature verifies with the timestamping certificate it carries.
Bytes request(ByteView hash, const std::string& server);

// The token of one authority's answer (a DER TimeStampResp) to a query over `hash`: the answer
// must be granted, its imprint must be `hash` and its signature must verify with the
// timestamping certificate it carries. Throws DER::DERError or SigningError "core_cms_tsa_refused".
Bytes tokenFromAnswer(ByteView answer, ByteView hash);

// The localized reason of a failure of request(), for TimestampOutcome::error. Never fails.
std::string reason(const std::exception& failure);
std::string reason(std::exception_ptr failure);

}  // namespace TimestampClient

}  // namespace tavremul
