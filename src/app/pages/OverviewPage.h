#pragma once

// The home page of the main window: whether a signing card and its certificate are ready, how
// long the certificate stays valid, the PIN of the running session, and whether the local
// signing services answer. From it the user reads the card again, chooses among several cards,
// enters or deletes the session PIN, opens the PIN change dialog and reaches the renewal page of
// the certificate's provider.
//
// The page never reads the card itself (Refresh asks the application model). What announces no
// change of its own (the days left, the saved PIN in the keyring, the local services) is read
// again every 2 seconds while the page is shown; the keyring and the service states are read on
// a worker and handed to the GUI thread in one step.

#include <QList>
#include <QString>
#include <QWidget>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AppModel.h"
#include "app/pages/CardNotFound.h"
#include "app/pages/StatusTone.h"
#include "localservices/LocalServicesStatus.h"

class QTimer;

namespace tavremul::ui {
class SettingsGroup;
}

namespace tavremul::pages {

// Label-and-value pairs laid out in a grid of two pairs per row; a wide pair takes a row of its
// own.
struct TwoColumnPairs {
    struct Pair {
        QString label;
        QString value;
        bool wide = false;
        bool operator==(const Pair&) const = default;
    };
    QList<Pair> pairs;

    // The grid rows, each of one or two pairs, in one pass with at most one pair pending.
    std::vector<std::vector<Pair>> rows() const;

    bool operator==(const TwoColumnPairs&) const = default;
};

// One status row: a dot, a title and a detail.
struct StatusRow {
    Tone tone = Tone::gray;
    QString title;
    QString detail;
    bool operator==(const StatusRow&) const = default;
};

// What the card group shows, derived from the application model at its clock's time now.
struct OverviewCard {
    enum class Kind { reading, selectorOnly, notFound, certificate };

    Kind kind = Kind::reading;
    bool selector = false;                // the card picker comes first
    std::vector<Pkcs11::CardInfo> cards;  // the picker's cards (only with the picker)
    StatusRow status;                     // reading, or the certificate row
    // Certificate only:
    long long days = 0;
    TwoColumnPairs details;
    std::optional<StatusRow> renewal;   // the renewal hint (its tone is unused)
    std::optional<QString> renewalURL;  // the provider's renewal page; absent: the list
    // Not found only:
    std::optional<CardNotFoundLayout> help;

    bool operator==(const OverviewCard&) const = default;

    static OverviewCard make(const app::AppModel& model);
};

// Green from 30 days on, orange from 0 to 29, red when expired.
Tone daysTone(long long days);

// The pairs under the certificate row.
TwoColumnPairs certificateDetails(const app::AppModel& model, const CardCertificate& certificate,
                                  long long days);

// What the PIN and connection groups read outside the model, once per refresh.
struct OverviewSnapshot {
    std::optional<std::string> serial;  // whose PIN: the card in use, else the session's card
    bool saved = false;                 // the keyring holds a PIN for that serial
    bool sessionPin = false;            // the session holds a PIN (for whatever card)
    LocalServicesStatus services;
    std::optional<std::string> tlsFailure;

    bool operator==(const OverviewSnapshot&) const = default;

    // Blocking (keyring, process list): call it off the GUI thread. `inUseSerial` is the serial
    // of the card in use, when there is one.
    static OverviewSnapshot read(const std::optional<std::string>& inUseSerial);
};

// The PIN group's status row and buttons.
struct PinRowsState {
    StatusRow status;
    QString enterTitle;  // "main_pin_enter" or "main_pin_reenter"
    bool showDelete = false;
    // Entering and changing a PIN need a card: without one their buttons are disabled.
    bool cardPresent = true;
    bool operator==(const PinRowsState&) const = default;

    static PinRowsState make(const OverviewSnapshot& snapshot, bool cardPresent = true);
};

// The connection group's rows: local signing service, e-prescription endpoint, TLS service.
std::array<StatusRow, 3> connectionRows(const LocalServicesStatus& services,
                                        const std::optional<std::string>& tlsFailure);

class OverviewPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int refreshMilliseconds = 2000;

    explicit OverviewPage(app::AppModel& model, QWidget* parent = nullptr);

    const OverviewCard& card() const { return card_; }
    const std::optional<OverviewSnapshot>& snapshot() const { return snapshot_; }
    // One refresh as the timer does it: the card group again and a new snapshot read.
    void tick();
    // Deletes the session PIN and the saved PIN of the card (the Delete button).
    void deletePin();

Q_SIGNALS:
    // A snapshot came back and the PIN and connection groups show it.
    void snapshotShown();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showCard();
    void showPinRows();
    void showSnapshot();
    void readSnapshot();
    QWidget* cardSelector();
    QList<QWidget*> pinRows(const PinRowsState& state);

    app::AppModel& model_;
    QTimer* timer_ = nullptr;
    ui::SettingsGroup* cardGroup_ = nullptr;
    ui::SettingsGroup* pinGroup_ = nullptr;
    ui::SettingsGroup* connectionGroup_ = nullptr;
    QWidget* refresh_ = nullptr;
    OverviewCard card_;
    bool cardShown_ = false;
    std::optional<OverviewSnapshot> snapshot_;
    std::optional<PinRowsState> pinShown_;
    std::optional<std::array<StatusRow, 3>> connectionsShown_;
    bool reading_ = false;    // a snapshot read is under way
    bool readAgain_ = false;  // another was asked for meanwhile
    bool cardPresent_ = true;
};

}  // namespace tavremul::pages
