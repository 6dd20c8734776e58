/*
 * Shows the PIN dialog and drives its model: the first show starts the card read, whose answer
 * fills in the card line and enables the confirm button. Without a signing check, confirming
 * stores the PIN and closes at once; with one, the dialog stays open until the card has answered,
 * and a refusal returns the user to the emptied field. The functions at the end open the dialog
 * and, through a closing callback, tell the caller whether the session holds a PIN.
 */
#include "app/pages/PinEntryView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QPointer>

#include "app/pages/Texts.h"
#include "foundation/Wipe.h"
#include "secrets/PinSession.h"
#include "ui/Accessibility.h"
#include "ui/Buttons.h"
#include "ui/PinField.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

// MARK: - Dialog content

PinEntryView::PinEntryView(ui::ModalDialog::CloseFunction close, app::AppModel& app,
                           PinEntryModel::CardList cards, PinEntryModel::PinCheck signingCheck,
                           QWidget* parent)
    : QWidget(parent), close_(std::move(close)), check_(std::move(signingCheck)) {
    // Created first because the PIN field below edits the model's text in place. The view owns it,
    // so both end together.
    model_ = new PinEntryModel(app, std::move(cards), this);

    cardLine_ = new ui::TextLabel(QString(), {.size = 12});
    cardLine_->setVisible(false);

    field_ = new ui::PinField(model_->pin());
    field_->setPlaceholderText(uiText("win_pin_placeholder"));
    field_->setAccessibleName(uiText("win_pin_title"));
    field_->setFont(ui::systemFont(15));

    // The card's refusal, in red, right under the field it is about.
    error_ = new ui::TextLabel(QString(), {.size = 12});
    error_->setObjectName(QStringLiteral("pinError"));
    error_->setVisible(false);
    colorError();

    store_ = new QCheckBox(uiText("win_pin_store_mac"));
    auto* note = ui::describeWith(
        store_, new ui::TextLabel(uiText("win_pin_store_note_mac"),
                                  {.size = 12, .level = ui::TextLevel::secondary}));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(cardLine_);
    column->addWidget(field_);
    column->addWidget(error_);
    column->addWidget(store_);
    column->addWidget(note);

    cancel_ = new ui::DialogButton(uiText("win_cancel"), [this] { close_(); });
    // Before a signing the confirm button names what it does.
    save_ = new ui::DialogButton(uiText(check_ ? "main_sign" : "win_save"), [this] { save(); });
    save_->setProminent(true);
    save_->setDefault(true);
    save_->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(uiText("win_pin_heading"), uiText("win_pin_prompt"),
                                         content, {cancel_, save_}));

    // Escape cancels; Return (in the field or anywhere in the window) saves.
    new ui::EscapeKey([this] { close_(); }, this);
    new ui::ReturnKey([this] { save(); }, this);

    connect(store_, &QCheckBox::toggled, model_, &PinEntryModel::setStore);
    connect(model_, &PinEntryModel::changed, this, [this] { showModel(); });
    connect(model_, &PinEntryModel::pinReplaced, field_, &ui::PinField::refresh);
}

void PinEntryView::save() {
    // Once saved, the window is on its way out: a second Return must not store the emptied field.
    if (saved_ || checking_) return;
    if (!check_) {
        // False means no card is known yet; the dialog then stays open with the typed PIN
        // untouched.
        if (!model_->save()) return;
        saved_ = true;
        close_();
        return;
    }
    // checkAndSave() returns without calling back when there is no serial; going on would leave
    // `checking_` set and block every later try.
    if (!model_->canSave()) return;
    // This flag, not the button, stops a second check: Return bypasses the button, and showModel()
    // can enable it again if the remember choice changes meanwhile.
    checking_ = true;
    save_->setEnabled(false);
    // The error label doubles as the progress line until the answer replaces its text.
    error_->setText(uiText("win_pin_checking"));
    error_->setVisible(true);
    // The user can cancel while the card is still working, so the answer may find the view gone.
    QPointer<PinEntryView> self(this);
    model_->checkAndSave(check_, [self](std::optional<QString> refusal) {
        if (!self) return;
        self->checking_ = false;
        if (refusal) {
            self->error_->setText(*refusal);
            self->error_->setVisible(true);
            self->save_->setEnabled(self->model_->canSave());
            self->field_->setFocus(Qt::OtherFocusReason);
            return;
        }
        self->saved_ = true;
        self->close_();
    });
}

void PinEntryView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The label may not exist yet when a palette event arrives during construction.
    if (event->type() == QEvent::PaletteChange && error_) colorError();
}

void PinEntryView::colorError() {
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, ui::UI::red.resolve(this));
    error_->setPalette(palette);
}

void PinEntryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows, such as restoring the window, must not read the card again or move the focus.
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
    // Without the blocker, setting the box from the model would emit toggled() and feed the value
    // straight back into setStore().
    const QSignalBlocker quiet(store_);
    store_->setChecked(model_->store());
}

// MARK: - Opening

QWidget* askForPIN(std::function<void(bool hasPin)> then, app::AppModel& app,
                   PinEntryModel::CardList cards, PinEntryModel::PinCheck signingCheck) {
    return ui::ModalDialog::show(
        uiText("win_pin_title"), 420,
        [&app, cards, signingCheck](ui::ModalDialog::CloseFunction close) {
            return new PinEntryView(std::move(close), app, cards, signingCheck);
        },
        [&app, then = std::move(then)] {
            app.raisePinRevision();
            PinSession::Value session = PinSession::current();
            // The answer comes from the session, not from the button pressed: cancelling while an
            // earlier PIN is still kept there gives true.
            const bool hasPin = !session.pin.empty();
            // The caller learns only yes or no; this copy of the PIN is wiped before it is called.
            wipeString(session.pin);
            if (then) then(hasPin);
        });
}

QWidget* askForPIN(std::function<void(bool hasPin)> then) {
    // The empty list selects the model's default card source, and with no check given the PIN is
    // stored without being tried on the card.
    return askForPIN(std::move(then), app::AppModel::shared(), {});
}

// Differs from askForPIN() by passing a check, which makes the dialog try the PIN on the card
// before storing it; a wrong one therefore shows up here and not during the signing.
QWidget* askForSigningPIN(std::function<void(bool hasPin)> then) {
    return askForPIN(std::move(then), app::AppModel::shared(), {},
                     [](const std::string& pin) { Pkcs11::verifyPin(pin); });
}

}  // namespace tavremul::pages
