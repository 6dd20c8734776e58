#pragma once

// The one application state of the main window and the tray: the page the main window shows,
// the card as last read (readers, driver report, token list, signing certificate and why it
// could not be read), and two revision counters that views watch to redraw after a PIN or
// language change.
//
// The card state changes only through readCard() and choose(card): the blocking reader and
// PKCS#11 work runs on the model's own serial queue "tavremul.card-read", and its result is
// applied on the GUI thread in one step. Every field is changed on the GUI thread, and each
// change is announced by its signal there, in the order of apply().

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/Page.h"
#include "foundation/Clock.h"
#include "foundation/SerialQueue.h"
#include "foundation/X509Cert.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardError.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"
#include "ui/Appearance.h"

namespace tavremul::app {

// What a card read asks of the card layer. The product's members call the engine; tests give
// their own.
struct CardAccess {
    std::function<std::vector<ReaderState>()> snapshot;
    std::function<nlohmann::json()> diagnose;
    std::function<std::vector<Pkcs11::CardInfo>()> cards;
    std::function<CardCertificate()> certificate;  // throws CardError (or anything else)
    std::function<void()> loadPinSession;          // after a card was chosen

    static CardAccess product();
};

class AppModel : public QObject {
    Q_OBJECT

public:
    using Clock = WallClock;

    // One read pass, applied as a whole.
    struct CardReadResult {
        std::vector<ReaderState> readers;
        nlohmann::json diagnosis = nlohmann::json::object();
        std::vector<Pkcs11::CardInfo> cards;
        std::optional<CardCertificate> certificate;
        std::optional<X509Cert> x509;
        std::optional<CardError> certificateError;
    };

    // The one-line card status of the sidebar: a shared colour and a text.
    struct SidebarStatus {
        ui::DynamicColor color;
        QString text;
    };

    static constexpr const char* queueLabel = "tavremul.card-read";

    // The one instance of the process, made on first use on the GUI thread; making it starts
    // nothing but its queue's worker.
    static AppModel& shared();

    // `now` defaults to the system clock.
    explicit AppModel(CardAccess access = CardAccess::product(), Clock now = {},
                      QObject* parent = nullptr);
    ~AppModel() override;

    Page page() const { return page_; }
    void setPage(Page page);
    bool reading() const { return reading_; }
    const std::optional<CardCertificate>& certificate() const { return certificate_; }
    const std::optional<X509Cert>& x509() const { return x509_; }
    const nlohmann::json& diagnosis() const { return diagnosis_; }
    const std::vector<Pkcs11::CardInfo>& cards() const { return cards_; }
    const std::vector<ReaderState>& readers() const { return readers_; }
    const std::optional<CardError>& certificateError() const { return certificateError_; }
    int pinRevision() const { return pinRevision_; }
    int languageRevision() const { return languageRevision_; }

    // Raised by one whenever the session PIN or the chosen card changes (PIN dialogs too).
    void raisePinRevision();
    // Raised by one after the interface language changed, so that views re-read their texts.
    void raiseLanguageRevision();

    // Starts a card read; returns at once. Asked while a read is under way, it reads once more
    // after that one (the card may have changed after the running read looked). GUI thread.
    void readCard();
    // The GUI-thread step of a read: stores the result, then clears `reading`.
    void apply(CardReadResult result);
    // Makes `card` the card in use: stores its serial, keeps the session PIN only when it
    // belongs to that card, reloads the PIN session on the queue and reads the card again.
    // Nothing when the card is in use already. GUI thread.
    void choose(const Pkcs11::CardInfo& card);

    // The first card whose `inUse` is true.
    std::optional<Pkcs11::CardInfo> inUseCard() const;
    // The token of the card in use in the driver report (matched by trimmed serial).
    std::optional<nlohmann::json> inUseToken() const;
    // The end of validity of `x509`; absent without a parsed certificate or a readable date.
    std::optional<std::chrono::system_clock::time_point> notAfter() const;
    // Whole days from the clock's time now to `notAfter`, rounded down (towards minus infinity:
    // expiring later today is 0, expired an hour ago is -1); absent without `notAfter`.
    std::optional<long long> daysLeft() const;
    // Whether a card is there: a reader reports one, or the PKCS#11 driver lists a token (a
    // token the reader service does not see, or no reader service at all). The one answer the
    // overview, the sidebar, the tray and the PIN change share.
    bool cardPresent() const;
    // The sidebar's card line at the clock's time now.
    SidebarStatus sidebarStatus() const;

    // Runs `task` on the card-read queue (the PIN dialogs reload the session there too).
    void onQueue(std::function<void()> task);
    // At quit: drops queued work and waits up to `limit` for the running task.
    bool stopQueue(std::chrono::milliseconds limit);

Q_SIGNALS:
    void pageChanged();
    void readingChanged();
    void readersChanged();
    void diagnosisChanged();
    void cardsChanged();
    void certificateChanged();
    void x509Changed();
    void certificateErrorChanged();
    void pinRevisionChanged();
    void languageRevisionChanged();
    // After any of the above.
    void changed();

private:
    // One read pass on the queue.
    static CardReadResult read(const CardAccess& access);
    void setReading(bool reading);

    CardAccess access_;
    Clock now_;
    Page page_ = Page::overview;
    bool reading_ = false;
    bool readAgain_ = false;
    std::optional<CardCertificate> certificate_;
    std::optional<X509Cert> x509_;
    nlohmann::json diagnosis_ = nlohmann::json::object();
    std::vector<Pkcs11::CardInfo> cards_;
    std::vector<ReaderState> readers_;
    std::optional<CardError> certificateError_;
    int pinRevision_ = 0;
    int languageRevision_ = 0;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace tavremul::app
