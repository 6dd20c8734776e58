#pragma once

// Which page may be shown, and the one table from page to page view.

#include <QWidget>

#include "app/model/AppModel.h"
#include "app/model/Page.h"

namespace tavremul::app::PageRouter {

// The one rule of the sidebar, the shortcuts, the menus and the main window: the desk lists
// need a configured and a linked desk source, the connected accounts a configured one; every
// other page is always available. GUI thread.
bool isAvailable(Page page);

// A new view of the page over `model`, owned by the caller. GUI thread.
QWidget* view(Page page, AppModel& model = AppModel::shared());

}  // namespace tavremul::app::PageRouter
