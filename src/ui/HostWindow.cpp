/*
 * Reports the end of a top-level window once, and places, titles and shows windows. A close event
 * and the destructor both lead to finish, whose flag lets only the first of them run the callback.
 */
#include "ui/HostWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QScreen>

namespace tavremul::ui {

HostWindow::HostWindow(Qt::WindowFlags flags, Closed closed)
    : QWidget(nullptr, flags), closed_(std::move(closed)) {}

HostWindow::~HostWindow() {
    finish();
}

void HostWindow::closeOnce() {
    if (!finished_) close();
}

std::function<void()> HostWindow::closer() {
    QPointer<HostWindow> weak(this);
    return [weak] {
        if (weak) weak->closeOnce();
    };
}

void HostWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    finish();
    // Deferred to the event loop, since Qt is still delivering this event to the window.
    deleteLater();
}

void HostWindow::finish() {
    if (finished_) return;
    finished_ = true;
    // The flag is already set, so a callback that calls closeOnce changes nothing.
    if (auto closed = std::move(closed_)) closed(this);
}

void centreOnScreen(QWidget* window) {
    QScreen* screen = nullptr;
    if (QWidget* active = QApplication::activeWindow(); active && active != window)
        screen = active->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame(QPoint(0, 0), window->size());
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

QString plainWindowTitle(const QString& title) {
    // Qt removes an odd "[*]" and turns "[*][*]" into "[*]": doubling each shows it literally.
    return QString(title).replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
}

void showAndActivate(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace tavremul::ui
