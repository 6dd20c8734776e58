#include "ui/Text.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "foundation/Localization.h"
#include "ui/Appearance.h"

namespace tavremul::ui {

QString localizedText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

TextLabel::TextLabel(const QString& text, TextStyle style, QWidget* parent)
    : QLabel(parent), level_(style.level) {
    setTextFormat(Qt::PlainText);
    setText(text);
    // Always the window text: inside a button a label would otherwise take the button text.
    setForegroundRole(QPalette::WindowText);
    setFont(systemFont(style.size, style.weight));
    fitMarksAbove();
    setWordWrap(style.wraps);
    if (style.wraps) {
        // Never shorter than its lines; keeps the height-for-width that wrapping turned on.
        QSizePolicy policy = sizePolicy();
        policy.setVerticalPolicy(QSizePolicy::Minimum);
        setSizePolicy(policy);
    }
    applyLevelColor();
}

void TextLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyLevelColor();
    if (event->type() == QEvent::FontChange) fitMarksAbove();
}

// The interface font's ascent stops below the dots and breves over Turkish capitals at the sizes
// the pages use (by one or two pixels), and a label paints only inside itself: "Örnek" would
// read "Ornek". The label keeps that much room above its first line.
void TextLabel::fitMarksAbove() {
    const QFontMetrics metrics(font());
    const int above = -metrics.boundingRect(QStringLiteral("ÖÜİĞÂÎÛ")).top() - metrics.ascent();
    // Only ever raised: a caller's own larger top margin already makes the room.
    const QMargins margins = contentsMargins();
    if (margins.top() < above)
        setContentsMargins(margins.left(), above, margins.right(), margins.bottom());
}

// Dimmed levels set their own window-text colour, resolved against the appearance of the
// palette the label inherits; a palette change (a new appearance) resolves it again. Setting an
// equal palette is a no-op, so this settles after one round.
void TextLabel::applyLevelColor() {
    if (level_ == TextLevel::primary) return;
    const DynamicColor& color =
        level_ == TextLevel::secondary ? SystemColor::secondaryLabel : SystemColor::tertiaryLabel;
    const QColor wanted = color.resolve(this);
    if (palette().color(QPalette::WindowText) == wanted) return;
    // Only the text colour is the label's own; every other role stays inherited (a copy of
    // palette() would mark all of them as set and freeze them).
    QPalette own;
    own.setColor(QPalette::WindowText, wanted);
    setPalette(own);
}

namespace {

// The focus ring of a link, drawn over it by a child that takes no input: a label paints no
// focus of its own.
class LinkFocusRing : public QWidget {
public:
    explicit LinkFocusRing(QWidget* link) : QWidget(link) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        link->installEventFilter(this);
        hide();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::Resize:
                setGeometry(parentWidget()->rect());
                setVisible(parentWidget()->hasFocus());
                raise();
                break;
            default:
                break;
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawFocusRing(painter, this, QRectF(rect()).adjusted(1, 1, -1, -1), 2);
    }
};

}  // namespace

LinkLabel::LinkLabel(const QString& text, TextStyle style, std::function<void()> activate,
                     QWidget* parent)
    : TextLabel(text, style, parent), activate_(std::move(activate)) {
    setForegroundRole(QPalette::Link);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(text);
    new LinkFocusRing(this);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // Taking the press makes the release come here.
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        TextLabel::mousePressEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        activate_) {
        activate_();
        return;
    }
    TextLabel::mouseReleaseEvent(event);
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && activate_) {
        activate_();
        return;
    }
    TextLabel::keyPressEvent(event);
}

}  // namespace tavremul::ui
