#include "ui/Buttons.h"

#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QStyleOptionButton>
#include <algorithm>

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
    QColor fill = SystemColor::accent.resolve(this);
    if (isDown()) fill = fill.darker(120);
    if (!isEnabled()) fill.setAlphaF(0.4);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 1.5, -0.5, -1.5), 5, 5);
    painter.fillPath(path, fill);
    if (hasFocus()) {
        painter.setPen(QPen(fill.lighter(140), 1));
        painter.drawPath(path);
    }
    painter.setPen(isEnabled() ? QColor(Qt::white) : QColor(255, 255, 255, 160));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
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
