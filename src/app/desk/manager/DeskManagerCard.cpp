// The hub's card sign-in to the second desk source: the checks, the reader watch and linking
// the login a check found.

#include <iostream>

#include "app/desk/manager/DeskManager.h"
#include "desk/client/DeskError.h"
#include "desk/client/DeskLink.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "foundation/X509Cert.h"
#include "secrets/PinSession.h"
#include "signature/CMSSigner.h"
#include "smartcard/CardError.h"

namespace tavremul {

using Kind = MaroveltCheckResult::Kind;

namespace {

// A 4xx answer: the service refused the request itself, so trying it again cannot help.
bool refusedByServer(const std::exception_ptr& error) {
    // An exception_ptr does not show its type, so the error is thrown again here and sorted by the
    // catch clauses. Status 400 and 499 count as refused; 500, the 0 of a DeskError raised
    // locally, and errors of other types do not.
    try {
        std::rethrow_exception(error);
    } catch (const DeskError& e) {
        return e.status() >= 400 && e.status() < 500;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The check alternates between threads: a worker reads the certificate, the GUI thread decides
// from the saved record whether to go on, and a second worker signs in. The early answers below
// come before this call returns; from the first worker on, every outcome reaches `done` through
// finishCheck.
void DeskManager::checkMaroveltWithCard(bool manual,
                                        std::function<void(MaroveltCheckResult)> done) {
    const auto answer = [&done](MaroveltCheckResult result) {
        if (done) done(std::move(result));
    };
    const auto client = this->client(DeskSource::marovelt);
    // These conditions hold for manual checks too. The flag keeps two checks from using the card
    // at once, and a login already found waits to be linked before another is sought.
    if (maroveltChecking_ || !client || isConnected(DeskSource::marovelt) || pendingMarovelt_)
        return answer(MaroveltCheckResult::of(Kind::skipped));
    auto& card = environment_.card;
    if (!card.cardPresent())
        return answer(MaroveltCheckResult::of(manual ? Kind::needCard : Kind::skipped));
    // One wiped buffer holds the session PIN for the whole check; the tasks share it.
    std::shared_ptr<WipedText> held = std::make_shared<WipedText>();
    {
        std::string session = card.sessionPin();
        // Swapping hands over the PIN without assigning a second copy. A short string lives inside
        // the string object itself, so the local one is wiped as well.
        held->text.swap(session);
        wipeString(session);
    }
    const std::shared_ptr<const WipedText> pin = held;
    if (pin->text.empty())
        return answer(MaroveltCheckResult::of(manual ? Kind::needPin : Kind::skipped));
    // The PIN texts are compared, so entering a different PIN lets automatic checks run again,
    // while a manual check may retry even the refused one.
    if (!manual && rejectedPin_ && rejectedPin_->text == pin->text)
        return answer(MaroveltCheckResult::of(Kind::skipped));

    // Only finishCheck clears this flag, so every path below must end in it while the hub lives; a
    // path that merely returned would turn each later check into skipped.
    maroveltChecking_ = true;
    raiseRevision();
    // The tasks may outlive the hub, so they hold only this weak reference and test it on the GUI
    // thread before touching any member.
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    // The callables are copied out so that the workers never reach into the hub's environment.
    auto toGui = environment_.toGui;
    auto background = environment_.background;
    auto read = card.certificate;
    auto sign = card.signHash;
    struct Read {
        Bytes der;
        bool isEC = false;
        std::string key;
    };
    const auto finish = [hub, pin, done](std::exception_ptr error, auto answer) {
        if (auto alive = hub.lock(); alive && *alive)
            (*alive)->finishCheck(pin, error, std::move(answer), done);
    };
    background([=] {
        Read cert;
        std::exception_ptr error;
        try {
            const CardCertificate certificate = read();
            const X509Cert parsed(certificate.der());
            cert = Read{certificate.der(), certificate.isEC(),
                        MaroveltCard::cardKey(parsed.serialMagnitude)};
        } catch (...) {
            error = std::current_exception();
        }
        toGui([=] {
            using Answer = std::optional<std::pair<std::string, std::optional<TokenPair>>>;
            // Without a certificate there is no card key, so the empty answer leaves the saved
            // records as they are.
            if (error) return finish(error, Answer{});
            auto alive = hub.lock();
            if (!alive || !*alive) return;
            DeskManager& self = **alive;
            const auto record = self.maroveltCard_->last(cert.key);
            // A card last seen without an account ends here as skipped until shouldCheck allows it
            // again. A manual check, an unknown card or one whose account was found goes on.
            if (!manual && record && !record->found &&
                !self.maroveltCard_->shouldCheck(cert.key, self.environment_.now())) {
                return finish(nullptr, Answer{});
            }
            background([=] {
                try {
                    auto login = MaroveltCard::verify(*client, cert.der, [&](ByteView digest) {
                        Bytes signature = sign(digest, pin->text);
                        // For an EC key the card's signature is converted to DER before it is
                        // handed on; any other signature passes unchanged.
                        return cert.isEC ? CMSSigner::ecdsaDER(signature) : signature;
                    });
                    // An empty login inside a filled answer means that the card has no account,
                    // which is recorded; a wholly empty answer means that nothing was asked.
                    toGui([=] { finish(nullptr, Answer{{cert.key, login}}); });
                } catch (...) {
                    const auto failure = std::current_exception();
                    toGui([=] { finish(failure, Answer{}); });
                }
            });
        });
    });
}

void DeskManager::finishCheck(
    const std::shared_ptr<const WipedText>& pin, std::exception_ptr error,
    std::optional<std::pair<std::string, std::optional<TokenPair>>> answer,
    const std::function<void(MaroveltCheckResult)>& done) {
    maroveltChecking_ = false;
    // This result stands when there is neither an error nor an answer, as when the saved record
    // stopped an automatic check.
    MaroveltCheckResult result = MaroveltCheckResult::of(Kind::skipped);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CardError& e) {
            if (e.isPinError()) {
                // Only a PIN error marks the PIN as refused; after any other card error automatic
                // checks may use it again.
                rejectedPin_ = pin;
                std::cerr << "[marovelt card] PIN refused: " << e.message() << std::endl;
                result = MaroveltCheckResult::failed(e.message());
            } else {
                std::cerr << "[marovelt card] check failed: " << e.message() << std::endl;
                result = MaroveltCheckResult::failed(DeskError::text(e));
            }
        } catch (const std::exception& e) {
            std::cerr << "[marovelt card] check failed: " << e.what() << std::endl;
            result = MaroveltCheckResult::failed(DeskError::text(e));
        } catch (...) {
            result = MaroveltCheckResult::failed(DeskError::text(error));
        }
    } else if (answer) {
        const auto& [key, login] = *answer;
        // Only a completed check is recorded, so a failed one does not start the waiting time for
        // this card.
        maroveltCard_->save(key, login.has_value(), environment_.now());
        if (login) {
            pendingMarovelt_ = *login;
            result = MaroveltCheckResult::of(Kind::found);
        } else {
            result = MaroveltCheckResult::of(Kind::notFound);
        }
    }
    // The flag and the pending login are already settled here, so listeners and `done` see the
    // final state.
    raiseRevision();
    if (done) done(std::move(result));
}

void DeskManager::linkPendingMaroveltSession(std::function<void(std::exception_ptr)> done) {
    const auto client = this->client(DeskSource::marovelt);
    if (!client || !pendingMarovelt_) {
        if (done)
            done(std::make_exception_ptr(
                DeskError(0, "NOT_CONFIGURED", "errors_desk_not_configured")));
        return;
    }
    LinkStartRequest device;
    device.deviceName = DeskLink::machineName();
    device.platform = "linux";
    device.deviceKind = "esign_desktop";
    device.appVersion = AppInfo::version();
    // The worker gets its own copy, since the member belongs to the GUI thread and may change
    // meanwhile.
    const TokenPair session = *pendingMarovelt_;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    environment_.background([=] {
        std::exception_ptr error;
        try {
            client->linkFromEsign(session, device);
        } catch (...) {
            error = std::current_exception();
        }
        toGui([=] {
            auto alive = hub.lock();
            // A 401, for example, drops the login, while a 503 or a non-DeskError failure keeps it
            // for another try.
            if (alive && *alive && error && refusedByServer(error)) {
                // The service turned the found login down (it expired while the program sat in
                // the tray, say): keeping it would send every later Connect down the same path.
                (*alive)->pendingMarovelt_.reset();
                (*alive)->raiseRevision();
            }
            if (!alive || !*alive || error) {
                if (done) done(error);
                return;
            }
            (*alive)->connected(DeskSource::marovelt, std::nullopt, [done] {
                // This runs after the refresh that follows the new link; null tells the caller
                // that linking succeeded, not how that refresh went.
                if (done) done(nullptr);
            });
        });
    });
}

void DeskManager::readersChanged(const std::vector<ReaderState>& readers, bool monitorChecked) {
    std::set<std::string> present;
    for (const auto& reader : readers) {
        if (reader.cardPresent) present.insert(reader.reader);
    }
    // A list from before the monitor's first check is not taken as the starting point; otherwise
    // cards already in their readers would later look newly inserted.
    if (!presentReaders_ && !monitorChecked) return;
    // The new list is stored before any return below, so removals count: from {A} to {} and back
    // to {A}, the last step is an insertion.
    const auto old = std::exchange(presentReaders_, present);
    if (!old) return;  // cards present at launch are left to the delayed start check
    bool inserted = false;
    // From {A} to {A, B} reader B is new and a check starts; from {A, B} to {A} nothing is.
    for (const auto& name : present) inserted = inserted || !old->contains(name);
    if (!inserted) return;
    std::weak_ptr<QPointer<DeskManager>> hub = self_;
    auto toGui = environment_.toGui;
    auto load = environment_.card.cardInserted;
    environment_.background([hub, toGui, load] {
        // The saved PIN must be loaded before the check is posted, because the check reads the
        // session PIN at its start and skips when there is none.
        if (load) load();
        toGui([hub] {
            if (auto alive = hub.lock(); alive && *alive) (*alive)->checkMaroveltWithCard(false);
        });
    });
}

}  // namespace tavremul
