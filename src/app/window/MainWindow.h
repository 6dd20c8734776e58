#pragma once

// How code outside the main window reaches it: the stored window-opening action, the window
// itself, bringing it forward on a page (the tray, a second launch, the hot key, the inbox and
// the menu commands use it), and its one-time enlargement at a user's first start.
//
// GUI thread only.

#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/model/AppModel.h"
#include "app/model/Page.h"
#include "app/model/UserDefaults.h"

namespace tavremul::app::MainWindow {

// The id of the main window, the one the opening action is called with.
inline constexpr const char* id = "main";
// Its size at a user's first start.
inline constexpr QSize defaultSize{1100, 880};
// It cannot be made smaller than this.
inline constexpr QSize minimumSize{820, 560};

// Opens the window with the given id, or brings it forward when it is open.
using OpenAction = std::function<void(const QString& windowId)>;

// Stores the opening action unless one is stored already: the first stays for the life of the
// process.
void storeOpenAction(OpenAction action);
const OpenAction& openAction();

// The main window once its content has landed in it (null before, or after it was freed).
QWidget* window();
void setWindow(QWidget* window);

// Brings the application and the main window forward. When the window is visible or
// minimised it is restored, raised and activated on the page it shows; otherwise the page
// becomes `page` and the window is opened through the stored action (nothing opens when none
// was ever stored). Callers that must switch the page in every case set it first.
void bringToFront(Page page, AppModel& model = AppModel::shared());

// The frame of the one-time enlargement: for a window frame F in the visible area V of its
// screen, width min(V.width, max(1100, F.width)) and height min(V.height, max(880, F.height)),
// centred in V; absent when F already reaches that size in both directions (never shrunk).
std::optional<QRect> grownFrame(const QRect& visibleArea, const QRect& frame);

// The enlargement itself, attempted once per user: nothing for a null window; otherwise the
// user default "pencere-boyu-2026-11-17" is checked and set (before anything else can fail),
// and the window takes the grown frame on its screen (or the primary screen).
void growToDefaultOnce(QWidget* window, UserDefaults defaults = UserDefaults::standard());

}  // namespace tavremul::app::MainWindow
