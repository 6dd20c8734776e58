#pragma once

// Which page may be shown, and the one table from page to page view.

#include <QWidget>
#include <set>

#include "app/AppModel.h"
#include "app/Page.h"

namespace tavremul::app::PageRouter {

// The pages that may be opened directly: every page but the four desk pages.
const std::set<Page>& ready();

// The one rule of the sidebar, the shortcuts, the menus and the main window: the desk lists
// need a configured and a linked desk source, the connected accounts a configured one, every
// other page is available when it is ready. GUI thread.
bool isAvailable(Page page);

// A new view of the page over `model`, owned by the caller. Pages that are not built yet show a
// placeholder naming the page; each page's issue replaces its row of the table. GUI thread.
QWidget* view(Page page, AppModel& model = AppModel::shared());

// The placeholder: the page's title and a line saying the page is not ready yet.
QWidget* placeholder(Page page);

}  // namespace tavremul::app::PageRouter
