#pragma once

// STAND-INS until the support views are built (src/support): the version window shows the
// running version only, the health-check window is empty, and the help page's opening section
// is kept for the help page to come. Only what the tray menu, the settings page, the page
// router and the start-up (for the card-not-found help) call.

#include <QString>
#include <optional>

#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"

namespace tavremul::app {

// The version window "version", 600 × 620, or the open one brought forward.
inline void openVersionInfo() {
    const auto text = [](const char* key) { return QString::fromStdString(localizedFormat(key)); };
    ui::ToolWindow::show(
        QStringLiteral("version"), text("win_version_title"), 600, 620, true,
        [text](const ui::ToolWindow::CloseFunction& close) {
            return new ui::ToolWindowLayout(
                text("win_version_title"),
                QString::fromStdString(localizedFormat("win_version_subtitle", AppInfo::version())),
                new ui::TextLabel(text("app_window_placeholder"),
                                  {.level = ui::TextLevel::secondary}),
                {new ui::DefaultCancelButton(text("win_close"), close)});
        });
}

// The health-check window "health", 600 × 620, or the open one brought forward.
inline void openHealthCheck() {
    const auto text = [](const char* key) { return QString::fromStdString(localizedFormat(key)); };
    QWidget* window =
        ui::ToolWindow::show(QStringLiteral("health"), text("win_health_title"), 600, 620, true,
                             [text](const ui::ToolWindow::CloseFunction& close) {
                                 return new ui::ToolWindowLayout(
                                     text("win_health_title"), QString(),
                                     new ui::TextLabel(text("app_window_placeholder"),
                                                       {.level = ui::TextLevel::secondary}),
                                     {new ui::DefaultCancelButton(text("win_close"), close)});
                             });
    window->raise();
    window->activateWindow();
}

namespace HelpPage {
// The sections of the help page, in order.
enum class Section {
    usage,
    features,
    desk,
    connectedAccounts,
    fileTypes,
    shortcuts,
    faq,
    requirements,
    kvkk,
    privacy,
    eula,
    thirdParty,
};
// The section the help page opens on when it is next built; used once.
inline std::optional<Section>& openingSection() {
    static std::optional<Section> section;
    return section;
}
}  // namespace HelpPage

}  // namespace tavremul::app
