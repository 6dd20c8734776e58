#pragma once

// The buttons and keyboard bindings of dialogs and tool windows. A window holds at most one
// binding of each key: one `DefaultCancelButton`, or else one `EscapeKey` (two bindings of one key
// cancel each other out).

#include <QAbstractButton>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace tavremul::ui {

// A push button running `action`, its title centred in at least 70 pixels. The title is shown as
// given ("&" is no mnemonic). A prominent button is filled with the accent colour, as the button
// that answers Return is.
class DialogButton : public QPushButton {
    Q_OBJECT

public:
    static constexpr int minimumTitleWidth = 70;

    DialogButton(const QString& title, std::function<void()> action, QWidget* parent = nullptr);

    void setProminent(bool prominent);
    bool isProminent() const { return prominent_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool prominent_ = false;
};

// Lets Return and Enter (without a modifier) click `button` while it has the focus, as Space
// does: Qt gives that only to push buttons.
void activateOnReturn(QAbstractButton* button);

// An invisible 0 × 0 widget that runs `action` when Escape is pressed in its window. Place it
// anywhere in a window (it must be shown) to react to Escape.
class EscapeKey : public QWidget {
    Q_OBJECT

public:
    explicit EscapeKey(std::function<void()> action, QWidget* parent = nullptr);
};

// The same for Return and Enter: the main action of a dialog whose main button is not the one
// that cancels.
class ReturnKey : public QWidget {
    Q_OBJECT

public:
    explicit ReturnKey(std::function<void()> action, QWidget* parent = nullptr);
};

// A prominent `DialogButton` bound to Return (and Enter) in its window, with an `EscapeKey`
// running the same action behind it: Return and Escape both run `action`. Return on another
// button that has the focus presses that one: the focus wins over the default.
class DefaultCancelButton : public DialogButton {
    Q_OBJECT

public:
    DefaultCancelButton(const QString& title, std::function<void()> action,
                        QWidget* parent = nullptr);
};

}  // namespace tavremul::ui
