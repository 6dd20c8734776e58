#pragma once

// Small dialogs in floating windows of their own. A dialog is window-modal to the window that was
// active when it was asked for (that window waits for it), but no event loop runs: the tray, the
// other windows and alerts stay usable, and several dialogs may be open at once. Assistive
// technology sees a modal dialog.

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

namespace tavremul::ui {

namespace ModalDialog {

// Closes the dialog's window when it still exists; does nothing afterwards.
using CloseFunction = std::function<void()>;
// Builds the dialog's content once, given the function that closes the dialog.
using ContentBuilder = std::function<QWidget*(CloseFunction close)>;

// Shows `content` in a titled, closable, non-resizable window that stays above the other
// windows, exactly `width` pixels wide and as tall as the content needs (wrapping text wraps
// inside the width; the window follows when the content's height changes). `onClose` runs once
// when the window has closed, whatever closed it (the content, the title bar, the desktop),
// after the dialog has left the open registry. Returns the window, which deletes itself after
// closing. GUI thread only.
QWidget* show(const QString& title, int width, const ContentBuilder& content,
              std::function<void()> onClose = {});

// How many dialogs are open now.
int openCount();

}  // namespace ModalDialog

// The layout of the simple dialogs: heading (17 semibold) and prompt (13, secondary, wrapping),
// then the content (may be null), then the buttons at the right; 24 pixels around, 16 between.
class DialogBody : public QWidget {
    Q_OBJECT

public:
    DialogBody(const QString& heading, const QString& prompt, QWidget* content,
               const QList<QWidget*>& buttons, QWidget* parent = nullptr);
};

}  // namespace tavremul::ui
