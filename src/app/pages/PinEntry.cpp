/*
 * Finds the card in use, then keeps the typed PIN for it in the session and, if wanted, in the
 * keyring. readCard() must deliver a serial first: until then save() and checkAndSave() do
 * nothing. checkAndSave() puts a trial on the card in front of save(), which runs only when the
 * card accepts. Slow work goes to the card queue with its own copies, and answers that concern the
 * model return to the GUI thread behind a guard.
 */
#include "app/pages/PinEntry.h"

#include <QPointer>
#include <algorithm>

#include "app/desktop/KeyringNotice.h"
#include "app/model/GuiThread.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"

namespace tavremul::pages {

// An empty card list function is replaced by the real one, so callers may pass {}.
PinEntryModel::PinEntryModel(app::AppModel& app, CardList cards, QObject* parent)
    : QObject(parent), app_(app), cards_(cards ? std::move(cards) : CardList(&Pkcs11::cards)) {}

PinEntryModel::~PinEntryModel() = default;

void PinEntryModel::setStore(bool store) {
    if (store_ == store) return;
    store_ = store;
    Q_EMIT changed();
}

void PinEntryModel::readCard() {
    QPointer<PinEntryModel> guard(this);
    app_.onQueue([cards = cards_, guard] {
        // The card layer's hook that forgets a refused PIN is installed here, off the GUI
        // thread: installing it waits for the card, and the session's first set() would
        // otherwise do so on the GUI thread at Save.
        PinSession::installRefusedPinHandler();
        auto result = std::make_shared<CardRead>(read(cards()));
        app::postToGuiThread([guard, result] {
            if (guard) guard->apply(std::move(*result));
        });
    });
}

PinEntryModel::CardRead PinEntryModel::read(const std::vector<Pkcs11::CardInfo>& cards) {
    CardRead result;
    // The token that signing will use.
    const auto card =
        std::find_if(cards.begin(), cards.end(), [](const auto& c) { return c.inUse; });
    if (card == cards.end()) {
        // With no card in use, 0 or 1 listed cards give the "no card" reason; from 2 on the user
        // is told to select one.
        const std::string reason = localizedFormat(
            cards.size() < 2 ? "core_pkcs11_no_card" : "core_pkcs11_card_selection_required");
        result.cardLine = QString::fromStdString(localizedFormat("win_pin_card_unknown", reason));
        return result;
    }
    const std::string serial = CardSelection::trimSerial(card->serial);
    result.serial = serial;
    result.cardLine =
        QString::fromStdString(localizedFormat("win_pin_for_card", card->displayName()));
    // Only the fact that a PIN is saved leaves this method; the PIN itself is wiped at once.
    if (std::optional<std::string> saved = PinVault::read(PinVault::account(serial))) {
        result.savedPin = true;
        wipeString(*saved);
    }
    return result;
}

void PinEntryModel::apply(CardRead result) {
    cardLine_ = std::move(result.cardLine);
    serial_ = std::move(result.serial);
    // Only ever switches remembering on, so a box ticked while the card was being read stays
    // ticked.
    if (result.savedPin) store_ = true;
    Q_EMIT changed();
}

void PinEntryModel::checkAndSave(PinCheck check,
                                 std::function<void(std::optional<QString> refusal)> done) {
    // Without a serial `done` never runs, so a caller that waits for it must test canSave() first.
    if (!serial_) return;
    auto pin = std::make_shared<ui::SecretText>(pin_.trimmed());
    QPointer<PinEntryModel> guard(this);
    app_.onQueue([guard, pin, check = std::move(check), done = std::move(done)] {
        std::optional<QString> refusal;
        try {
            check(pin->text());
        } catch (const Error& error) {
            refusal = QString::fromStdString(error.message());
        } catch (const std::exception& error) {
            refusal = QString::fromStdString(error.what());
        }
        // The worker's copy is cleared after either outcome, before the answer is posted.
        pin->clear();
        app::postToGuiThread([guard, refusal, done] {
            if (!guard) return;
            if (refusal) {
                // A refused PIN is not kept, not even in the field: the next try starts empty.
                guard->pin_.clear();
                Q_EMIT guard->pinReplaced();
            } else {
                // Runs before `done`, so the session already holds the PIN when the caller closes
                // its dialog.
                guard->save();
            }
            done(refusal);
        });
    });
}

bool PinEntryModel::save() {
    if (!serial_) return false;
    const std::string serial = *serial_;
    auto pin = std::make_shared<ui::SecretText>(pin_.trimmed());
    pin_.clear();
    Q_EMIT pinReplaced();

    // Set at once rather than on the queue, so the PIN can be used as soon as save() returns.
    PinSession::set(pin->text(), serial);
    // Remembering on with a typed PIN writes it to the keyring; remembering off, or a blank PIN,
    // removes the saved one instead.
    const bool keep = store_ && !pin->empty();
    if (!keep) pin->clear();
    // The closure holds no pointer to the model, so the keyring work still completes when the
    // dialog closes right after saving.
    app_.onQueue([pin, serial, keep] {
        if (keep) {
            // Without a keyring the PIN stays for this session only: say so, once.
            if (!PinVault::write(PinVault::account(serial), pin->text()))
                app::postToGuiThread([] { app::KeyringNotice::afterFailedSave(); });
            pin->clear();
        } else {
            PinVault::remove(serial);
        }
    });
    app_.raisePinRevision();
    return true;
}

}  // namespace tavremul::pages
