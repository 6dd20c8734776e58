#pragma once

// The card sign-in to the second desk source: the source hands out a challenge, the card signs
// its SHA-256 digest, and the source answers with a login when it knows an account for the
// certificate. The results are remembered per signing certificate, so automatic checks ask again
// about a card without an account only once a week.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desk/client/DeskClient.h"
#include "foundation/Bytes.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardMonitor.h"

namespace tavremul {

// The outcome of one card check.
struct MaroveltCheckResult {
    enum class Kind { skipped, needCard, needPin, found, notFound, failed };
    Kind kind = Kind::skipped;
    std::string failure;  // the user text of `failed`

    // What the user is told: none for skipped and found.
    std::optional<std::string> message() const;

    static MaroveltCheckResult of(Kind kind) { return {kind, {}}; }
    static MaroveltCheckResult failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

// What the check needs of the card. The product's reads the card monitor, the session PIN and
// the card layer; tests put a token of their own behind it.
struct MaroveltCardAccess {
    // Whether any reader holds a card (GUI thread, no card access).
    std::function<bool()> cardPresent;
    // The session PIN, read once under its lock; empty when there is none.
    std::function<std::string()> sessionPin;
    // The signing certificate of the card in use (worker).
    std::function<CardCertificate()> certificate;
    // Signs a SHA-256 digest with the card's key: RSA block, or raw r || s for EC (worker).
    std::function<Bytes(ByteView digest, const std::string& pin)> signHash;
    // After a card was inserted: loads the PIN saved for the card now in use into the session
    // and runs the certificate reminder check (worker).
    std::function<void()> cardInserted;

    static MaroveltCardAccess product();
};

class MaroveltCard {
public:
    static constexpr const char* fileName = "masa-marovelt-kart.json";
    // An automatic check asks again about a card without an account after this long.
    static constexpr std::chrono::seconds recheckAfter{604800};
    // The longest challenge the card is made to sign.
    static constexpr std::size_t maxChallenge = 64;

    struct Record {
        bool found = false;
        std::chrono::system_clock::time_point time{};  // the distant past when unknown
        bool operator==(const Record&) const = default;
    };

    // Reads the records of `file` at once.
    explicit MaroveltCard(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    const std::map<std::string, Record>& records() const { return records_; }

    // The record of a card key; none without a key or a record.
    std::optional<Record> last(const std::optional<std::string>& serial) const;
    // True without a key or a record, or once `recheckAfter` has passed since the record.
    bool shouldCheck(const std::optional<std::string>& serial,
                     std::chrono::system_clock::time_point now) const;
    // Keeps the record and writes the file (0600); a failed write is logged and the record holds
    // for this run.
    void save(const std::string& serial, bool found, std::chrono::system_clock::time_point now);

    // The card key of a certificate serial: its magnitude bytes as upper-case hexadecimal.
    static std::string cardKey(ByteView serialMagnitude);
    // Whether a challenge may go to the card: at most 64 bytes, not one DER element, not
    // starting with "<". Anything else could be a document's signed attributes or a piece of
    // XML, which the card must never sign without the user knowing.
    static bool isSignableChallenge(ByteView challenge);

    // The exchange with the source: challenge, guard, digest, `signDigest` (runs where this
    // runs: call it on a worker), verification. None when the source knows no account for the
    // certificate. A malformed or refused challenge throws the desk error "BAD_CHALLENGE"
    // without touching the card.
    static std::optional<TokenPair> verify(DeskClient& client, ByteView certificateDER,
                                           const std::function<Bytes(ByteView)>& signDigest);

    // The records of a file; empty when it is missing or does not decode.
    static std::map<std::string, Record> load(const std::filesystem::path& file);

private:
    std::filesystem::path file_;
    std::map<std::string, Record> records_;
};

}  // namespace tavremul
