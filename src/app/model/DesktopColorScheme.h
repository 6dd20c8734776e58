#pragma once

// The desktop's own light or dark preference, followed while the application runs: the
// freedesktop portal's colour-scheme setting ("org.freedesktop.appearance" "color-scheme" of
// org.freedesktop.portal.Settings, with its SettingChanged signal), which GNOME, KDE and the
// other desktops with a portal publish; where the portal gives no preference, the palette of
// Qt's platform theme, read again whenever Qt reports a theme change.
//
// While the stored appearance is "same as system", every change is applied at once.

#include <QObject>
#include <QString>
#include <optional>

#include "ui/Appearance.h"

class QDBusMessage;

namespace tavremul::app {

class DesktopColorScheme : public QObject {
    Q_OBJECT

public:
    static constexpr const char* portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

    // The one follower of the process (GUI thread).
    static DesktopColorScheme& shared();

    // The portal's values: 1 prefers dark, 2 prefers light, 0 and anything else no preference.
    static std::optional<ui::Appearance> fromPortalValue(unsigned value);

    // Asks the portal once, listens for its changes and for Qt's theme changes. Returns at once;
    // the answers arrive on the event loop. A second call does nothing.
    void start();

    // What the desktop prefers now: the portal's preference, else the platform palette's.
    ui::Appearance appearance() const;

Q_SIGNALS:
    // After the desktop's preference changed (and was applied when the stored mode follows it).
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void settingChanged(const QDBusMessage& message);

private:
    void read();
    void take(std::optional<ui::Appearance> portal);

    bool started_ = false;
    bool rereadQueued_ = false;
    std::optional<ui::Appearance> portal_;
    ui::Appearance shown_ = ui::Appearance::light;
};

}  // namespace tavremul::app
