#pragma once

// The state and rules of the PIN entry dialog, without widgets: which card the PIN is for (the
// card line), what the dialog starts with (an empty field: a PIN kept in the session is never
// shown, not even as bullets that tell its length; the remember choice when the keyring holds one
// for the card), and what Save does to the session and the saved PIN. The dialog never signs and
// never tries the PIN on the card.
//
// The card read and every keyring call run on the application model's card queue; their result
// comes back to the GUI thread in one step. Everything else runs on the GUI thread.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "smartcard/Pkcs11.h"
#include "ui/SecretText.h"

namespace tavremul::pages {

class PinEntryModel : public QObject {
    Q_OBJECT

public:
    // Where the token list comes from (the product: Pkcs11::cards).
    using CardList = std::function<std::vector<Pkcs11::CardInfo>()>;
    // Presents a PIN to the card and throws its refusal (the product: Pkcs11::verifyPin).
    using PinCheck = std::function<void(const std::string& pin)>;

    // What the card read found, handed to the GUI thread as a whole.
    struct CardRead {
        QString cardLine;
        std::optional<std::string> serial;  // trimmed of NUL and space; absent: no card in use
        bool savedPin = false;              // the keyring holds a PIN for that card
    };

    explicit PinEntryModel(app::AppModel& app, CardList cards = {}, QObject* parent = nullptr);
    ~PinEntryModel() override;

    // The line naming the card (absent until the card read is back).
    const std::optional<QString>& cardLine() const { return cardLine_; }
    // The serial the PIN is for; Save works only with one.
    const std::optional<std::string>& serial() const { return serial_; }
    bool canSave() const { return serial_.has_value(); }
    bool store() const { return store_; }
    void setStore(bool store);

    // The PIN typed so far; the view's field edits it in place.
    ui::SecretText& pin() { return pin_; }
    const ui::SecretText& pin() const { return pin_; }

    // Starts the card read on the card queue; returns at once.
    void readCard();
    // The card read itself (card queue): the token in use and whether the keyring holds its PIN.
    static CardRead read(const std::vector<Pkcs11::CardInfo>& cards);
    // The GUI-thread step of the card read; what the user typed meanwhile stays.
    void apply(CardRead result);

    // Stores the PIN for the card: the session takes it (a blank PIN clears the session), the
    // keyring keeps it when remembering is on and it is not blank, and otherwise loses any PIN
    // saved for the card; then the PIN revision goes up by one. The keyring work is queued on
    // the card queue. The typed PIN is wiped. False, and nothing changed, without a card.
    bool save();
    // Before signing: the typed PIN goes to the card on the card queue first. When the card
    // takes it, save() runs and `done` receives nothing; when it refuses (a wrong PIN with the
    // tries left, a locked PIN, no card) nothing is stored, the field is emptied and `done`
    // receives the card's message. GUI thread; `done` runs there.
    void checkAndSave(PinCheck check, std::function<void(std::optional<QString> refusal)> done);

Q_SIGNALS:
    // After apply() or setStore().
    void changed();
    // The typed PIN was replaced by the session's (the field shows the new length).
    void pinReplaced();

private:
    app::AppModel& app_;
    CardList cards_;
    std::optional<QString> cardLine_;
    std::optional<std::string> serial_;
    bool store_ = false;
    ui::SecretText pin_;
};

}  // namespace tavremul::pages
