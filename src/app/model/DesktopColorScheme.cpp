/*
 * Keeps the portal's last answer in portal_ and the last look acted on in shown_. After start(),
 * the reply to read(), a SettingChanged signal and the fresh read() that follows a Qt theme change
 * all end in take(). That method works out the resulting appearance and applies or announces it
 * only when it differs from shown_. The portal is asked asynchronously, so the GUI thread does not
 * wait for it.
 */
#include "app/model/DesktopColorScheme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QTimer>
#include <iostream>

#include "app/model/AppearanceMode.h"

namespace tavremul::app {

namespace {

const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value once (ReadOne) or twice (the older Read).
std::optional<unsigned> unwrap(QVariant value) {
    // Takes off one wrapper per pass: a 1 wrapped twice needs two passes. The limit of four bounds
    // the loop, and a value still wrapped after that fails the number conversion below.
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    // toUInt() also returns 0 on failure, so `ok` is what separates a real 0 from something that
    // is no number.
    const unsigned number = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return number;
}

QDBusMessage settingsCall(const char* method) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(DesktopColorScheme::portalService),
        QString::fromLatin1(DesktopColorScheme::portalPath),
        QString::fromLatin1(DesktopColorScheme::settingsInterface), QString::fromLatin1(method));
    call.setArguments({appearanceGroup, colorSchemeKey});
    return call;
}

}  // namespace

DesktopColorScheme& DesktopColorScheme::shared() {
    static DesktopColorScheme* follower = new DesktopColorScheme;  // lives as long as the process
    return *follower;
}

std::optional<ui::Appearance> DesktopColorScheme::fromPortalValue(unsigned value) {
    if (value == 1) return ui::Appearance::dark;
    if (value == 2) return ui::Appearance::light;
    return std::nullopt;
}

void DesktopColorScheme::start() {
    if (started_) return;
    started_ = true;
    // The baseline, taken before any portal answer and so from the platform palette. The first
    // answer causes work only if it differs from this.
    shown_ = appearance();
    // Any sender on the portal's path: the portal may start, or start again, after us.
    const bool listening = QDBusConnection::sessionBus().connect(
        QString(), QString::fromLatin1(portalPath), QString::fromLatin1(settingsInterface),
        QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
    // With no session bus there is no portal to follow and the palette is used, so only a failure
    // on a working bus is reported.
    if (!listening && QDBusConnection::sessionBus().isConnected())
        std::cerr << "appearance: cannot follow the desktop's colour scheme" << std::endl;
    // A filter on the application object sees the events of all objects in the GUI thread, so
    // windows need not register.
    if (qApp) qApp->installEventFilter(this);
    read();
}

ui::Appearance DesktopColorScheme::appearance() const {
    return portal_.value_or(ui::systemAppearance());
}

void DesktopColorScheme::read() {
    if (!QDBusConnection::sessionBus().isConnected()) return take(std::nullopt);
    // The call gives up after 5000 milliseconds, which arrives as an error reply and counts as no
    // preference. The watcher belongs to this object and deletes itself once it has been answered.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(settingsCall("ReadOne"), 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const auto value = unwrap(reply.arguments().first());
            return take(value ? fromPortalValue(*value) : std::nullopt);
        }
        // A portal older than ReadOne answers the same question through Read.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
            return take(std::nullopt);
        // Reached only for an unknown method; other errors, such as a missing service, would not
        // be cured by a second question.
        auto* old = new QDBusPendingCallWatcher(
            QDBusConnection::sessionBus().asyncCall(settingsCall("Read"), 5000), this);
        connect(old, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* o) {
            o->deleteLater();
            const QDBusMessage answer = o->reply();
            std::optional<unsigned> value;
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
                value = unwrap(answer.arguments().first());
            take(value ? fromPortalValue(*value) : std::nullopt);
        });
    });
}

void DesktopColorScheme::settingChanged(const QDBusMessage& message) {
    // Taken as the whole message: the value comes wrapped once or twice, as portals differ.
    const QVariantList arguments = message.arguments();
    // The portal sends this signal for other settings too. The size test comes first because the
    // indexing after it needs group, key and value to be there.
    if (arguments.size() < 3 || arguments[0].toString() != appearanceGroup ||
        arguments[1].toString() != colorSchemeKey)
        return;
    const auto number = unwrap(arguments[2]);
    take(number ? fromPortalValue(*number) : std::nullopt);
}

void DesktopColorScheme::take(std::optional<ui::Appearance> portal) {
    // Stored first, since appearance() below reads it.
    portal_ = portal;
    // Without a preference from the portal, the platform theme's palette speaks.
    if (!portal_) ui::readPlatformAppearance();
    const ui::Appearance now = appearance();
    // Ends repeats as well: if applying a look makes Qt report a theme change, the read() that
    // follows brings the same answer and stops here.
    if (now == shown_) return;
    shown_ = now;
    // A forced light or dark mode stays as it is, while shown_ still follows the desktop and
    // changed() is still emitted.
    if (AppearanceMode::current() == AppearanceMode::system)
        AppearanceMode(AppearanceMode::system).apply();
    Q_EMIT changed();
}

bool DesktopColorScheme::eventFilter(QObject* watched, QEvent* event) {
    // Qt tells every window of a theme change; one look at the desktop answers them all.
    if (event->type() == QEvent::ThemeChange && !rereadQueued_) {
        rereadQueued_ = true;
        // A zero timer fires once control is back in the event loop, so a burst of events for ten
        // windows leads to one read(). The flag is lowered before reading, which lets a later
        // theme change queue another.
        QTimer::singleShot(0, this, [this] {
            rereadQueued_ = false;
            read();
        });
    }
    // The filter only watches; the event still goes on to its receiver.
    return QObject::eventFilter(watched, event);
}

}  // namespace tavremul::app
