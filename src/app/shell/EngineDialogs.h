#pragma once

// The dialogs the engine asks for from its own threads: the certificate-expiry reminder and
// the question whether the local TLS root may be trusted. The engine calls a hook on one of
// its workers; the hook hands the work to the GUI thread with a queued call, so the GUI thread
// never waits for the engine and the engine never runs GUI code.

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

#include "localservices/LocalTLS.h"

namespace tavremul::app {

namespace ReminderAlert {

// Shows the certificate-expiry reminder: an application-modal warning whose message is
// `title` and whose detail is `text` (both plain text), with one OK button. GUI thread; returns
// the alert, which deletes itself when closed.
QWidget* show(const QString& title, const QString& text);

// The engine's alert hook (CertificateReminderSchedule::setAlert): from any thread, queues
// show() on the GUI thread and returns at once.
void fromEngine(const std::string& title, const std::string& text);

}  // namespace ReminderAlert

namespace TrustPrompt {

// Asks whether the local root may be trusted by the browsers: a floating dialog with "Trust"
// and "Not now" (Return and Escape answer "Not now"). `answer` runs once with the choice; a
// dialog closed any other way answers false. GUI thread; returns the dialog.
QWidget* show(std::function<void(bool trusted)> answer);

// The engine's confirmation hook (LocalTLS::Environment::confirmTrust). Runs on the TLS
// start's worker: queues show() on the GUI thread and waits for the answer. On the GUI thread
// itself, or after shutDown(), it answers false at once.
bool ask(const LocalTLS::Material& material);

// At quit: every question still waiting is answered "not now" (so the TLS start can end) and
// later ones are not asked.
void shutDown();

// Installs ask() as the confirmation hook of the local TLS environment.
void install();

}  // namespace TrustPrompt

}  // namespace tavremul::app
