/*
 * Filters the events of the whole application and turns key presses in the main window into
 * actions. eventFilter() narrows each event down by type, by window and by shortcut, and hands
 * what remains to perform(), which is static and works on the window and model it is given. The
 * filter is active only between start() and stop(), and the destructor calls stop().
 */
#include "app/shell/ShortcutMonitor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWindow>

#include "app/pages/PinEntryView.h"
#include "app/pages/SignModel.h"
#include "app/pages/VerifyState.h"
#include "app/shell/PageRouter.h"

namespace tavremul::app {

ShortcutMonitor::ShortcutMonitor(AppModel& model, QObject* parent)
    : QObject(parent), model_(model) {}

ShortcutMonitor::~ShortcutMonitor() {
    stop();
}

void ShortcutMonitor::start() {
    if (running_ || !qApp) return;
    qApp->installEventFilter(this);
    running_ = true;
}

void ShortcutMonitor::stop() {
    if (!running_) return;
    // qApp is null once the application object is gone, so a monitor that outlives it can still be
    // stopped.
    if (qApp) qApp->removeEventFilter(this);
    running_ = false;
}

// window_ is a QPointer and turns null when the window is destroyed, after which every receiver
// counts as outside.
bool ShortcutMonitor::inMainWindow(QObject* receiver) const {
    if (!window_) return false;
    if (auto* widget = qobject_cast<QWidget*>(receiver)) return widget->window() == window_;
    // Key presses reach the platform window before its widgets.
    if (auto* platformWindow = qobject_cast<QWindow*>(receiver))
        return platformWindow == window_->windowHandle();
    return false;
}

bool ShortcutMonitor::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return false;
    if (!inMainWindow(watched)) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto action = KeyboardShortcuts::resolve(KeyboardShortcuts::keyPress(*key));
    if (!action || *action == KeyboardShortcuts::Action::sign) return false;
    // Claimed before the menus and the focused control: the override keeps the menus' own
    // shortcuts out, the press itself is carried out here and swallowed.
    event->accept();
    // One key stroke can arrive as an override and then as a press; acting on the press alone runs
    // the action once. The event is swallowed even when perform() does nothing, for instance while
    // a card read is under way.
    if (type == QEvent::KeyPress) perform(*action, window_, model_);
    return true;
}

void ShortcutMonitor::perform(KeyboardShortcuts::Action action, QWidget* window, AppModel& model) {
    using Action = KeyboardShortcuts::Action;
    if (auto page = KeyboardShortcuts::page(action)) {
        if (PageRouter::isAvailable(*page)) model.setPage(*page);
        return;
    }
    switch (action) {
        case Action::openFile:
            // The page shown decides who asks for files: signFile passes false to the sign model,
            // verify asks its own state, and from any other page the sign model is asked with
            // true.
            if (model.page() == Page::signFile) {
                pages::SignModel::shared().choose(false);
            } else if (model.page() == Page::verify) {
                pages::VerifyState::shared().chooseFiles();
            } else {
                if (PageRouter::isAvailable(Page::signPDF)) model.setPage(Page::signPDF);
                pages::SignModel::shared().choose(true);
            }
            break;
        case Action::refreshCard:
            if (!model.reading()) model.readCard();
            break;
        case Action::pin:
            pages::askForPIN();
            break;
        case Action::closeWindow:
            if (window) window->close();
            break;
        default:
            break;  // sign: the page's own
    }
}

}  // namespace tavremul::app
