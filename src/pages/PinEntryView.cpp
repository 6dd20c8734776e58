#include "pages/PinEntryView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QShortcut>
#include <QStringEncoder>
#include <array>

#include <openssl/crypto.h>

#include "pages/Texts.h"
#include "smartcard/PinSession.h"
#include "ui/Buttons.h"
#include "ui/Text.h"

namespace tavremul::pages {

namespace {

// What the line edit holds in place of each character of the PIN.
constexpr char16_t placeholderCharacter = u'x';

}  // namespace

// MARK: - PIN field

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
    OPENSSL_cleanse(bytes.data(), bytes.size());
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

// MARK: - Dialog content

PinEntryView::PinEntryView(ui::ModalDialog::CloseFunction close, app::AppModel& app,
                           PinEntryModel::CardList cards, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    model_ = new PinEntryModel(app, std::move(cards), this);

    cardLine_ = new ui::TextLabel(QString(), {.size = 12});
    cardLine_->setVisible(false);

    field_ = new PinField(model_->pin());
    field_->setPlaceholderText(uiText("win_pin_placeholder"));
    field_->setAccessibleName(uiText("win_pin_title"));
    field_->setFont(ui::systemFont(15));

    store_ = new QCheckBox(uiText("win_pin_store_mac"));
    auto* note = new ui::TextLabel(uiText("win_pin_store_note_mac"),
                                   {.size = 12, .level = ui::TextLevel::secondary});

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(cardLine_);
    column->addWidget(field_);
    column->addWidget(store_);
    column->addWidget(note);

    cancel_ = new ui::DialogButton(uiText("win_cancel"), [this] { close_(); });
    save_ = new ui::DialogButton(uiText("win_save"), [this] { save(); });
    save_->setProminent(true);
    save_->setDefault(true);
    save_->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(uiText("win_pin_heading"), uiText("win_pin_prompt"),
                                         content, {cancel_, save_}));

    // Escape cancels; Return (in the field or anywhere in the window) saves.
    new ui::EscapeKey([this] { close_(); }, this);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { save(); });
    }

    connect(store_, &QCheckBox::toggled, model_, &PinEntryModel::setStore);
    connect(model_, &PinEntryModel::changed, this, [this] { showModel(); });
    connect(model_, &PinEntryModel::pinReplaced, field_, &PinField::refresh);
}

void PinEntryView::save() {
    // Once saved, the window is on its way out: a second Return must not store the emptied field.
    if (saved_ || !model_->save()) return;
    saved_ = true;
    close_();
}

void PinEntryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    field_->setFocus(Qt::OtherFocusReason);
    model_->readCard();
}

void PinEntryView::showModel() {
    const auto& line = model_->cardLine();
    cardLine_->setText(line.value_or(QString()));
    cardLine_->setVisible(line.has_value());
    save_->setEnabled(model_->canSave());
    const QSignalBlocker quiet(store_);
    store_->setChecked(model_->store());
}

// MARK: - Opening

QWidget* askForPIN(std::function<void(bool hasPin)> then, app::AppModel& app,
                   PinEntryModel::CardList cards) {
    return ui::ModalDialog::show(
        uiText("win_pin_title"), 420,
        [&app, cards](ui::ModalDialog::CloseFunction close) {
            return new PinEntryView(std::move(close), app, cards);
        },
        [&app, then = std::move(then)] {
            app.raisePinRevision();
            PinSession::Value session = PinSession::current();
            const bool hasPin = !session.pin.empty();
            wipe(session.pin);
            if (then) then(hasPin);
        });
}

QWidget* askForPIN(std::function<void(bool hasPin)> then) {
    return askForPIN(std::move(then), app::AppModel::shared(), {});
}

}  // namespace tavremul::pages
