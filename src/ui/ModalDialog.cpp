#include "ui/ModalDialog.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <algorithm>
#include <vector>

#include "ui/Accessibility.h"
#include "ui/HostWindow.h"
#include "ui/Text.h"

namespace tavremul::ui {

namespace {

// The dialogs on screen now.
std::vector<QWidget*>& openDialogs() {
    static std::vector<QWidget*> dialogs;
    return dialogs;
}

// A dialog window: exactly its width, as tall as its content, following the content's height.
class DialogWindow : public HostWindow {
public:
    DialogWindow(int width, Closed closed)
        : HostWindow(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint,
                     std::move(closed)),
          width_(width) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->setSizeConstraint(QLayout::SetNoConstraint);
    }

    void setContent(QWidget* content) {
        if (content) layout()->addWidget(content);
        fitHeight();
    }

protected:
    bool event(QEvent* event) override {
        const bool handled = HostWindow::event(event);
        if (event->type() == QEvent::LayoutRequest) fitHeight();
        return handled;
    }

private:
    void fitHeight() {
        QLayout* l = layout();
        const int height =
            l->hasHeightForWidth() ? l->totalHeightForWidth(width_) : l->totalSizeHint().height();
        setFixedSize(width_, std::max(1, height));
    }

    int width_;
};

}  // namespace

QWidget* ModalDialog::show(const QString& title, int width, const ContentBuilder& content,
                           std::function<void()> onClose) {
    // Unregistered before the caller hears of the close, so `onClose` may open a new dialog.
    auto* window = new DialogWindow(width, [onClose = std::move(onClose)](HostWindow* closed) {
        auto& dialogs = openDialogs();
        dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), closed), dialogs.end());
        if (onClose) onClose();
    });
    openDialogs().push_back(window);
    setAccessibleRole(window, QAccessible::Dialog);
    // Modal to the window it was asked from, so that window waits for the answer; the tray, the
    // alerts and the other dialogs stay usable. A dialog is never the child of another dialog,
    // an alert or a tool window: closing that would take the dialog with it, and an alert that
    // came first would wait, unanswerable, behind a dialog that came later.
    QWidget* owner = QApplication::activeWindow();
    if (owner && owner != window && !qobject_cast<HostWindow*>(owner) &&
        !qobject_cast<QDialog*>(owner))
        window->setParent(owner, window->windowFlags());
    window->setWindowModality(Qt::WindowModal);
    window->setWindowTitle(plainWindowTitle(title));
    window->setContent(content ? content(window->closer()) : nullptr);
    centreOnScreen(window);
    showAndActivate(window);
    return window;
}

int ModalDialog::openCount() {
    return static_cast<int>(openDialogs().size());
}

DialogBody::DialogBody(const QString& heading, const QString& prompt, QWidget* content,
                       const QList<QWidget*>& buttons, QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(new TextLabel(heading, {.size = 17, .weight = QFont::DemiBold}));
    if (!prompt.isEmpty())
        texts->addWidget(new TextLabel(prompt, {.size = 13, .level = TextLevel::secondary}));
    outer->addLayout(texts);
    if (content) outer->addWidget(content);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    for (QWidget* button : buttons) row->addWidget(button, 0, Qt::AlignVCenter);
    outer->addLayout(row);
}

}  // namespace tavremul::ui
