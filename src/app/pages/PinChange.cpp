/*
 * Changes a card's user PIN in two rounds of queued work. When the dialog is first shown, the
 * model checks readers and driver report on the card queue; the result sets the status line, the
 * allowed lengths and whether the button is enabled. The button or Return then tests the three
 * fields against the rules and queues copies of the PINs, and the card must accept the change
 * before any kept PIN follows it. Each result is posted to the GUI thread, where the model updates
 * itself and signals the view to redraw, or to close and show an alert.
 */
#include "app/pages/PinChange.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPointer>
#include <memory>

#include "app/model/GuiThread.h"
#include "app/pages/ReportFields.h"
#include "app/pages/Texts.h"
#include "app/window/Alert.h"
#include "foundation/Wipe.h"
#include "localservices/WebPinGate.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/PinRules.h"
#include "smartcard/Pkcs11.h"
#include "ui/Buttons.h"
#include "ui/PinField.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace {

std::string text(const nlohmann::json& report, const char* key) {
    return reportText(report, key).value_or(std::string());
}

// Reads a length without throwing on odd reports: a missing key, a negative number, a fraction or
// a string all give 0. So 8 gives 8, while -1 and "8" give 0.
std::uint64_t length(const nlohmann::json& token, const char* key) {
    auto it = token.find(key);
    if (it == token.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

}  // namespace

// MARK: - Model

PinChangeAccess PinChangeAccess::product() {
    return PinChangeAccess{
        [] { return CardMonitor::snapshot(); },
        [] { return Pkcs11::diagnose(); },
        [](const std::string& oldPin, const std::string& newPin) {
            return Pkcs11::changePIN(oldPin, newPin);
        },
    };
}

PinChangeModel::PinChangeModel(app::AppModel& app, PinChangeAccess access, QObject* parent)
    : QObject(parent),
      app_(app),
      access_(std::move(access)),
      status_(uiText("win_pin_change_checking")) {}

// Settles the first obstacle it meets, in order: no card, no token from the driver, no token in
// use, PIN locked. Each of these returns early with `enabled` still false and both lengths 0, so
// only the last lines can allow a change.
PinChangeModel::Inspection PinChangeModel::inspection(const PinChangeAccess& access) {
    Inspection result;
    const std::vector<ReaderState> readers = access.snapshot();
    const bool card = std::any_of(readers.begin(), readers.end(),
                                  [](const ReaderState& r) { return r.cardPresent; });
    const nlohmann::json report = access.diagnose();
    nlohmann::json tokens = nlohmann::json::array();
    if (report.is_object()) {
        auto it = report.find("tokens");
        if (it != report.end() && it->is_array()) tokens = *it;
    }
    // A token the driver lists is a card even when no reader reports one (as the overview
    // and the tray count it).
    if (!card && tokens.empty()) {
        result.status = uiText("win_pin_change_no_card");
        return result;
    }
    // A reader reports a card here but the driver lists no token, so the driver's own error is
    // shown when the report has one.
    if (tokens.empty()) {
        const std::string reason =
            reportText(report, "library_error")
                .value_or(localizedFormat("win_pin_change_driver_not_found"));
        result.status = uiText("win_pin_change_read_failed", reason);
        return result;
    }
    // Both serials are trimmed before comparing, so padding alone cannot hide the match: "12345"
    // and "12345   " are the same card.
    const std::string active = CardSelection::trimSerial(text(report, "active_serial"));
    const nlohmann::json* token = nullptr;
    if (!active.empty()) {
        for (const auto& t : tokens) {
            if (t.is_object() && CardSelection::trimSerial(text(t, "serial")) == active) {
                token = &t;
                break;
            }
        }
    }
    // Reached when the report names no active serial or no listed token carries it. Even a single
    // token is not picked by default, because the PIN typed must go to the card in use.
    if (!token) {
        result.status = uiText("core_pkcs11_card_selection_required");
        return result;
    }
    // The flags are tested from worst to mildest, since a token may report several: with both the
    // final-try and the low-count flag set, the final-try warning is shown. Those two only warn; a
    // locked PIN alone stops the change.
    if (reportFlag(*token, "pin_locked")) {
        result.status = uiText("win_pin_change_locked");
        return result;
    }
    const std::string name = text(*token, "label") + " · " + text(*token, "reader");
    if (reportFlag(*token, "pin_final_try")) {
        result.status = uiText("win_pin_change_final_try", name);
    } else if (reportFlag(*token, "pin_count_low")) {
        result.status = uiText("win_pin_change_count_low", name);
    } else {
        result.status = QString::fromStdString(name);
    }
    result.minLength = length(*token, "pin_min");
    result.maxLength = length(*token, "pin_max");
    result.enabled = true;
    return result;
}

void PinChangeModel::inspect() {
    QPointer<PinChangeModel> guard(this);
    // The queued work gets its own copy of the access functions and calls a static method, so it
    // never reads the model off the GUI thread. The guard is tested only after the result is back
    // there, as the dialog may be gone by then.
    app_.onQueue([access = access_, guard] {
        auto result = std::make_shared<Inspection>(inspection(access));
        app::postToGuiThread([guard, result] {
            if (guard) guard->applyInspection(*result);
        });
    });
}

void PinChangeModel::applyInspection(const Inspection& result) {
    status_ = result.status;
    enabled_ = result.enabled;
    minLength_ = result.minLength;
    maxLength_ = result.maxLength;
    Q_EMIT changed();
}

bool PinChangeModel::change() {
    // The Return key calls this whatever the button's state, so the test cannot be left to the
    // disabled button.
    if (!canChange()) return false;
    if (auto broken =
            PinRules::check(current_.text(), new_.text(), again_.text(), minLength_, maxLength_)) {
        error_ = QString::fromStdString(*broken);
        Q_EMIT changed();
        return false;
    }
    // Set before the work is queued: a second Return finds canChange() false and cannot send the
    // same PIN to the card twice, which could use up a try.
    working_ = true;
    error_.clear();
    Q_EMIT changed();

    // The PINs are copied on the GUI thread because the fields stay editable while the queue
    // works. Copies of the closure share these two objects rather than duplicating the PIN text.
    auto oldPin = std::make_shared<WipedText>();
    oldPin->text = current_.text();
    auto newPin = std::make_shared<WipedText>();
    newPin->text = new_.text();
    QPointer<PinChangeModel> guard(this);
    app_.onQueue([change = access_.changePIN, oldPin, newPin, guard] {
        bool ok = false;
        bool locked = false;
        QString message;
        try {
            // A refusal throws here and skips the lines below, so kept PINs are touched only once
            // the card has taken the new one.
            const std::string serial = change(oldPin->text, newPin->text);
            // The card checked the PIN the user typed: web callers may reach it again.
            WebPinGate::userEnteredPin(serial);
            updateStoredPIN(serial, oldPin->text, newPin->text);
            ok = true;
        } catch (const CardError& error) {
            message = QString::fromStdString(error.message());
            // Only this code from the card marks the PIN as locked; after other errors the user
            // can try again.
            locked = error.code() == "PIN_LOCKED";
        } catch (const std::exception& error) {
            message = QString::fromStdString(error.what());
        } catch (...) {
            message = uiText("core_pkcs11_card_operation_failed");
        }
        app::postToGuiThread([guard, ok, message, locked] {
            if (guard) guard->finished(ok, message, locked);
        });
    });
    return true;
}

// Ends a change on the GUI thread. After a failure only the current PIN is emptied: the new one
// and its repeat stay, so the user retypes one field.
void PinChangeModel::finished(bool ok, const QString& message, bool locked) {
    if (ok) {
        current_.clear();
        new_.clear();
        again_.clear();
        working_ = false;
        // Raised before the signal, so whoever handles succeeded() already sees the new revision.
        app_.raisePinRevision();
        Q_EMIT succeeded();
        return;
    }
    error_ = message;
    current_.clear();
    // A locked PIN cannot be changed any more: the button stays off for this dialog.
    working_ = locked;
    enabled_ = !locked;
    Q_EMIT currentCleared();
    Q_EMIT changed();
}

// Replaces only copies equal to the old PIN. With 1234 changed to 5678, a saved 1234 becomes 5678,
// but a saved 9999 is left alone.
void PinChangeModel::updateStoredPIN(const std::string& serial, const std::string& oldPin,
                                     const std::string& newPin) {
    const std::string trimmed = CardSelection::trimSerial(serial);
    if (trimmed.empty() || oldPin.empty()) return;
    PinSession::replacePin(trimmed, oldPin, newPin);
    if (newPin.empty()) return;
    const std::string account = PinVault::account(trimmed);
    // The value read from the keyring is a further copy of a PIN, so it is wiped whether or not it
    // matched.
    std::optional<std::string> saved = PinVault::read(account);
    if (saved && *saved == oldPin) PinVault::write(account, newPin);
    if (saved) wipeString(*saved);
}

// MARK: - Dialog

PinChangeView::PinChangeView(ui::ModalDialog::CloseFunction close, app::AppModel& app,
                             PinChangeAccess access, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    // As a child of the view the model dies with it, which turns the guards in queued work null.
    model_ = new PinChangeModel(app, std::move(access), this);

    status_ = new ui::TextLabel(model_->status(), {.size = 12});
    error_ = new ui::TextLabel(QString(), {.size = 12});
    error_->setObjectName(QStringLiteral("pinChangeError"));
    error_->setVisible(false);
    colorError();

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(status_);
    const char* keys[] = {"win_pin_change_current", "win_pin_change_new", "win_pin_change_repeat"};
    ui::SecretText* texts[] = {&model_->current(), &model_->newPin(), &model_->again()};
    // The two arrays run in parallel and their order is fixed: index 0 is the current PIN, 1 the
    // new one, 2 its repeat. The accessors, the first focus and the currentCleared connection rely
    // on it.
    for (int i = 0; i < 3; ++i) {
        fields_[i] = new ui::PinField(*texts[i]);
        fields_[i]->setPlaceholderText(uiText(keys[i]));
        fields_[i]->setAccessibleName(uiText(keys[i]));
        column->addWidget(fields_[i]);
    }
    column->addWidget(error_);

    dismiss_ = new ui::DialogButton(uiText("win_dismiss"), [this] { close_(); });
    change_ = new ui::DialogButton(uiText("win_pin_change_button"), [this] { model_->change(); });
    change_->setProminent(true);
    change_->setDefault(true);
    // Stays off until the card check reports a card that can take a change.
    change_->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(uiText("win_pin_change_heading"),
                                         uiText("win_pin_change_warning"), content,
                                         {dismiss_, change_}));

    new ui::EscapeKey([this] { close_(); }, this);
    new ui::ReturnKey([this] { model_->change(); }, this);

    connect(model_, &PinChangeModel::changed, this, [this] { showModel(); });
    // The model empties the text behind the widget's back, so the field has to be told to show it
    // again.
    connect(model_, &PinChangeModel::currentCleared, fields_[0], &ui::PinField::refresh);
    connect(model_, &PinChangeModel::succeeded, this, [this] {
        for (ui::PinField* field : fields_) field->refresh();
        // Nothing after this call uses the view, which may be on its way out; the alert needs only
        // static functions.
        close_();
        app::Alert::show(uiText("win_pin_change_done_title"), uiText("win_pin_change_done_body"),
                         app::Alert::Kind::information);
    });
}

void PinChangeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown more than once, for instance when its window is restored; focus and
    // card check belong to the first time only.
    if (started_) return;
    started_ = true;
    fields_[0]->setFocus(Qt::OtherFocusReason);
    model_->inspect();
}

void PinChangeView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Palette events can arrive before the constructor has made the label, hence the null test.
    if (event->type() == QEvent::PaletteChange && error_) colorError();
}

void PinChangeView::colorError() {
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, ui::UI::red.resolve(ui::appearanceOf(this)));
    error_->setPalette(palette);
}

void PinChangeView::showModel() {
    status_->setText(model_->status());
    error_->setText(model_->error());
    error_->setVisible(!model_->error().isEmpty());
    change_->setEnabled(model_->canChange());
}

QWidget* openPinChange(app::AppModel& app, PinChangeAccess access) {
    return ui::ModalDialog::show(
        uiText("win_pin_change_title"), 420,
        [&app, access = std::move(access)](ui::ModalDialog::CloseFunction close) {
            return new PinChangeView(std::move(close), app, access);
        });
}

QWidget* openPinChange() {
    return openPinChange(app::AppModel::shared(), PinChangeAccess::product());
}

}  // namespace tavremul::pages
