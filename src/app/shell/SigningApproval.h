#pragma once

// The consent alerts the local services ask before the application signs anything for a
// caller: the e-prescription consent (with a check box that spares a requester further
// questions while the application runs) and the hash-signing approval (the documents, their
// hashes, the signer and, when no PIN is held for the session, a PIN field). Both come to the
// front above every other window, end as a refusal after a fixed time, and never show twice at
// once: a second request waits until the first alert is gone. A request whose caller hangs up
// is withdrawn: its alert closes as a refusal, or never shows. Every text that came from the
// caller is shown as plain text, without control and direction-override characters.

#include <QString>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>

#include "localservices/DigestRequest.h"

namespace tavremul::app::SigningApproval {

// True when the user allowed the e-prescription signing, or allowed this requester (any letter
// case; no requester counts as "local") before with the check box ticked. Blocks the calling
// request thread until the user answers or 60 seconds pass; never call it on the GUI thread
// (it answers false there).
bool medula(const std::optional<std::string>& requester);

// The PIN to sign the hashes with (the session's, or the one typed into the alert without the
// spaces and tabs around it), or nothing when the user refused or 120 seconds passed. Never an
// empty PIN: signing with a field empty or holding blanks only keeps the alert. Blocks likewise.
std::optional<std::string> digest(const DigestApprovalRequest& request);

// Installs digest() as the signing service's `digestApproval` and medula() as the
// e-prescription service's approval.
void installHooks();

// At quit, before the servers stop: the open alert ends as a refusal and later requests are
// refused without an alert. GUI thread.
void shutDown();

// A caller's text as shown: control characters and bidirectional overrides removed.
QString shownText(const std::string& text);

// The view under the hash approval's body: the documents with their grouped hashes (scrolling
// above 260 pixels), the signer line, the comparison hint, and the PIN field or the note that
// the session's PIN is used. GUI thread.
QWidget* digestAccessory(const DigestApprovalRequest& request, QWidget* pinField);

// Test seams: the open alert (null when none), the time-outs, and a fresh state (no
// remembered requesters, not shut down).
QWidget* openAlert();
void setTimeoutsForTesting(std::chrono::milliseconds medula, std::chrono::milliseconds digest);
void resetForTesting();

}  // namespace tavremul::app::SigningApproval
