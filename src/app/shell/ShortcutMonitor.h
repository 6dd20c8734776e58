#pragma once

// The main window's key hook: while it runs, every key press of the application passes through
// it before any control or menu sees it. A press in the main window that is one of the
// shortcuts (KeyboardShortcuts) is carried out here and goes no further; Ctrl+Return is left
// to the page (the sign pages' sign button answers it); everything else, and every press in
// another window (a tool window, a dialog), passes unchanged.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"
#include "app/window/KeyboardShortcuts.h"

namespace tavremul::app {

class ShortcutMonitor : public QObject {
    Q_OBJECT

public:
    explicit ShortcutMonitor(AppModel& model, QObject* parent = nullptr);
    ~ShortcutMonitor() override;

    // The main window; shortcuts do nothing before it is known.
    void setWindow(QWidget* window) { window_ = window; }
    QWidget* window() const { return window_; }

    // Installs the hook unless it is installed; removes it when installed.
    void start();
    void stop();
    bool running() const { return running_; }

    // Carries out an action for the main window: a page action shows its page when it is
    // available (otherwise nothing), open chooses files for the page shown, read the card
    // reads it unless a read is under way, the PIN window opens, close closes the window.
    static void perform(KeyboardShortcuts::Action action, QWidget* window, AppModel& model);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the receiver of a key event belongs to the main window.
    bool inMainWindow(QObject* receiver) const;

    AppModel& model_;
    QPointer<QWidget> window_;
    bool running_ = false;
};

}  // namespace tavremul::app
