#pragma once

// The card layer: finds and starts the card maker's PKCS#11 driver, lists the tokens, reads the
// signing certificate, signs SHA-256 hashes with the card's private key, changes the user PIN
// and reports the driver and token state for diagnosis.
//
// Process-wide state (the one started driver, the records of the last driver search) is guarded
// by one lock that every operation touching the driver holds from after its input checks to its
// return. All operations block; callers run them off the GUI thread.

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Bytes.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardError.h"

namespace tavremul {

class Pkcs11 {
public:
    // One token as listed to users, identified by its serial. Absent values are empty/zero.
    struct CardInfo {
        std::string serial;
        std::string label;
        std::string model;
        std::string reader;
        std::string certificateOwner;
        std::string certificateIssuer;
        std::uint64_t minPinLength = 0;
        std::uint64_t maxPinLength = 0;
        bool inUse = false;

        // "Owner (Issuer) · label · reader" for the card picker and the PIN dialog.
        std::string displayName() const;

        bool operator==(const CardInfo&) const = default;
    };

    // Why the dynamic loader refused a library.
    struct LoadFailure {
        enum class Kind { dependency, architecture, blocked, other };
        Kind kind = Kind::other;
        std::string library;  // the missing library's file name, for `dependency` only

        static LoadFailure dependency(std::string name) {
            return {Kind::dependency, std::move(name)};
        }
        static LoadFailure architecture() { return {Kind::architecture, {}}; }
        static LoadFailure blocked() { return {Kind::blocked, {}}; }
        static LoadFailure other() { return {Kind::other, {}}; }
        bool operator==(const LoadFailure&) const = default;
    };

    // Where drivers are looked for. The product uses defaultTables(); tests replace them.
    struct SearchTables {
        std::vector<std::string> knownLibraries;  // tried first, in order
        std::vector<std::string> scanFolders;     // listed for driver-looking file names
        std::vector<std::string> vendorRoots;     // entries with a vendor hint add folders
        std::vector<std::string> leaveOut;        // file names never loaded
    };

    static const SearchTables& defaultTables();
    // A file name must contain one of these (compared in lower case) to be a scanned candidate.
    static const std::vector<std::string>& namePatterns();
    // A vendor folder name must contain one of these (compared in lower case).
    static const std::vector<std::string>& vendorHints();

    // ---- driver discovery and loading ----

    // The existing driver library paths in trial order, without duplicates: "EIMZA_PKCS11_LIB"
    // first, then the known paths, then the scanned folders. Relative paths and the libraries of
    // the leave-out list are never candidates. Needs no lock.
    static std::vector<std::string> candidates();
    static std::vector<std::string> candidates(const SearchTables& tables);

    // Extra folders to scan, derived from installed vendor software.
    static std::vector<std::string> vendorFolders(const SearchTables& tables);

    // True when the library at `path` (or what it links to) is on the leave-out list.
    static bool isLeftOut(const std::string& path, const std::vector<std::string>& leaveOut);

    static std::vector<CK_SLOT_ID> slotList(CK_FUNCTION_LIST* functions, bool tokenPresent);
    static std::vector<CK_SLOT_ID> tokenSlots(CK_FUNCTION_LIST* functions);

    static LoadFailure loadFailure(std::string_view loaderError);

    // The single error reported when no driver could be used.
    static CardError classifyFailure(const std::vector<std::string>& candidates,
                                     const std::map<std::string, std::string>& loadErrors,
                                     const std::map<std::string, std::string>& initErrors,
                                     const std::vector<std::string>& withoutCard);

    // The processor name put into the "architecture unsupported" message.
    static std::string hostArchitecture();

    // ---- card operations ----

    // The tokens present, in slot order; never fails (an empty list instead). A started driver
    // that lists no token, or a token it cannot open, is started afresh once: a card taken away
    // and put back is found again without a restart.
    static std::vector<CardInfo> cards();

    // The signing certificate of the active token.
    static CardCertificate certificate();

    // Fails with "CERT_EXPIRED" when `now` is after the certificate's end of validity; a
    // certificate that cannot be read passes. Takes no lock and does not touch the driver.
    static void ensureValid(ByteView certificateDER, std::chrono::system_clock::time_point now);

    // Signs a SHA-256 hash with the active token's key: RSA PKCS #1 v1.5 signature block, or
    // the raw r || s of ECDSA. The signature is checked against the certificate before it is
    // returned.
    static Bytes signHash(ByteView hash, const std::string& pin);

    // The serial of the token that signing would use now (trimmed), empty when no card or
    // driver can be reached.
    static std::string activeSerial();

    // Presents `pin` to the active token and logs out again: throws the card's answer (a wrong
    // PIN with its retry flags and text, a locked PIN, no card) as signHash() would. A refused
    // PIN is reported to the PIN-rejected handler.
    static void verifyPin(const std::string& pin);

    // Changes the user PIN; returns the trimmed serial of that token (empty when unreadable).
    static std::string changePIN(const std::string& oldPin, const std::string& newPin);

    // The driver and token report of the diagnosis; never fails.
    static nlohmann::json diagnose();

    // A driver return value as a card error.
    static CardError cardFailure(CK_RV rv);

    // Called (without the card lock held) when the card refused `pin` as incorrect for the
    // token `serial`, so that a stored copy of that PIN is not tried again.
    using PinRejectedHandler =
        std::function<void(const std::string& serial, const std::string& pin)>;
    static void setPinRejectedHandler(PinRejectedHandler handler);

    // ---- the end of the process ----

    // From now on every card operation fails with the card error "APP_CLOSING" as soon as it
    // holds the card lock, without calling the driver or starting one; the operation inside
    // the driver at this moment (if any) goes on to its end. For good: the process is ending.
    static void close();
    static bool isClosed();

    // close(), then waits up to `limit` for the operation inside the driver to come back and
    // finalizes the started driver (C_Finalize, given what is left of `limit`). The library
    // stays mapped: the process unmaps it. False when an operation was still inside the driver
    // at the limit (then the driver is neither finalized nor closed) or when C_Finalize did not
    // return in time: the caller must then leave without running the process's exit handlers,
    // which would tear the driver down under that thread.
    static bool finish(std::chrono::milliseconds limit);

    // Called on the thread that started a driver, right after the driver was chosen (card lock
    // held; it must not use the card layer). A driver registers its own exit handlers while it
    // loads: a handler the application registers from here runs before them at exit().
    static void setDriverStartedHandler(std::function<void()> handler);

    // ---- state for diagnosis and tests ----

    // Path of the last driver started successfully; unloading does not clear it.
    static std::optional<std::string> libraryPath();
    static bool isLoaded();
    // Replaces the search tables (absent: the defaults again) and unloads the driver.
    static void setSearchTablesForTesting(std::optional<SearchTables> tables);
    static void unloadForTesting();
    // Opens the card layer again after close() (the driver is not started until it is used).
    static void reopenForTesting();

    // The 19-byte DER prefix of a SHA-256 DigestInfo.
    static const Bytes& sha256DigestInfoPrefix();

private:
    // The token list of cards(), under the card lock; `stale` tells whether the driver's view
    // looks out of date (no token, or a token without a session or a readable certificate).
    static std::vector<CardInfo> listCards(bool& stale);
};

}  // namespace tavremul
