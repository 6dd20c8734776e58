#pragma once

// The PIN entry dialog: a floating window in which the user types the PIN of the card that
// signing will use, for this run of the application and, when asked, for the keyring. Opened
// by the sign pages before a signing when the session holds no PIN, by the overview page, the
// menus and the desk sign-in check.

#include <QWidget>
#include <functional>

#include "app/model/AppModel.h"
#include "app/pages/PinEntry.h"
#include "ui/ModalDialog.h"

class QCheckBox;

namespace tavremul::ui {
class DialogButton;
class PinField;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::pages {

// Opens the PIN dialog (title "win_pin_title", 420 pixels wide) and returns its window at once.
// Whenever the window closes (Save, Cancel, Escape, the title bar's close button) the PIN
// revision goes up by one and `then` receives whether the session now holds a PIN. Each call
// opens a new window. GUI thread.
QWidget* askForPIN(std::function<void(bool hasPin)> then = {});
// The dialog a signing opens: its confirm button says "İmzala" and the PIN is tried on the card
// before it is kept. A refused PIN leaves the dialog open with the card's answer (a wrong PIN
// and the tries left when the card tells them); only an accepted PIN closes it.
QWidget* askForSigningPIN(std::function<void(bool hasPin)> then);
// The same with the model, the card list and the card check given (tests); without a check
// the dialog only stores the PIN.
QWidget* askForPIN(std::function<void(bool hasPin)> then, app::AppModel& app,
                   PinEntryModel::CardList cards, PinEntryModel::PinCheck signingCheck = {});

// The dialog's content: heading, prompt, the card line, the PIN field, the remember toggle with
// its note, and Cancel (Escape) and Save (Return; disabled while no card is known).
class PinEntryView : public QWidget {
    Q_OBJECT

public:
    PinEntryView(ui::ModalDialog::CloseFunction close, app::AppModel& app,
                 PinEntryModel::CardList cards, PinEntryModel::PinCheck signingCheck = {},
                 QWidget* parent = nullptr);

    PinEntryModel& model() { return *model_; }
    ui::PinField* field() const { return field_; }
    QCheckBox* storeToggle() const { return store_; }
    ui::DialogButton* saveButton() const { return save_; }
    ui::DialogButton* cancelButton() const { return cancel_; }
    ui::TextLabel* cardLineLabel() const { return cardLine_; }
    // The card's answer to a refused PIN (hidden until there is one).
    ui::TextLabel* errorLabel() const { return error_; }

    // Save: stores the PIN and closes the dialog; nothing while no card is known.
    void save();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showModel();
    void colorError();

    ui::ModalDialog::CloseFunction close_;
    PinEntryModel* model_ = nullptr;
    ui::TextLabel* cardLine_ = nullptr;
    ui::PinField* field_ = nullptr;
    QCheckBox* store_ = nullptr;
    ui::DialogButton* cancel_ = nullptr;
    ui::DialogButton* save_ = nullptr;
    ui::TextLabel* error_ = nullptr;
    PinEntryModel::PinCheck check_;
    bool checking_ = false;
    bool started_ = false;
    bool saved_ = false;
};

}  // namespace tavremul::pages
