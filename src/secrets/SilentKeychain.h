#pragma once

// The application's few secrets (saved card PINs, desk tokens, the local TLS material) live as
// items of the user's Secret Service (the login keyring), identified by a service text and an
// account text. No access may ever ask the user anything: nothing here unlocks a collection or
// follows a prompt. An item that would need the user answers with a locked status instead, and
// for that case every account has a twin whose account is the plain one followed by "#app":
// reads prefer the twin, writes go to the twin once it exists or when the plain item is locked.
//
// Every operation returns a status number instead of throwing; the numbers are this system's
// own (they keep the values the stored-secret callers have always compared against).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

using KeychainStatus = std::int32_t;

namespace SilentKeychain {

inline constexpr KeychainStatus statusSuccess = 0;
// No such item.
inline constexpr KeychainStatus statusItemNotFound = -25300;
// The item or its collection is locked; opening it would need the user.
inline constexpr KeychainStatus statusInteractionNotAllowed = -25308;
// The store refused the access.
inline constexpr KeychainStatus statusAuthFailed = -25293;
// No secret store at all: no D-Bus session bus, or no Secret Service on it.
inline constexpr KeychainStatus statusNotAvailable = -25291;
// The store did not answer in time, or failed in a way none of the above describes.
inline constexpr KeychainStatus statusIOError = -36;

// The statuses that mean "locked, would need the user".
bool isLocked(KeychainStatus status);

// A short English description of a status (empty for an unknown one).
std::string statusMessage(KeychainStatus status);

struct ReadResult {
    std::optional<Bytes> value;
    KeychainStatus status = statusItemNotFound;
};

// Reads the item of (service, account): the "#app" twin first, then the plain account. The
// first that yields a value ends the read with status 0. Otherwise the status is not-found,
// replaced by each try's status that is not not-found (so a locked twin followed by a missing
// plain item reports the locked status).
ReadResult read(const std::string& service, const std::string& account);

// Writes the value with the "#app" twin rule: the twin when it exists or when the plain item is
// locked (or its write answers locked), otherwise the plain item. Returns the status of the
// write that counted.
KeychainStatus write(const std::string& service, const std::string& account, ByteView value);

// Deletes the items of the service with that account (every account of the service when the
// account is absent). Exactly one account: the twin is a separate account and is deleted by
// its own call. 0 when something was deleted, not-found when nothing matched, a locked status
// when a matching item is locked (it is left in place).
KeychainStatus deleteItem(const std::string& service, const std::optional<std::string>& account);

// (service, account) of every item of this application whose service begins with the prefix
// (case-sensitive); empty on any failure. `status`, when given, receives 0 or the failure.
std::vector<std::pair<std::string, std::string>> items(const std::string& servicePrefix,
                                                       KeychainStatus* status = nullptr);

// The login name of the user running the process (empty when it cannot be found).
std::string userName();

// How long one keychain operation may wait for the Secret Service before it gives up with
// statusIOError. The default is a few seconds.
void setTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds timeout();

}  // namespace SilentKeychain

}  // namespace tavremul
