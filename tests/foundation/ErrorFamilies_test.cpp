// Every error family of the engine is a tavremul::Error: a caller that only reports a failure
// catches Error and shows message(), which is what the family's what() has always said, and
// reads code() for logs. Raised the way the engine raises them where that is cheap.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "desk/client/DeskError.h"
#include "folderwatch/FolderWatch.h"
#include "foundation/DER.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/SafeExtraction.h"
#include "foundation/ZipPackage.h"
#include "localservices/LocalTLS.h"
#include "localservices/http/LocalHTTPServer.h"
#include "net/BlockingHttp.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWorkBudget.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "records/SigningHistory.h"
#include "secrets/SecretVault.h"
#include "secrets/SilentKeychain.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"
#include "tools/core/ToolError.h"

namespace tavremul {
namespace {

// One row for each way of raising an error. The throw is wrapped in a function so that it happens
// inside the try block of the loop and not while the table is being built.
struct Case {
    const char* family;
    std::function<void()> raise;
    std::string message;
    std::string code;
};

TEST(ErrorFamilies, EachIsAnErrorWithItsMessageAndCode) {
    // Built from the same status constant and status text that the vault error uses, so the test
    // fixes the words around them and not the text of the status. Both keychain parts must appear:
    // the number in brackets and the description after the colon.
    const std::string keychainRead =
        "Keychain read failed (" + std::to_string(SilentKeychain::statusItemNotFound) +
        "): " + SilentKeychain::statusMessage(SilentKeychain::statusItemNotFound);
    // Translated messages are looked up by their key, so the rows hold in whichever language is
    // active. The expected code shows which source wins: a machine code if one was given,
    // otherwise the text key, as with the two card errors made from keys. The desk error with
    // neither falls back to its general key, and its message is filled with the status 503 and an
    // empty second argument.
    const std::vector<Case> cases = {
        {"SigningError", [] { throw SigningError::fromKey("core_sign_target_is_source"); },
         localizedFormat("core_sign_target_is_source"), "core_sign_target_is_source"},
        {"CardError with a machine code",
         [] { throw CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card"); },
         localizedFormat("core_pkcs11_no_card"), "NO_TOKEN"},
        {"CardError without one",
         [] { throw CardError::fromKey(std::nullopt, "core_pkcs11_hash_empty"); },
         localizedFormat("core_pkcs11_hash_empty"), "core_pkcs11_hash_empty"},
        {"CardError made from a text", [] { throw CardError("PIN hatalı", "PIN_INCORRECT"); },
         "PIN hatalı", "PIN_INCORRECT"},
        {"DeskError of the client", [] { throw DeskError::notConfigured(); },
         localizedFormat("errors_desk_not_configured"), "NOT_CONFIGURED"},
        {"DeskError without code or key", [] { throw DeskError(503, std::nullopt, std::nullopt); },
         localizedFormat("desk_server_error", "503", ""), "desk_server_error"},
        {"SecretVaultError",
         [] { throw SecretVaultError("read", SilentKeychain::statusItemNotFound); }, keychainRead,
         "keychain_read_failed"},
        {"LocalTLS::TLSError",
         [] { throw LocalTLS::TLSError(LocalTLS::TLSError::Kind::certificate, 7); },
         localizedFormat("srv_tls_certificate_failed"), "srv_tls_certificate_failed"},
        {"LocalHTTPServerError with an errno",
         [] { throw LocalHTTPServerError("127.0.0.1:1 — in use", EADDRINUSE); },
         "127.0.0.1:1 — in use", "EADDRINUSE"},
        {"LocalHTTPServerError without one",
         [] { throw LocalHTTPServerError(localizedFormat("srv_tls_identity_unusable")); },
         localizedFormat("srv_tls_identity_unusable"), "listener_failed"},
        {"HttpTransportError",
         [] {
             // The code given is an enumerator, but code() must return its name as text, since
             // that is what goes into a log.
             throw HttpTransportError(HttpTransportError::Code::timedOut, "Timeout was reached");
         },
         "Timeout was reached", "timedOut"},
        {"ToolError", [] { throw ToolError::fromKey("tools_err_no_images"); },
         localizedFormat("tools_err_no_images"), "tools_err_no_images"},
        {"SafeExtraction::Error",
         [] { throw SafeExtraction::Error(SafeExtraction::Error::Kind::badEntry, "../x"); },
         "archive entry would land outside the target folder", "archive_bad_entry"},
        {"DER::DERError",
         [] {
             (void)DER::parse(Bytes{0x30, 0x05, 0x01});
         },
         "malformed DER", "der_malformed"},
        {"ZipPackage::ZipError", [] { ZipPackage zip(toBytes("not a zip archive")); },
         "malformed zip archive", "zip_malformed"},
        {"PdfSyntaxError",
         [] {
             // The dictionary ends in one angle bracket where two are needed. The bytes are held
             // in a named local so that they are still there while object() reads them.
             const Bytes text = toBytes("<</A 1 >");
             PdfParser(text).object();
         },
         "bad dictionary end", "pdf_syntax"},
        {"PdfBudgetExceeded", [] { PdfWorkBudget(0, 0, 0).chargeObjects(1); },
         "work budget exceeded", "pdf_work_budget_exceeded"},
        {"PdfRepairNeeded", [] { throw PdfRepairNeeded("object 4 needs repair"); },
         "object 4 needs repair", "pdf_repair_needed"},
        // The decoders of the settings and the history files.
        {"FolderWatch::decode", [] { (void)FolderWatch::decode("[]"); }, "not a JSON object",
         "folder_watch_settings_malformed"},
        {"SignatureAppearance::decode", [] { (void)SignatureAppearance::decode("{\"X\": true}"); },
         "the value of \"X\" is not a number", "appearance_settings_malformed"},
        {"SigningHistory::decode", [] { (void)SigningHistory::decode("[1]"); },
         "entry 1 is not a JSON object", "history_malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // The handler for Error stands first, so the second one is reached just by an exception of
        // the standard kind that is not an Error. That fails the row with its text, and the loop
        // goes on to the next family.
        try {
            c.raise();
            // Reached when raise() returns normally. Without it, a row whose call no longer throws
            // would pass unnoticed.
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            // what() returns a C string, so the characters are compared; EXPECT_EQ on two such
            // pointers would compare addresses.
            EXPECT_STREQ(e.what(), c.message.c_str());
            EXPECT_EQ(e.code(), c.code);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not an Error: " << e.what();
        }
    }
}

// Where a family has a code of its own, it keeps it: a card error without a machine code still
// says so to the card's callers, while as an Error it names its text key. A certificate failure
// of the local TLS material carries no keychain status.
TEST(ErrorFamilies, OwnCodesStayBesideErrors) {
    // Made without a machine code, so the two views of the same object differ: the card's own
    // code() is empty, while the base class answers with the text key.
    const CardError card = CardError::fromKey(std::nullopt, "core_pkcs11_hash_empty");
    EXPECT_EQ(card.code(), std::nullopt);
    // The fallback is returned because no machine code is present; the text key is not used in its
    // place.
    EXPECT_EQ(card.codeOr("ERROR"), "ERROR");
    // The code() of CardError returns an optional and hides the one of the base class, so the cast
    // is needed to call the latter. Code that catches const Error& gets this answer without a
    // cast.
    EXPECT_EQ(static_cast<const Error&>(card).code(), "core_pkcs11_hash_empty");

    // Both errors are given 7. The certificate kind drops it and reports 0, and the keychain kind
    // keeps it, so the status means something for the latter alone.
    EXPECT_EQ(LocalTLS::TLSError(LocalTLS::TLSError::Kind::certificate, 7).status(), 0);
    EXPECT_EQ(LocalTLS::TLSError(LocalTLS::TLSError::Kind::keychain, 7).status(), 7);
}

}  // namespace
}  // namespace tavremul
