#pragma once

// The tray menu, the application's way in without the main window, top to bottom: open the
// window; the envelopes awaiting the user on the desk (only with a linked desk source); the
// card status line; enter or change the PIN (disabled while no card is seen); sign a PDF, sign any
// file, verify; version information and the product web site; quit (Ctrl+Q). It is filled from the
// shared state each time it opens and whenever the language, the desk state or the PIN changes.

#include <QMenu>
#include <QString>
#include <array>
#include <functional>
#include <optional>

#include "app/desk/manager/DeskManager.h"
#include "app/model/CardMonitorBridge.h"
#include "app/model/Page.h"

namespace tavremul::app::MenuBarMenu {

// The page items, in order; each shows when its page may be opened directly.
struct PageItem {
    Page page;
    const char* key;
};
inline constexpr std::array<PageItem, 3> pageItems = {{
    {Page::signPDF, "tray_sign_pdf"},
    {Page::signFile, "tray_sign_file"},
    {Page::verify, "tray_verify"},
}};

// Fills `menu` (emptied first). `openOn` sets the page and opens or fronts the main window.
void fill(QMenu& menu, CardMonitorBridge& monitor, DeskManager& desk,
          const std::function<void(Page)>& openOn);

// The tray item's tooltip: "Tavremul — ", the status line's text after its first colon
// (trimmed; the whole line without one), then " · " and the desk's suffix when it has one.
QString tooltip(const QString& statusLine, const std::optional<QString>& deskSuffix = {});

}  // namespace tavremul::app::MenuBarMenu
