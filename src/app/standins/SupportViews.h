#pragma once

// STAND-INS until the support views are built: the version window shows the running version
// only, and the help page's opening section is kept for the help page to come. Only what the
// tray menu, the settings page and the page router call.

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
