#pragma once

// The version window ("version", 600 × 620, resizable, never below 600 × 360): the running
// version, the releases newest first with their notes, and a button that checks for an update
// on request (the update prompt decides what the user sees). The tray and the menu bar open it.

#include <QWidget>
#include <functional>

namespace tavremul::ui {
class DialogButton;
}

namespace tavremul::app {

// Opens the version window, or brings the open one to the front unchanged. GUI thread.
void openVersionInfo();

// The window's content. The check button starts a manual update check each time it is pressed;
// the window stays open meanwhile.
class VersionView : public QWidget {
    Q_OBJECT

public:
    explicit VersionView(std::function<void()> close, QWidget* parent = nullptr);

    ui::DialogButton* checkButton() const { return check_; }
    ui::DialogButton* closeButton() const { return close_; }

private:
    ui::DialogButton* check_ = nullptr;
    ui::DialogButton* close_ = nullptr;
};

}  // namespace tavremul::app
