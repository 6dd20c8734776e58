#include "app/pages/PinEntryView.h"

#include <QBoxLayout>
#include <QCheckBox>

#include "app/pages/Texts.h"
#include "foundation/Wipe.h"
#include "secrets/PinSession.h"
#include "ui/Buttons.h"
#include "ui/PinField.h"
#include "ui/Text.h"

namespace tavremul::pages {

// MARK: - Dialog content

PinEntryView::PinEntryView(ui::ModalDialog::CloseFunction close, app::AppModel& app,
                           PinEntryModel::CardList cards, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    model_ = new PinEntryModel(app, std::move(cards), this);

    cardLine_ = new ui::TextLabel(QString(), {.size = 12});
    cardLine_->setVisible(false);

    field_ = new ui::PinField(model_->pin());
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
    new ui::ReturnKey([this] { save(); }, this);

    connect(store_, &QCheckBox::toggled, model_, &PinEntryModel::setStore);
    connect(model_, &PinEntryModel::changed, this, [this] { showModel(); });
    connect(model_, &PinEntryModel::pinReplaced, field_, &ui::PinField::refresh);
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
            wipeString(session.pin);
            if (then) then(hasPin);
        });
}

QWidget* askForPIN(std::function<void(bool hasPin)> then) {
    return askForPIN(std::move(then), app::AppModel::shared(), {});
}

}  // namespace tavremul::pages
