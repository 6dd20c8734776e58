/*
 * Runs the challenge exchange that signs a card in to the desk source, and keeps a dated record
 * per card key of whether an account was found. The records are read from disk at construction,
 * answered from memory by last() and shouldCheck(), and written back in full by save(). verify()
 * is static and touches none of them, so the caller has to save the outcome itself. The card is
 * reached through replaceable functions, which product() binds to the real reader, PIN and signing
 * services.
 */
#include "app/desk/manager/MaroveltCard.h"

#include <iostream>

#include "app/desk/manager/DeskSourceState.h"
#include "desk/client/DeskError.h"
#include "desk/model/DeskDate.h"
#include "desk/model/DeskJSON.h"
#include "foundation/AtomicFile.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "secrets/PinSession.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/CertificateReminder.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

std::optional<std::string> MaroveltCheckResult::message() const {
    switch (kind) {
        case Kind::needCard:
            return localizedFormat("desk_marovelt_need_card");
        case Kind::needPin:
            return localizedFormat("desk_marovelt_need_pin");
        case Kind::notFound:
            return localizedFormat("desk_marovelt_not_found_now");
        case Kind::failed:
            // This text is already meant for the user, so it is returned without a localization
            // lookup.
            return failure;
        case Kind::skipped:
        case Kind::found:
            break;
    }
    return std::nullopt;
}

MaroveltCardAccess MaroveltCardAccess::product() {
    // The functions capture nothing and ask the shared services on each call, so a changed card or
    // PIN is seen the next time one runs.
    MaroveltCardAccess access;
    access.cardPresent = [] {
        for (const auto& reader : CardMonitor::shared().readers()) {
            if (reader.cardPresent) return true;
        }
        return false;
    };
    access.sessionPin = [] { return PinSession::currentPin(); };
    access.certificate = [] { return Pkcs11::certificate(); };
    access.signHash = [](ByteView digest, const std::string& pin) {
        return Pkcs11::signHash(digest, pin);
    };
    access.cardInserted = [] {
        CertificateReminderSchedule::shared().checkNow();
        PinSession::loadForActiveCard();
    };
    return access;
}

// file_ is declared before records_ and therefore initialised first; swapping the declarations
// would make load read a path not yet constructed.
MaroveltCard::MaroveltCard(std::filesystem::path file)
    : file_(std::move(file)), records_(load(file_)) {}

std::optional<MaroveltCard::Record> MaroveltCard::last(
    const std::optional<std::string>& serial) const {
    if (!serial) return std::nullopt;
    const auto found = records_.find(*serial);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

bool MaroveltCard::shouldCheck(const std::optional<std::string>& serial,
                               std::chrono::system_clock::time_point now) const {
    const auto record = last(serial);
    // Only the age counts here, not whether an account was found. With the limit of 604800
    // seconds, a record 604799 seconds old holds the check back and one of exactly 604800 lets it
    // run.
    return !record || now - record->time >= recheckAfter;
}

void MaroveltCard::save(const std::string& serial, bool found,
                        std::chrono::system_clock::time_point now) {
    // Memory is updated before the file is tried, which is why the record survives a failed write.
    records_[serial] = Record{found, now};
    DeskJSON::OrderedJson out = DeskJSON::OrderedJson::object();
    // The file is replaced as a whole, so every record goes into it, not just the new one.
    for (const auto& [key, record] : records_) {
        out[key] = DeskJSON::OrderedJson{{"bulundu", record.found},
                                         {"zaman", DeskDate::format(record.time)}};
    }
    try {
        ensurePrivateFolder(file_.parent_path());
        writeFileAtomically(file_, std::string_view(DeskJSON::dump(out)), 0600);
    } catch (const std::filesystem::filesystem_error& e) {
        // Only the reason is logged; what() of a filesystem error may include full paths.
        std::cerr << "[masa] " << fileName << " not written: " << e.code().message() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[masa] " << fileName << " not written: " << e.what() << std::endl;
    }
}

std::map<std::string, MaroveltCard::Record> MaroveltCard::load(const std::filesystem::path& file) {
    std::optional<Bytes> bytes;
    try {
        bytes = readFileBytes(file);
    } catch (const std::exception&) {
        // A file that cannot be read is treated like a missing one, without a log line.
        return {};
    }
    if (!bytes) return {};
    const auto json = DeskJSON::parse(toString(*bytes));
    std::string failure;
    std::map<std::string, Record> records;
    if (!json || !json->is_object()) {
        failure = "the file is not a JSON object";
    } else {
        for (const auto& [key, value] : json->items()) {
            if (!value.is_object()) {
                // One entry of the wrong kind discards all records, including those already
                // collected, and the cards are simply checked again.
                failure = "the entry \"" + key + "\" is not an object";
                break;
            }
            Record record;
            const auto found = value.find("bulundu");
            // Only an explicit true counts as found.
            record.found = found != value.end() && found->is_boolean() && found->get<bool>();
            const auto time = value.find("zaman");
            if (time != value.end() && time->is_string()) {
                // A missing or unparsable time leaves the clock's epoch, which is more than a week
                // past, so shouldCheck lets the check run.
                record.time = DeskDate::parse(time->get<std::string>())
                                  .value_or(std::chrono::system_clock::time_point{});
            }
            records.emplace(key, record);
        }
    }
    if (failure.empty()) return records;
    std::cerr << "[masa] " << fileName << " unreadable, will check again: " << failure << std::endl;
    return {};
}

// The result is the key in memory and in the file, so a different format would leave stored
// records unmatched.
std::string MaroveltCard::cardKey(ByteView serialMagnitude) {
    return upperHexString(serialMagnitude);
}

bool MaroveltCard::isSignableChallenge(ByteView challenge) {
    // The empty case is refused first because the next line reads byte 0. A challenge of 64 bytes
    // goes on to the later tests, one of 65 is refused.
    if (challenge.empty() || challenge.size() > maxChallenge) return false;
    if (challenge[0] == '<') return false;
    try {
        // The test is inverted: a successful parse means refusal, and the exception is the way to
        // acceptance.
        DER::parse(challenge);
        return false;  // one whole DER element: possibly signed attributes
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<TokenPair> MaroveltCard::verify(DeskClient& client, ByteView certificateDER,
                                              const std::function<Bytes(ByteView)>& signDigest) {
    const auto answer = client.esignChallenge();
    const auto badChallenge = [] {
        return DeskError(502, "BAD_CHALLENGE", "errors_desk_bad_response");
    };
    // Both parts are needed: the challenge to sign, and the request id to tie the signature to it
    // in the final call.
    if (!answer || !answer->challenge || answer->challenge->empty() || !answer->requestId ||
        answer->requestId->empty()) {
        throw badChallenge();
    }
    const auto challenge = parseBase64(*answer->challenge);
    // This guard must stay ahead of signDigest, as past it the card signs whatever digest it is
    // given.
    if (!challenge || !isSignableChallenge(*challenge)) throw badChallenge();
    // The digest covers the decoded bytes, not the Base64 text that arrived.
    const Bytes digest = Digest::sha256(*challenge);
    const Bytes signature = signDigest(digest);
    return client.esignVerify(*answer->requestId, XmlSupport::base64(signature),
                              XmlSupport::base64(certificateDER));
}

}  // namespace tavremul
