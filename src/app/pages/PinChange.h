#pragma once

// The PIN change dialog: the user types the card's current PIN and the new one twice; the rules
// are checked first, then the card changes its user PIN, and a PIN kept in the session or saved
// in the keyring for that card follows the new PIN where it still was the old one.
//
// When the dialog opens it reads the reader slots and the driver report to tell whether a card
// can take a change and what PIN lengths it allows. Reader, driver and card work runs on the
// application model's card queue; each result comes back to the GUI thread in one step.

#include <QObject>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/AppModel.h"
#include "smartcard/CardMonitor.h"
#include "ui/ModalDialog.h"
#include "ui/SecretText.h"

namespace tavremul::ui {
class DialogButton;
class PinField;
class TextLabel;
}  // namespace tavremul::ui

namespace tavremul::pages {

// What the dialog asks of the card layer. The product's members call the engine; tests give
// their own.
struct PinChangeAccess {
    std::function<std::vector<ReaderState>()> snapshot;
    std::function<nlohmann::json()> diagnose;
    // Changes the user PIN and returns the card's trimmed serial; throws CardError.
    std::function<std::string(const std::string& oldPin, const std::string& newPin)> changePIN;

    static PinChangeAccess product();
};

class PinChangeModel : public QObject {
    Q_OBJECT

public:
    // What the card check found. With no card in any reader only the status is set.
    struct Inspection {
        QString status;
        bool enabled = false;
        std::uint64_t minLength = 0;
        std::uint64_t maxLength = 0;
        bool operator==(const Inspection&) const = default;
    };

    PinChangeModel(app::AppModel& app, PinChangeAccess access, QObject* parent = nullptr);

    const QString& status() const { return status_; }
    const QString& error() const { return error_; }
    bool enabled() const { return enabled_; }
    bool working() const { return working_; }
    bool canChange() const { return enabled_ && !working_; }
    std::uint64_t minLength() const { return minLength_; }
    std::uint64_t maxLength() const { return maxLength_; }

    // The three fields; the view's PIN fields edit them in place.
    ui::SecretText& current() { return current_; }
    ui::SecretText& newPin() { return new_; }
    ui::SecretText& again() { return again_; }

    // Starts the card check on the card queue; returns at once.
    void inspect();
    // The card check itself: blocking, any thread.
    static Inspection inspection(const PinChangeAccess& access);

    // Checks the rules and, when they hold, starts the change on the card queue. False (and the
    // error set) when a rule fails or no change can be made now.
    bool change();

    // After the card took `newPin`: the session PIN and the saved PIN of the card `serial`
    // become the new PIN where they still are `oldPin`. Blocking (keyring); any thread.
    static void updateStoredPIN(const std::string& serial, const std::string& oldPin,
                                const std::string& newPin);

Q_SIGNALS:
    // Any shown field changed.
    void changed();
    // The current-PIN field was emptied from here.
    void currentCleared();
    // The card took the new PIN (the PIN revision is raised already).
    void succeeded();

private:
    void applyInspection(const Inspection& result);
    void finished(bool ok, const QString& message, bool locked);

    app::AppModel& app_;
    PinChangeAccess access_;
    QString status_;
    QString error_;
    bool enabled_ = false;
    bool working_ = false;
    std::uint64_t minLength_ = 0;
    std::uint64_t maxLength_ = 0;
    ui::SecretText current_;
    ui::SecretText new_;
    ui::SecretText again_;
};

// Opens the dialog ("win_pin_change_title", 420 pixels wide) and returns its window. After a
// successful change the dialog closes and an alert says so. GUI thread.
QWidget* openPinChange();
QWidget* openPinChange(app::AppModel& app, PinChangeAccess access);

class PinChangeView : public QWidget {
    Q_OBJECT

public:
    PinChangeView(ui::ModalDialog::CloseFunction close, app::AppModel& app, PinChangeAccess access,
                  QWidget* parent = nullptr);

    PinChangeModel& model() { return *model_; }
    ui::TextLabel* statusLabel() const { return status_; }
    ui::TextLabel* errorLabel() const { return error_; }
    ui::PinField* currentField() const { return fields_[0]; }
    ui::PinField* newField() const { return fields_[1]; }
    ui::PinField* againField() const { return fields_[2]; }
    ui::DialogButton* changeButton() const { return change_; }
    ui::DialogButton* dismissButton() const { return dismiss_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showModel();
    void colorError();

    ui::ModalDialog::CloseFunction close_;
    PinChangeModel* model_ = nullptr;
    ui::TextLabel* status_ = nullptr;
    ui::TextLabel* error_ = nullptr;
    ui::PinField* fields_[3] = {};
    ui::DialogButton* dismiss_ = nullptr;
    ui::DialogButton* change_ = nullptr;
    bool started_ = false;
};

}  // namespace tavremul::pages
