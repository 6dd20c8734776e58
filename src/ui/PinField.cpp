#include "ui/PinField.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QStringEncoder>
#include <array>

#include "foundation/Wipe.h"

namespace tavremul::ui {

namespace {

// What the line edit holds in place of each character of the PIN.
constexpr char16_t placeholderCharacter = u'x';

}  // namespace

PinField::PinField(SecretText& pin, QWidget* parent) : QLineEdit(parent), pin_(pin) {
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
    // Text set on the line edit by any other way (an assistive tool's insert) is not taken: the
    // field shows the PIN's length again.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& shown) {
        if (shown.size() != pin_.characterCount() ||
            shown.count(QChar(placeholderCharacter)) != shown.size())
            refresh();
    });
    refresh();
}

void PinField::refresh() {
    const QString shown(pin_.characterCount(), QChar(placeholderCharacter));
    if (text() != shown) setText(shown);
}

void PinField::replaceSelection() {
    if (hasSelectedText()) pin_.clear();
}

void PinField::appendText(const QString& typed) {
    // Each printable character is encoded into a small buffer on the stack, appended, and the
    // buffer wiped: no whole UTF-8 copy of the text is made.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    std::array<char, 8> bytes{};  // room for one character of at most two UTF-16 units
    for (qsizetype i = 0; i < typed.size(); ++i) {
        qsizetype units = 1;
        char32_t c = typed.at(i).unicode();
        if (typed.at(i).isHighSurrogate() && i + 1 < typed.size() &&
            typed.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(typed.at(i), typed.at(i + 1));
            units = 2;
        }
        const QStringView character = QStringView(typed).mid(i, units);
        i += units - 1;
        if (!QChar::isPrint(c)) continue;
        const char* end = utf8.appendToBuffer(bytes.data(), character);
        pin_.append(std::string_view(bytes.data(), static_cast<std::size_t>(end - bytes.data())));
    }
    wipeMemory(bytes.data(), bytes.size());
    refresh();
    Q_EMIT pinEdited();
}

void PinField::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        replaceSelection();
        QString pasted = QGuiApplication::clipboard()->text();
        appendText(pasted);
        pasted.fill(QChar(u'\0'));
        return;
    }
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // Left to the line edit: Return is reported, the rest goes on to the window.
            QLineEdit::keyPressEvent(event);
            return;
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
            if (hasSelectedText() || (event->modifiers() & Qt::ControlModifier))
                pin_.clear();
            else if (event->key() == Qt::Key_Backspace)
                pin_.removeLast();
            refresh();
            Q_EMIT pinEdited();
            return;
        default:
            break;
    }
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    const QString typed = event->text();
    if (command || typed.isEmpty()) return;  // moving, undo, copy ...: nothing to do
    bool printable = true;
    for (QChar c : typed) printable = printable && (c.isPrint() || c.isSurrogate());
    if (!printable) return;
    replaceSelection();
    appendText(typed);
}

void PinField::inputMethodEvent(QInputMethodEvent* event) {
    // Composed text is taken when it is committed; what is being composed is never shown.
    if (!event->commitString().isEmpty()) {
        replaceSelection();
        appendText(event->commitString());
    }
    event->accept();
}

void PinField::mousePressEvent(QMouseEvent* event) {
    // A click only gives the field the focus: no cursor placing, no drag selection, no paste of
    // the X11 selection by the middle button.
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        deselect();
        end(false);
    }
    event->accept();
}

void PinField::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void PinField::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
}

void PinField::mouseDoubleClickEvent(QMouseEvent* event) {
    selectAll();
    event->accept();
}

}  // namespace tavremul::ui
