/*
 * Turns the state of the application model and a snapshot of the PIN session, keyring and local
 * services into plain comparable values, then builds widget rows from them. Card data comes
 * straight from the model on the GUI thread, while the snapshot is read on a pool thread and
 * posted back. A group's rows are rebuilt when its value differs from the one last shown, so the
 * two-second timer normally changes nothing on screen. The card group follows the model's change
 * signal and the timer; the PIN rows need both a snapshot and the model's card presence, so both
 * paths refresh them.
 */
#include "app/pages/OverviewPage.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <memory>

#include "app/model/GuiThread.h"
#include "app/pages/CertificateProviders.h"
#include "app/pages/PinChange.h"
#include "app/pages/PinEntryView.h"
#include "app/pages/ReportFields.h"
#include "app/pages/Texts.h"
#include "foundation/Wipe.h"
#include "foundation/X500.h"
#include "localservices/LocalSigningService.h"
#include "secrets/PinSession.h"
#include "secrets/PinVault.h"
#include "smartcard/CardSelection.h"
#include "smartcard/CardTypes.h"
#include "smartcard/CertificateProvider.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace {

// A row of a status dot, a title and a detail.
QWidget* statusRow(const StatusRow& row, QWidget* trailing = nullptr) {
    return new ui::RowContent(new ui::StatusDot(colorOf(row.tone)), row.title, row.detail,
                              trailing);
}

// `widget` inside margins.
QWidget* padded(QWidget* widget, int left, int top, int right, int bottom) {
    auto* frame = new QWidget;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(widget);
    return frame;
}

// The details grid: labels 110 (first) and 90 (second) wide, a wide pair across the rest.
QWidget* pairsGrid(const TwoColumnPairs& details) {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(8);
    layout->setVerticalSpacing(6);
    auto label = [](const QString& text, int width) {
        auto* l = new ui::TextLabel(text, {.size = 13, .level = ui::TextLevel::secondary});
        l->setFixedWidth(width);
        return l;
    };
    auto value = [](const QString& text) {
        auto* v = new ui::TextLabel(text, {.size = 13});
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return v;
    };
    int r = 0;
    for (const auto& row : details.rows()) {
        const auto& first = row.front();
        layout->addWidget(label(first.label, 110), r, 0, Qt::AlignTop);
        // A wide value spans columns 1 to 3, the room otherwise taken by the first value, the
        // second label and the second value.
        if (first.wide) {
            layout->addWidget(value(first.value), r, 1, 1, 3, Qt::AlignTop);
        } else {
            layout->addWidget(value(first.value), r, 1, Qt::AlignTop);
            if (row.size() == 2) {
                layout->addWidget(label(row[1].label, 90), r, 2, Qt::AlignTop);
                layout->addWidget(value(row[1].value), r, 3, Qt::AlignTop);
            } else {
                // A row with one narrow pair still fills column 2 with an empty widget as wide as
                // the second label. Without it, a grid that has no second label would collapse
                // that column and its first value column would come out wider than in other grids.
                auto* spacer = new QWidget;
                spacer->setFixedSize(90, 1);
                layout->addWidget(spacer, r, 2);
            }
        }
        ++r;
    }
    // The two value columns share the width left over by the fixed labels equally.
    layout->setColumnStretch(1, 1);
    layout->setColumnStretch(3, 1);
    return grid;
}

}  // namespace

// MARK: - Models

std::vector<std::vector<TwoColumnPairs::Pair>> TwoColumnPairs::rows() const {
    // A narrow pair waits in `pending` until the next pair decides its row. Narrow A, narrow B,
    // wide C, narrow D gives {A, B}, {C}, {D}; narrow A, wide B, narrow C gives three rows of one
    // pair, since A is not held back to join C.
    std::vector<std::vector<Pair>> result;
    std::optional<Pair> pending;
    for (const Pair& pair : pairs) {
        if (pair.wide) {
            // The waiting pair goes out before the wide one, which keeps the rows in the order of
            // the pairs. The exchange also empties `pending`, so the same pair cannot be written
            // twice.
            if (pending) result.push_back({*std::exchange(pending, std::nullopt)});
            result.push_back({pair});
        } else if (pending) {
            result.push_back({*std::exchange(pending, std::nullopt), pair});
        } else {
            pending = pair;
        }
    }
    // An odd narrow pair at the end gets a row of its own.
    if (pending) result.push_back({*pending});
    return result;
}

// The boundaries are -1 red, 0 orange, 29 orange and 30 green.
Tone daysTone(long long days) {
    if (days < 0) return Tone::red;
    return days < 30 ? Tone::orange : Tone::green;
}

// The order of the appends decides the layout, because narrow pairs are joined two by two. The
// wide issuer stands alone, validity and key share a row, and card type and reader share the next.
// When the type is unknown the reader takes the first place of its row instead.
TwoColumnPairs certificateDetails(const app::AppModel& model, const CardCertificate& certificate,
                                  long long days) {
    TwoColumnPairs details;
    details.pairs.append(
        {uiText("main_cert_issuer"), ui::fromEngine(certificate.issuerName()), true});

    // Without an end date the date text stays empty, and the validity texts below are built around
    // that empty text.
    const auto end = model.notAfter();
    const QString date = end ? dayText(*end) : QString();
    QString validity;
    // An expired certificate shows its end date alone, with no count. Exactly one day has its own
    // singular text; 0 and anything from 2 up use the plural one.
    if (days < 0) {
        validity = date;
    } else if (days == 1) {
        validity = uiText("main_cert_validity_day_left", date.toStdString());
    } else {
        validity = uiText("main_cert_validity_days_left", date.toStdString(), std::to_string(days));
    }
    details.pairs.append({uiText("main_cert_validity"), validity, false});
    details.pairs.append({uiText("main_cert_key"),
                          QString::fromLatin1(certificate.isEC() ? "EC " : "RSA ") +
                              QString::number(certificate.keySizeBits()) + QStringLiteral(" bit"),
                          false});

    // The card type: the reader of the card in use first, else any reader with a known card.
    const std::optional<Pkcs11::CardInfo> inUse = model.inUseCard();
    // Pass 0 looks only at the reader of the card in use, pass 1 at any reader holding a card.
    // With no card in use the loop starts at pass 1, so `inUse` is never dereferenced while empty.
    // The inner break leaves only the reader loop; the `!type` condition then ends the passes.
    std::optional<CardTypes::CardType> type;
    for (int pass = inUse ? 0 : 1; pass < 2 && !type; ++pass) {
        for (const ReaderState& reader : model.readers()) {
            if (!reader.cardPresent) continue;
            if (pass == 0 && reader.reader != inUse->reader) continue;
            if ((type = CardTypes::find(reader.atr))) break;
        }
    }
    if (type) {
        details.pairs.append(
            {uiText("main_card_type"), ui::fromEngine(type->name + " · " + type->issuer), false});
    }
    if (const std::optional<nlohmann::json> token = model.inUseToken()) {
        details.pairs.append({uiText("main_card_reader"),
                              ui::fromEngine(reportText(*token, "reader").value_or("")), false});
        // At most one PIN warning is shown, the first flag set in this order. A token that reports
        // both a locked PIN and a final try shows the locked text, so the order of the list is the
        // order of priority.
        for (const auto& [key, text] : {std::pair{"pin_locked", "main_pin_locked"},
                                        std::pair{"pin_final_try", "main_pin_final_try"},
                                        std::pair{"pin_to_be_changed", "main_pin_to_be_changed"}}) {
            if (reportFlag(*token, key)) {
                details.pairs.append({uiText("main_pin"), uiText(text), true});
                break;
            }
        }
    }
    return details;
}

// The cases are tested in a fixed order: a read under way hides everything else, then a missing
// certificate is told apart, then the certificate is described. Fields that do not belong to the
// chosen kind keep their defaults, which the equality test in the page relies on to notice real
// changes only.
OverviewCard OverviewCard::make(const app::AppModel& model) {
    OverviewCard card;
    const std::optional<Pkcs11::CardInfo> inUse = model.inUseCard();
    if (model.reading()) {
        card.kind = Kind::reading;
        card.status = {Tone::orange, uiText("main_card_reading"), uiText("main_card_reading_desc")};
        return card;
    }
    // One card needs no choice, so the picker appears from two cards on. It is independent of the
    // kind and can stand above a certificate or the help as well.
    card.selector = model.cards().size() >= 2;
    if (card.selector) card.cards = model.cards();
    if (!model.certificate()) {
        // Several cards with none in use is a question to the user rather than an error, so only
        // the picker is shown. If a card is in use but has no certificate, or there are fewer than
        // two cards, the help takes over.
        if (card.selector && !inUse) {
            card.kind = Kind::selectorOnly;
        } else {
            card.kind = Kind::notFound;
            card.help = CardNotFoundLayout::make(model.readers(), model.diagnosis(),
                                                 model.certificateError());
        }
        return card;
    }
    card.kind = Kind::certificate;
    const std::optional<long long> days = model.daysLeft();
    // An unknown day count is carried as 0. That is not below zero, so the certificate does not
    // count as expired, and the tone below is orange just as for a real 0.
    card.days = days.value_or(0);
    const bool expired = card.days < 0;
    card.status = {days ? daysTone(card.days) : Tone::orange,
                   ui::fromEngine(model.certificate()->subjectSummary()),
                   uiText(expired ? "main_cert_expired" : "main_ready_to_sign")};
    card.details = certificateDetails(model, *model.certificate(), card.days);
    // The hint appears at 180 days and below, also after expiry: 181 gives none, 180 gives the
    // text with the count, -5 gives the expired text.
    if (card.days <= 180) {
        std::string issuer;
        if (model.x509()) {
            // The issuer text serves only to pick a provider. If converting it throws, it stays
            // empty and the card is still made.
            try {
                issuer = X500::dotNetString(model.x509()->issuerRaw);
            } catch (...) {
            }
        }
        const std::optional<CertificateProvider> provider = CertificateProvider::detect(issuer);
        StatusRow hint;
        hint.title =
            provider ? uiText("main_cert_renew", provider->name) : uiText("main_cert_renew_btk");
        hint.detail = expired ? uiText("main_cert_renew_expired_desc")
                              : uiText("main_cert_renew_desc", std::to_string(card.days));
        card.renewal = hint;
        // With no provider recognised the address stays absent, and a click on the hint opens the
        // provider list instead.
        if (provider) card.renewalURL = ui::fromEngine(provider->renewal);
    }
    return card;
}

// The PINs themselves do not go into the snapshot, only whether they exist. Both local copies are
// wiped as soon as that is known, so the emptiness test has to come before the wipe.
OverviewSnapshot OverviewSnapshot::read(const std::optional<std::string>& inUseSerial) {
    OverviewSnapshot snapshot;
    PinSession::Value session = PinSession::current();
    snapshot.sessionPin = !session.pin.empty();
    wipeString(session.pin);
    // The card in use wins over the session's card, and its serial is trimmed before the keyring
    // account name is formed from it. With neither, the keyring is not asked and `saved` stays
    // false.
    snapshot.serial =
        inUseSerial ? std::optional(CardSelection::trimSerial(*inUseSerial)) : session.serial;
    if (snapshot.serial) {
        std::optional<std::string> saved = PinVault::read(PinVault::account(*snapshot.serial));
        snapshot.saved = saved.has_value();
        if (saved) wipeString(*saved);
    }
    snapshot.services = LocalServicesStatus::current();
    snapshot.tlsFailure = LocalSigningService::tlsFailureText();
    return snapshot;
}

// The session PIN alone decides the tone and the enter title. A PIN that is only in the keyring
// still shows as not entered, in orange, and the saved text appears only when both exist.
PinRowsState PinRowsState::make(const OverviewSnapshot& snapshot, bool cardPresent) {
    PinRowsState state;
    state.cardPresent = cardPresent;
    if (snapshot.sessionPin) {
        state.status = {Tone::green,
                        uiText(snapshot.saved ? "main_pin_saved_mac" : "main_pin_session"),
                        uiText("main_pin_medula_confirm")};
        state.enterTitle = uiText("main_pin_reenter");
    } else {
        state.status = {Tone::orange, uiText("main_pin_not_entered"), uiText("main_pin_needed")};
        state.enterTitle = uiText("main_pin_enter");
    }
    // Either PIN is enough to offer deletion, since deletePin() clears the session and the keyring
    // together.
    state.showDelete = snapshot.sessionPin || snapshot.saved;
    return state;
}

// A service answered by the legacy holder counts as running and is green too, with a title of its
// own. The detail names the address in all three cases, so a red row also tells where the service
// was expected.
std::array<StatusRow, 3> connectionRows(const LocalServicesStatus& services,
                                        const std::optional<std::string>& tlsFailure) {
    using Holder = LocalServicesStatus::Holder;
    auto row = [](Holder holder, const char* on, const char* legacy, const char* off,
                  QString detail) {
        switch (holder) {
            case Holder::app:
                return StatusRow{Tone::green, uiText(on), detail};
            case Holder::legacy:
                return StatusRow{Tone::green, uiText(legacy), detail};
            case Holder::none:
                break;
        }
        return StatusRow{Tone::red, uiText(off), detail};
    };
    const QString tlsAddress = uiText("main_tls_service_desc", std::string("127.0.0.1:5051"));
    // The failure text replaces the address only while the TLS service is off; a failure reported
    // alongside a running service is not shown.
    StatusRow tls =
        services.tls
            ? StatusRow{Tone::green, uiText("main_tls_service_on"), tlsAddress}
            : StatusRow{Tone::red, uiText("main_tls_service_off"),
                        tlsFailure ? uiText("main_tls_service_failed", *tlsFailure) : tlsAddress};
    return {row(services.signing, "main_local_service_on", "main_local_service_legacy",
                "main_local_service_off",
                uiText("main_local_service_desc", std::string("127.0.0.1:5050"))),
            row(services.medula, "main_medula_endpoint_on", "main_medula_endpoint_legacy",
                "main_medula_endpoint_off",
                uiText("main_medula_endpoint_desc", std::string("localhost:3063"))),
            tls};
}

// MARK: - Page

OverviewPage::OverviewPage(app::AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("overview"));
    auto* refresh = new QPushButton(uiText("main_refresh"));
    refresh->setFont(ui::systemFont(12));
    refresh->setObjectName(QStringLiteral("refresh"));
    connect(refresh, &QPushButton::clicked, this, [this] { model_.readCard(); });
    refresh_ = refresh;

    cardGroup_ = new ui::SettingsGroup(uiText("main_card_group"), {}, refresh);
    pinGroup_ = new ui::SettingsGroup(uiText("main_pin"), {});
    connectionGroup_ = new ui::SettingsGroup(uiText("main_connections_group"), {});

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);
    column->addWidget(cardGroup_);
    // The PIN and connection groups get equal widths, and the top alignment keeps the shorter one
    // from being stretched to the height of the other.
    auto* pair = new QHBoxLayout;
    pair->setSpacing(16);
    pair->addWidget(pinGroup_, 1, Qt::AlignTop);
    pair->addWidget(connectionGroup_, 1, Qt::AlignTop);
    column->addLayout(pair);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(
        new ui::PageShell(uiText("main_overview_title"), uiText("main_overview_desc"), content));

    // The timer is only prepared here; showEvent() starts it and hideEvent() stops it, so a hidden
    // page does no periodic reads.
    timer_ = new QTimer(this);
    timer_->setInterval(refreshMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    // A model change redraws the card at once from the model, while a new PIN revision needs a
    // fresh snapshot, because the PIN state lives outside the model.
    connect(&model_, &app::AppModel::changed, this, [this] { showCard(); });
    connect(&model_, &app::AppModel::pinRevisionChanged, this, [this] { readSnapshot(); });

    // The card group is filled at once. The PIN and connection groups stay empty until the first
    // snapshot arrives, as showPinRows() returns early without one.
    showCard();
    readSnapshot();
}

void OverviewPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_->start();
}

void OverviewPage::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

// The card is compared again even without a model signal, because the days left can change merely
// by time passing.
void OverviewPage::tick() {
    showCard();
    readSnapshot();
}

// At most one read runs at a time. Requests made meanwhile only set a flag, so three of them
// during one read lead to a single further read, which starts after the last request and therefore
// sees its effect.
void OverviewPage::readSnapshot() {
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    // The model is asked here on the GUI thread, and the worker gets its own copy of the serial.
    std::optional<std::string> serial;
    if (auto card = model_.inUseCard()) serial = card->serial;
    // The page may be destroyed while the worker runs. The worker only carries this guard along;
    // it is tested and used back on the GUI thread, where the page lives.
    QPointer<OverviewPage> guard(this);
    QThreadPool::globalInstance()->start([serial, guard] {
        auto snapshot = std::make_shared<OverviewSnapshot>(OverviewSnapshot::read(serial));
        app::postToGuiThread([guard, snapshot] {
            if (!guard) return;
            // The flag must fall before the follow-up below, or readSnapshot() would merely ask
            // for another read again and none would start.
            guard->reading_ = false;
            guard->snapshot_ = *snapshot;
            guard->showSnapshot();
            if (std::exchange(guard->readAgain_, false)) guard->readSnapshot();
        });
    });
}

// The refresh button and the PIN rows are updated before the comparison below, since they can
// change while the card value stays equal.
void OverviewPage::showCard() {
    refresh_->setEnabled(!model_.reading());
    showPinRows();
    OverviewCard card = OverviewCard::make(model_);
    // Rebuilt only when something shown changed, so an open card picker stays open.
    if (cardShown_ && card == card_) return;
    card_ = std::move(card);
    // The flag makes the first call build the rows even if the card should equal the default value
    // of `card_`.
    cardShown_ = true;

    QList<QWidget*> rows;
    // During a read the picker is left out too, so no card can be chosen until it ends.
    if (card_.kind == OverviewCard::Kind::reading) {
        rows.append(statusRow(card_.status));
        cardGroup_->setRows(rows);
        return;
    }
    if (card_.selector) rows.append(cardSelector());
    switch (card_.kind) {
        case OverviewCard::Kind::reading:
        case OverviewCard::Kind::selectorOnly:
            break;
        case OverviewCard::Kind::notFound:
            rows.append(padded(new CardNotFound(model_), 16, 12, 16, 12));
            break;
        case OverviewCard::Kind::certificate: {
            rows.append(statusRow(card_.status));
            rows.append(padded(pairsGrid(card_.details), 48, 10, 16, 10));
            if (card_.renewal) {
                // The click handler keeps its own copy of the address, since `card_` may be
                // replaced after the row is made.
                const std::optional<QString> url = card_.renewalURL;
                auto* hint =
                    ui::clickRow("rosette", card_.renewal->title, card_.renewal->detail, [url] {
                        if (url) {
                            ui::openAddress(*url);
                        } else {
                            openProviderList();
                        }
                    });
                hint->setAccessibleName(card_.renewal->title);
                hint->setAccessibleDescription(card_.renewal->detail);
                hint->setObjectName(QStringLiteral("renewal"));
                rows.append(hint);
            }
            break;
        }
    }
    cardGroup_->setRows(rows);
}

// Fills the picker from `card_.cards`, so showCard() must have stored the new card before calling
// this.
QWidget* OverviewPage::cardSelector() {
    const std::optional<Pkcs11::CardInfo> inUse = model_.inUseCard();
    auto* picker = new QComboBox;
    picker->setObjectName(QStringLiteral("cardPicker"));
    // As wide as its longest card name: a card is told by its name, which must not be cut.
    picker->setMinimumWidth(260);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // With no card in use, a blank first entry is selected, so no card looks chosen already. Its
    // serial is empty, and picking it does nothing.
    if (!inUse) picker->addItem(QString(), QString());
    for (const Pkcs11::CardInfo& card : card_.cards) {
        picker->addItem(ui::fromEngine(card.displayName()), ui::fromEngine(card.serial));
    }
    picker->setCurrentIndex(inUse ? picker->findData(ui::fromEngine(inUse->serial)) : 0);
    // `activated` fires only on a choice by the user, so setting the current index above does not
    // choose a card.
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
        const QString serial = picker->itemData(index).toString();
        // The serial is looked up in the model's present list rather than in the list the picker
        // was built from. A card that has gone since then matches nothing, and the choice is
        // dropped.
        for (const Pkcs11::CardInfo& card : model_.cards()) {
            if (ui::fromEngine(card.serial) == serial && !serial.isEmpty()) {
                // A copy, because the model's list may change before the deferred call runs.
                const Pkcs11::CardInfo chosen = card;
                // Choosing rebuilds the rows (and this picker): leave the signal first.
                QTimer::singleShot(0, this, [this, chosen] { model_.choose(chosen); });
                return;
            }
        }
    });
    const StatusRow row =
        inUse ? StatusRow{Tone::green, uiText("main_card_select"), uiText("main_card_select_desc")}
              : StatusRow{Tone::orange, uiText("main_card_select_required"),
                          uiText("main_card_select_required_desc")};
    // The picker under the row's texts, where the row's whole width leaves the names room.
    auto* both = new QWidget;
    auto* column = new QVBoxLayout(both);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(0);
    column->addWidget(statusRow(row));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(48, 0, 0, 0);
    line->addWidget(picker);
    line->addStretch(1);
    column->addLayout(line);
    picker->setAccessibleName(row.title);
    picker->setAccessibleDescription(row.detail);
    return both;
}

// The state decides everything that varies here, so comparing two states is enough to know whether
// the rows must be rebuilt. Entering and changing need a card; deleting does not, and its button
// stays enabled without one.
QList<QWidget*> OverviewPage::pinRows(const PinRowsState& state) {
    QList<QWidget*> rows;
    rows.append(statusRow(state.status));

    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(48, 10, 16, 12);
    line->setSpacing(8);
    auto* enter = new ui::DialogButton(state.enterTitle, [] { askForPIN({}); });
    enter->setProminent(true);
    enter->setObjectName(QStringLiteral("enterPin"));
    enter->setEnabled(state.cardPresent);
    line->addWidget(enter);
    if (state.showDelete) {
        auto* remove = new ui::DialogButton(uiText("main_pin_delete"), [this] { deletePin(); });
        remove->setObjectName(QStringLiteral("deletePin"));
        line->addWidget(remove);
    }
    line->addStretch(1);
    rows.append(buttons);

    auto* change = ui::clickRow("key.fill", uiText("main_card_pin_change"),
                                uiText("main_card_pin_change_desc"), [] { openPinChange(); });
    change->setObjectName(QStringLiteral("changePin"));
    change->setEnabled(state.cardPresent);
    rows.append(change);
    return rows;
}

void OverviewPage::showPinRows() {
    if (!snapshot_) return;
    // While a read is under way the last answer stands.
    if (!model_.reading()) cardPresent_ = model_.cardPresent();
    const PinRowsState pin = PinRowsState::make(*snapshot_, cardPresent_);
    // An empty `pinShown_` differs from any state, so the first call builds the rows, as does the
    // first one after deletePin() has reset it.
    if (pin != pinShown_) {
        pinShown_ = pin;
        pinGroup_->setRows(pinRows(pin));
    }
}

void OverviewPage::showSnapshot() {
    if (!snapshot_) return;
    showPinRows();
    const auto connections = connectionRows(snapshot_->services, snapshot_->tlsFailure);
    // The service rows are rebuilt only when a tone or text changed, or when none have been shown
    // yet.
    if (connections != connectionsShown_) {
        connectionsShown_ = connections;
        QList<QWidget*> rows;
        for (const StatusRow& row : connections) rows.append(statusRow(row));
        connectionGroup_->setRows(rows);
    }
    // Emitted for each snapshot that arrives, even when no row had to change.
    Q_EMIT snapshotShown();
}

// Clears the session at once and the keyring afterwards on a worker. The serial has to be settled
// before the session is cleared, because the session may be the only place that knows it.
void OverviewPage::deletePin() {
    std::optional<std::string> serial = snapshot_ ? snapshot_->serial : std::nullopt;
    if (!serial) serial = PinSession::current().serial;
    PinSession::set(std::string(), std::nullopt);
    // Forgetting the shown state forces the PIN rows to be built anew at the next refresh, even if
    // the new state equals the old one.
    pinShown_.reset();
    QPointer<OverviewPage> guard(this);
    app::AppModel* model = &model_;
    // The keyring is not touched on the GUI thread; the revision goes up once it is done.
    QThreadPool::globalInstance()->start([serial, guard, model] {
        PinVault::remove(serial);
        app::postToGuiThread([guard, model] {
            // The model is touched only if the page still exists. The page holds a reference to
            // it, so the model must outlive the page.
            if (guard) model->raisePinRevision();
        });
    });
}

}  // namespace tavremul::pages
