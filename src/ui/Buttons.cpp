#include "ui/Buttons.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QStyleOptionButton>
#include <algorithm>

#include "ui/Accessibility.h"
#include "ui/Appearance.h"

namespace tavremul::ui {

namespace {

// Runs `action` when `key` is pressed anywhere in the window of `owner`.
void bindKey(QWidget* owner, Qt::Key key, std::function<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(key), owner);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, owner, [action] {
        if (action) action();
    });
}

constexpr int titlePadding = 8;

}  // namespace

DialogButton::DialogButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QPushButton(parent) {
    installAccessibility();  // Return presses the focused button
    // A literal "&" would otherwise mark a mnemonic and vanish.
    setText(QString(title).replace(QLatin1Char('&'), QLatin1String("&&")));
    setAccessibleName(title);
    setAutoDefault(false);
    if (action) connect(this, &QPushButton::clicked, this, [action] { action(); });
}

void DialogButton::setProminent(bool prominent) {
    prominent_ = prominent;
    update();
}

QSize DialogButton::sizeHint() const {
    const QSize base = QPushButton::sizeHint();
    const int titleWidth = fontMetrics().horizontalAdvance(
        QString(text()).replace(QLatin1String("&&"), QLatin1String("&")));
    return QSize(std::max(minimumTitleWidth, titleWidth) + 2 * titlePadding, base.height());
}

void DialogButton::paintEvent(QPaintEvent* event) {
    if (!prominent_) {
        QPushButton::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = SystemColor::accentFill.resolve(this);
    if (isDown()) fill = fill.darker(120);
    if (!isEnabled()) fill.setAlphaF(0.4);
    QPainterPath path;
    const QRectF shape = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
    path.addRoundedRect(shape, 5, 5);
    painter.fillPath(path, fill);
    if (hasFocus()) {
        // A white ring inside the fill and the focus ring around it: one of the two stands out
        // against whatever surrounds the button.
        painter.setPen(QPen(Qt::white, 1.5));
        painter.drawRoundedRect(shape.adjusted(2, 2, -2, -2), 3.5, 3.5);
        drawFocusRing(painter, this, shape.adjusted(-0.5, -0.5, 0.5, 0.5), 5);
    }
    painter.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 160));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
}

namespace {
// Return and Enter without a modifier click the button, as Space does.
class ReturnClicks : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->isEnabled()) return false;
        button->animateClick();
        return true;
    }
};
}  // namespace

void activateOnReturn(QAbstractButton* button) {
    button->installEventFilter(new ReturnClicks(button));
}

EscapeKey::EscapeKey(std::function<void()> action, QWidget* parent) : QWidget(parent) {
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    bindKey(this, Qt::Key_Escape, std::move(action));
}

ReturnKey::ReturnKey(std::function<void()> action, QWidget* parent) : QWidget(parent) {
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) bindKey(this, key, action);
}

DefaultCancelButton::DefaultCancelButton(const QString& title, std::function<void()> action,
                                         QWidget* parent)
    : DialogButton(title, action, parent) {
    setProminent(true);
    setDefault(true);
    // Return and Enter click the button, so a press shows and `clicked` runs the action once.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
        bindKey(this, key, [this] {
            if (isEnabled()) click();
        });
    new EscapeKey(std::move(action), this);
}

}  // namespace tavremul::ui
