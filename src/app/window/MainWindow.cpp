/*
 * Keeps one process-wide record of the main window and the action that opens it. bringToFront
 * either raises the live window or sets the page and calls the stored action; growToDefaultOnce
 * applies the rectangle that grownFrame computes. The record has no lock, so its callers must stay
 * on one thread.
 */
#include "app/window/MainWindow.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace tavremul::app::MainWindow {

namespace {

struct State {
    OpenAction openAction;
    // Turns null by itself when the widget is destroyed, so window() does not hand out a dangling
    // pointer.
    QPointer<QWidget> window;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void storeOpenAction(OpenAction action) {
    if (!state().openAction) state().openAction = std::move(action);
}

const OpenAction& openAction() {
    return state().openAction;
}

QWidget* window() {
    return state().window.data();
}

void setWindow(QWidget* window) {
    if (window) state().window = window;
}

void bringToFront(Page page, AppModel& model) {
    QWidget* w = window();
    if (w && (w->isVisible() || w->isMinimized())) {
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
        return;
    }
    model.setPage(page);
    if (const OpenAction& open = openAction()) open(QString::fromLatin1(id));
}

std::optional<QRect> grownFrame(const QRect& visibleArea, const QRect& frame) {
    const int width = std::min(visibleArea.width(), std::max(defaultSize.width(), frame.width()));
    const int height =
        std::min(visibleArea.height(), std::max(defaultSize.height(), frame.height()));
    if (frame.width() >= width && frame.height() >= height) return std::nullopt;
    const QPointF centre = QRectF(visibleArea).center();
    // For a visible area of 1920 × 1040 at (0, 0) and a 900 × 1000 frame, the size is 1100 × 1000
    // and the corner (960 − 550, 520 − 500) = (410, 20).
    return QRect(static_cast<int>(centre.x() - width / 2.0),
                 static_cast<int>(centre.y() - height / 2.0), width, height);
}

void growToDefaultOnce(QWidget* window, UserDefaults defaults) {
    if (!window) return;
    const QString key = QString::fromLatin1(UserDefaults::windowSizedKey);
    if (defaults.boolean(key)) return;
    defaults.set(key, true);
    QScreen* screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    if (auto frame = grownFrame(screen->availableGeometry(), window->geometry())) {
        window->setGeometry(*frame);
        window->update();
    }
}

}  // namespace tavremul::app::MainWindow
