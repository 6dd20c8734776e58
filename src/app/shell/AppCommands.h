#pragma once

// The application commands: the settings command (Ctrl+,) and the Help menu (the help page,
// Ctrl+?, and six pages of the product web site). They live in the main window's menu bar,
// which holds two menus: "Tavremul" (settings, quit) and the Help menu. Both commands set the
// page before they bring the window forward, so the page switches even when the window is
// already shown.

#include <QMenuBar>
#include <optional>
#include <vector>

#include "app/model/AppModel.h"
#include "app/window/SiteLinks.h"

namespace tavremul::app::AppCommands {

// Settings: the page becomes settings, then the main window comes forward.
void openSettings(AppModel& model = AppModel::shared());
// Help: the page becomes help, then the main window comes forward.
void openHelp(AppModel& model = AppModel::shared());

// The items of the Help menu in order: the help page (no site page), a divider (no key), then
// the site pages.
struct HelpItem {
    const char* key;  // null: a divider
    std::optional<SiteLinks::Page> site;
};
const std::vector<HelpItem>& helpItems();

// Fills (or fills again, after a language change) the menu bar of the main window.
void fillMenuBar(QMenuBar& bar, AppModel& model = AppModel::shared());

}  // namespace tavremul::app::AppCommands
