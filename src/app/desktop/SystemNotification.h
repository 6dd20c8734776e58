#pragma once

// Immediate desktop notifications with a title and a body, through the freedesktop
// notification server (org.freedesktop.Notifications on the session bus). Folder watch, the
// file-manager inbox and the desk hub announce their events with it.

#include <QString>
#include <string>

namespace tavremul::app::SystemNotification {

// Posts one notification; any thread; returns at once. The texts are ready (localized) UTF-8;
// the title is shown as it is, the body is escaped for servers that read markup in bodies, so
// a file name like "a<b>&c.pdf" shows as written. Each call is its own notification. When it
// cannot be shown (no session bus, no server, a refusal, no answer within 10 s) one line
// "[bildirim] gösterilemedi: " and the reason is written to standard error; the caller is not
// told.
void show(const std::string& title, const std::string& body);

// The body as a server that reads markup shows it as plain text: "&", "<" and ">" as entities.
QString escapedBody(const QString& body);

}  // namespace tavremul::app::SystemNotification
