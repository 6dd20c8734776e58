#include "app/shell/ConsentPinField.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringEncoder>
#include <array>

#include <openssl/crypto.h>

namespace tavremul::app {

namespace {

// What the line edit holds in place of each character of the PIN.
constexpr char16_t placeholderCharacter = u'x';

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

PinBuffer::PinBuffer() {
    text_.reserve(capacity);
}

PinBuffer::~PinBuffer() {
    clear();
}

int PinBuffer::characterCount() const {
    int count = 0;
    for (char c : text_) count += isContinuation(c) ? 0 : 1;
    return count;
}

bool PinBuffer::append(std::string_view utf8) {
    if (text_.size() + utf8.size() > capacity) return false;
    text_.append(utf8);  // within the reserved room: the buffer never moves
    return true;
}

void PinBuffer::removeLast() {
    std::size_t size = text_.size();
    while (size > 0 && isContinuation(text_[size - 1])) --size;
    if (size > 0) --size;
    OPENSSL_cleanse(text_.data() + size, text_.size() - size);
    text_.resize(size);
}

void PinBuffer::clear() {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
}

ConsentPinField::ConsentPinField(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
    setContextMenuPolicy(Qt::NoContextMenu);
    setDragEnabled(false);
    setAcceptDrops(false);
    // Text put into the line edit any other way (an assistive tool) is not taken.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& shown) {
        if (shown.size() != pin_.characterCount() ||
            shown.count(QChar(placeholderCharacter)) != shown.size())
            refresh();
    });
}

void ConsentPinField::refresh() {
    const QString shown(pin_.characterCount(), QChar(placeholderCharacter));
    if (text() != shown) setText(shown);
}

void ConsentPinField::takePin(std::string& out) {
    out.reserve(std::max<std::size_t>(pin_.text().size(), 32));  // on the heap, moved not copied
    out.assign(pin_.text());
    clearPin();
}

void ConsentPinField::clearPin() {
    pin_.clear();
    refresh();
}

void ConsentPinField::appendText(const QString& typed) {
    // One character at a time through a small stack buffer, wiped after: no whole UTF-8 copy.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    std::array<char, 8> bytes{};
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
    OPENSSL_cleanse(bytes.data(), bytes.size());
    refresh();
    Q_EMIT pinEdited();
}

void ConsentPinField::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        if (hasSelectedText()) pin_.clear();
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
            QLineEdit::keyPressEvent(event);  // reported, or passed on to the window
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
    for (QChar c : typed)
        if (!c.isPrint() && !c.isSurrogate()) return;
    if (hasSelectedText()) pin_.clear();
    appendText(typed);
}

void ConsentPinField::inputMethodEvent(QInputMethodEvent* event) {
    // Composed text is taken when committed; what is being composed is never shown.
    if (!event->commitString().isEmpty()) {
        if (hasSelectedText()) pin_.clear();
        appendText(event->commitString());
    }
    event->accept();
}

void ConsentPinField::mousePressEvent(QMouseEvent* event) {
    // A click only gives the focus: no cursor placing, no selection drag, no middle-button paste.
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        deselect();
        end(false);
    }
    event->accept();
}

void ConsentPinField::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
}

void ConsentPinField::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
}

void ConsentPinField::mouseDoubleClickEvent(QMouseEvent* event) {
    selectAll();
    event->accept();
}

}  // namespace tavremul::app
