#pragma once

// What the two window hosts (`ModalDialog`, `ToolWindow`) share: a top-level window that reports
// its closing exactly once, and placing and titling it.

#include <QString>
#include <QWidget>
#include <functional>

namespace tavremul::ui {

class HostWindow : public QWidget {
    Q_OBJECT

public:
    // `closed` runs once, given this window, when the window closes, whatever closes it (or
    // when it is destroyed without closing). The window deletes itself after closing.
    using Closed = std::function<void(HostWindow*)>;
    HostWindow(Qt::WindowFlags flags, Closed closed);
    ~HostWindow() override;

    // Closes the window unless it has closed already.
    void closeOnce();
    // A function that closes this window while it exists and does nothing afterwards.
    std::function<void()> closer();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void finish();

    Closed closed_;
    bool finished_ = false;
};

// Centres a top-level window on the screen of the active window, or on the primary screen.
void centreOnScreen(QWidget* window);

// A window title shown exactly as given: Qt reads "[*]" in a title as the modified marker, so a
// literal one is escaped.
QString plainWindowTitle(const QString& title);

// Shows a window (restoring it when minimised), raises it and makes it the active one.
void showAndActivate(QWidget* window);

}  // namespace tavremul::ui
