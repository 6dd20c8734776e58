#pragma once

// STAND-IN until the version window is built: it shows the running version only. Only what the
// tray menu calls.

#include <QString>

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

}  // namespace tavremul::app
