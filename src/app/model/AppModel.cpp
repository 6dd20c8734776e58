/*
 * Reads the card on a serial queue and turns the last result into what the views show. readCard()
 * queues a task, read() gathers everything there without touching the model, and appModelPost()
 * carries the result back to apply(), which stores it and emits the signals. choose() switches
 * cards through the same queue, so the PIN session is reloaded before the read that follows. The
 * const methods further down work from the stored fields and never ask the card.
 */
#include "app/model/AppModel.h"

#include <QPointer>
#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "app/model/GuiThread.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "secrets/PinSession.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/CardSelection.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

using std::chrono::system_clock;

// Runs `step` on the GUI thread with the model, unless the model is gone by then. The guard is
// made on the GUI thread and only looked at there.
void appModelPost(QPointer<AppModel> guard, std::function<void(AppModel&)> step) {
    postToGuiThread([guard, step = std::move(step)] {
        if (guard) step(*guard);
    });
}

// A missing key, a value that is not text and a parent that is not an object all give an empty
// string, so callers need one test and no exception handling.
std::string textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

CardAccess CardAccess::product() {
    return CardAccess{
        [] { return CardMonitor::snapshot(); },  [] { return Pkcs11::diagnose(); },
        [] { return Pkcs11::cards(); },          [] { return Pkcs11::certificate(); },
        [] { PinSession::loadForActiveCard(); },
    };
}

AppModel& AppModel::shared() {
    // Never destroyed: its queue may still be at work with the card while the process ends;
    // the stop at quit drains it.
    static AppModel* model = new AppModel();
    return *model;
}

AppModel::AppModel(CardAccess access, Clock now, QObject* parent)
    : QObject(parent),
      access_(std::move(access)),
      now_(now ? std::move(now) : Clock([] { return system_clock::now(); })),
      queue_(std::make_unique<SerialQueue>(queueLabel)) {}

// Stops the queue while the other members still exist, waiting up to 30 seconds for a card
// operation that is under way.
AppModel::~AppModel() {
    queue_->stop(std::chrono::seconds(30));
}

void AppModel::setPage(Page page) {
    if (page_ == page) return;
    page_ = page;
    Q_EMIT pageChanged();
    Q_EMIT changed();
}

void AppModel::setReading(bool reading) {
    if (reading_ == reading) return;
    reading_ = reading;
    Q_EMIT readingChanged();
    Q_EMIT changed();
}

void AppModel::raisePinRevision() {
    ++pinRevision_;
    Q_EMIT pinRevisionChanged();
    Q_EMIT changed();
}

void AppModel::raiseLanguageRevision() {
    ++languageRevision_;
    Q_EMIT languageRevisionChanged();
    Q_EMIT changed();
}

// Static and given its own access functions, so nothing here depends on the model while it runs on
// the queue.
AppModel::CardReadResult AppModel::read(const CardAccess& access) {
    CardReadResult result;
    result.readers = access.snapshot();
    result.diagnosis = access.diagnose();
    if (!result.diagnosis.is_object()) result.diagnosis = nlohmann::json::object();
    // Cards, certificate and error all stay empty here, and apply() then clears what an earlier
    // read had stored.
    if (textOf(result.diagnosis, "library").empty()) return result;  // no driver was loaded

    result.cards = access.cards();
    // A certificate failure becomes part of the result instead of leaving this method, so the
    // readers, diagnosis and cards gathered above still reach the GUI. Past this point either the
    // certificate or the error is set, not both.
    try {
        CardCertificate certificate = access.certificate();
        try {
            result.x509.emplace(certificate.der());
        } catch (...) {
            // A certificate that does not parse is kept without its parsed form.
        }
        // Moved only now, because the parse above still needed its bytes.
        result.certificate = std::move(certificate);
    } catch (const CardError& error) {
        result.certificateError = error;
    } catch (...) {
        result.certificateError =
            CardError(localizedFormat("core_pkcs11_card_operation_failed"), "CARD_ERROR");
    }
    return result;
}

void AppModel::readCard() {
    if (reading_) {
        // A flag, not a count: three requests during one read lead to a single further read.
        readAgain_ = true;
        return;
    }
    setReading(true);
    QPointer<AppModel> guard(this);
    // The task takes a copy of the access functions and the guard instead of `this`, so it does
    // not reach into the model from the worker thread.
    queue_->async([access = access_, guard] {
        CardReadResult result = read(access);
        appModelPost(guard, [result = std::move(result)](AppModel& model) mutable {
            model.apply(std::move(result));
        });
    });
}

// Replaces every field, also with empty values, so a removed card leaves nothing behind. A slot on
// readersChanged sees the new readers beside the old cards and certificate; one that needs a
// consistent set should wait for changed(), emitted once all fields are stored.
void AppModel::apply(CardReadResult result) {
    readers_ = std::move(result.readers);
    Q_EMIT readersChanged();
    diagnosis_ = std::move(result.diagnosis);
    Q_EMIT diagnosisChanged();
    cards_ = std::move(result.cards);
    Q_EMIT cardsChanged();
    certificate_ = std::move(result.certificate);
    Q_EMIT certificateChanged();
    x509_ = std::move(result.x509);
    Q_EMIT x509Changed();
    certificateError_ = std::move(result.certificateError);
    Q_EMIT certificateErrorChanged();
    Q_EMIT changed();
    // Has to come before the repeat below: with reading_ still true, readCard() would only set
    // readAgain_ again and start nothing.
    setReading(false);
    if (std::exchange(readAgain_, false)) readCard();
}

void AppModel::choose(const Pkcs11::CardInfo& card) {
    if (card.inUse) return;
    const std::string serial = CardSelection::trimSerial(card.serial);
    CardSelection::setSelectedSerial(card.serial);

    PinSession::Value session = PinSession::current();
    // A session without a serial is not kept, as nothing ties its PIN to this card. Both serials
    // are compared in trimmed form.
    const bool keep = session.serial && CardSelection::trimSerial(*session.serial) == serial;
    // Wipes the PIN characters held by this local value before their memory is released. A plain
    // memset could be optimised away at this point.
    if (!session.pin.empty()) OPENSSL_cleanse(session.pin.data(), session.pin.size());
    // Cleared before the revision is raised, so views that react to the signal do not meet the
    // former card's PIN.
    if (!keep) PinSession::set(std::string(), std::nullopt);
    raisePinRevision();

    QPointer<AppModel> guard(this);
    queue_->async([load = access_.loadPinSession, guard] {
        if (load) load();
        appModelPost(guard, [](AppModel& model) {
            model.raisePinRevision();
            // While reading_ is true readCard() only notes a repeat, so the flag is lowered first
            // to queue the read for the new card at once.
            model.setReading(false);
            model.readCard();
        });
    });
}

std::optional<Pkcs11::CardInfo> AppModel::inUseCard() const {
    for (const auto& card : cards_) {
        if (card.inUse) return card;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> AppModel::inUseToken() const {
    const std::string active = textOf(diagnosis_, "active_serial");
    // Without this return, an empty active serial would be compared with tokens lacking a serial,
    // which textOf() also reads as empty.
    if (active.empty()) return std::nullopt;
    auto tokens = diagnosis_.find("tokens");
    if (tokens == diagnosis_.end() || !tokens->is_array()) return std::nullopt;
    const std::string wanted = CardSelection::trimSerial(active);
    for (const auto& token : *tokens) {
        if (CardSelection::trimSerial(textOf(token, "serial")) == wanted) return token;
    }
    return std::nullopt;
}

std::optional<system_clock::time_point> AppModel::notAfter() const {
    if (!x509_) return std::nullopt;
    try {
        return SignatureVerifier::validity(*x509_).second;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<long long> AppModel::daysLeft() const {
    const auto end = notAfter();
    if (!end) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*end - now_()).count();
    // Integer division cuts towards zero, so the negative side is rounded up before its sign is
    // restored. 90000 seconds give 1 and 3600 give 0; -3600 gives -(89999 / 86400) = -1, and
    // -86401 gives -2.
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

bool AppModel::cardPresent() const {
    if (!cards_.empty()) return true;
    return std::any_of(readers_.begin(), readers_.end(),
                       [](const ReaderState& reader) { return reader.cardPresent; });
}

// The first matching case wins. A running read hides the old certificate, and a stored certificate
// outranks any reader trouble.
AppModel::SidebarStatus AppModel::sidebarStatus() const {
    if (reading_) return {ui::UI::orange, qs(localizedFormat("main_card_reading"))};
    if (certificate_) {
        const QString summary = qs(certificate_->subjectSummary());
        const std::optional<long long> days = daysLeft();
        // An unknown end date is shown as a warning, not as green.
        if (!days) return {ui::UI::orange, summary};
        const long long left = *days;
        if (left < 0) {
            return {ui::UI::red,
                    qs(localizedFormat("main_sidebar_cert_expired", summary.toStdString()))};
        }
        // 0 to 29 days left are orange, 30 or more green; negative values were handled above.
        if (left < 30) return {ui::UI::orange, summary};
        return {ui::UI::green, summary};
    }
    if (cards_.size() >= 2 && !inUseCard()) {
        return {ui::UI::red, qs(localizedFormat("main_card_select_required"))};
    }
    // Asked before cardPresent(), so the more specific text wins when a reader reports both.
    for (const auto& reader : readers_) {
        if (reader.mute) return {ui::UI::red, qs(localizedFormat("main_card_mute"))};
    }
    if (cardPresent()) return {ui::UI::red, qs(localizedFormat("main_card_unreadable"))};
    return {ui::UI::red, qs(CardMonitor::absenceStatement(readers_))};
}

void AppModel::onQueue(std::function<void()> task) {
    queue_->async(std::move(task));
}

bool AppModel::stopQueue(std::chrono::milliseconds limit) {
    return queue_->stop(limit);
}

}  // namespace tavremul::app
