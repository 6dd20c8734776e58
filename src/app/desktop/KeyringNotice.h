#pragma once

// Saying once that the desktop has no usable login keyring (no Secret Service, or its
// collection locked) and what that means: a remembered PIN and the desk's sign-in cannot be
// kept, so the PIN is asked again after each start and the desk accounts must be linked again.
// Said once per user until a keyring works again (the marker "anahtarlik-yok" in the support
// folder), and once more in a run where saving a PIN failed.

#include <functional>
#include <string>

#include "secrets/SilentKeychain.h"

namespace tavremul::app::KeyringNotice {

using Notify = std::function<void(const std::string& title, const std::string& body)>;

// Whether `status` of a keyring call means there is no usable keyring at all.
bool meansNoKeyring(KeychainStatus status);

// At start: asks the keyring once on a worker (never prompting) and, on the GUI thread, tells
// when it is missing and forgets an earlier notice when it works.
void checkAtStart();

// The GUI-thread step of the check, given the keyring's answer. Returns whether it told.
bool afterProbe(KeychainStatus status);

// After a PIN could not be saved in the keyring: tells, unless this run told already.
void afterFailedSave();

// Replaces the notification (tests); an empty function restores the desktop's. Also forgets
// what this run told.
void setNotifyForTesting(Notify notify);

}  // namespace tavremul::app::KeyringNotice
