#include "app/desktop/SystemNotification.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <iostream>

#include "app/model/GuiThread.h"

namespace tavremul::app::SystemNotification {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
// A server that does not answer within this is taken as absent; the GUI thread never waits.
constexpr int answerLimitMs = 10000;

void report(const QString& reason) {
    std::cerr << "[bildirim] gösterilemedi: " << reason.toStdString() << std::endl;
}

// Calls `method` of the notification server; `done` gets the answer, or the error, on the GUI
// thread.
void call(QDBusConnection bus, const QString& method, const QVariantList& arguments,
          std::function<void(const QDBusMessage&)> done) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, objectPath, service, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, answerLimitMs),
                                                QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [done = std::move(done)](QDBusPendingCallWatcher* w) {
                         done(w->reply());
                         w->deleteLater();
                     });
}

// GUI thread. The server's capabilities first: only a server that reads markup in bodies gets
// an escaped body (others show the text as it is).
void post(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        const QString reason = bus.lastError().message();
        report(reason.isEmpty() ? QStringLiteral("oturum veri yolu yok") : reason);
        return;
    }
    call(bus, QStringLiteral("GetCapabilities"), {}, [bus, title, body](const QDBusMessage& caps) {
        if (caps.type() != QDBusMessage::ReplyMessage) {
            report(caps.errorMessage());
            return;
        }
        const bool markup =
            !caps.arguments().isEmpty() &&
            caps.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
        // Application name, no notification to replace (each call is its own), no icon,
        // summary, body, no actions, no hints, the server's own expiry.
        const QVariantList notify{QStringLiteral("Tavremul"),
                                  0u,
                                  QString(),
                                  title,
                                  markup ? escapedBody(body) : body,
                                  QStringList(),
                                  QVariantMap(),
                                  -1};
        call(bus, QStringLiteral("Notify"), notify, [](const QDBusMessage& answer) {
            if (answer.type() != QDBusMessage::ReplyMessage) report(answer.errorMessage());
        });
    });
}

}  // namespace

void show(const std::string& title, const std::string& body) {
    const QString t = QString::fromStdString(title);
    const QString b = QString::fromStdString(body);
    if (onGuiThread()) {
        post(t, b);
    } else if (!postToGuiThread([t, b] { post(t, b); })) {
        report(QStringLiteral("uygulama çalışmıyor"));
    }
}

QString escapedBody(const QString& body) {
    QString out;
    out.reserve(body.size());
    for (QChar c : body) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

}  // namespace tavremul::app::SystemNotification
