// What a person reads when signing fails: for every error the signers and readers can raise, in
// Turkish and in English, a sentence of ours and never the engine's own English words. The PDF
// cases come from the real signer over PDF files cut short or scribbled over everywhere.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "PagesTestEnvironment.h"
#include "PdfIncrementalFixture.h"
#include "TestSupport.h"
#include "app/pages/Texts.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/ZipPackage.h"
#include "net/BlockingHttp.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfReader.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// The readers' and transports' words: none may reach a person.
const QRegularExpression& engineWords() {
    // Built once and shared by later calls. The \b at both ends makes the list match whole words
    // only: "obj" is caught in "no obj", but not inside "object", and "xref" does not match within
    // "startxref", which is therefore listed separately. Letter case is ignored, so "EOF" and
    // "der" count too.
    static const QRegularExpression words(
        QStringLiteral("\\b(startxref|xref|trailer|obj|endobj|stream|endstream|DER|malformed|"
                       "offset|eof|imprint|timed out|milliseconds|curl)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return words;
}

// Takes an exception_ptr so that errors of unrelated types pass through the same userMessage call.
// The interface language is global state: the loop switches it for each pass and the function
// leaves it at "tr", whatever it was before. The checks are EXPECT, not ASSERT, so a failure in
// one language neither skips the other nor the final reset.
void expectOurWords(const std::exception_ptr& error, const std::string& what) {
    for (const char* language : {"tr", "en"}) {
        AppLanguage::set(language);
        const QString text = QString::fromStdString(pages::userMessage(error));
        EXPECT_FALSE(text.isEmpty()) << what;
        EXPECT_FALSE(engineWords().match(text).hasMatch())
            << language << ": " << what << " -> " << text.toStdString();
    }
    AppLanguage::set("tr");
}

}  // namespace

TEST(SignErrorText, EveryEngineErrorIsToldInOurWords) {
    using Code = HttpTransportError::Code;
    // Several messages are planted with words from engineWords, such as "no startxref" or "trailer
    // has no /Root obj", so a userMessage that passed what() through would fail. The first string
    // of a pair is only the label printed on failure. A new error type needs a row here to be
    // covered.
    const std::vector<std::pair<std::string, std::exception_ptr>> errors = {
        {"syntax", std::make_exception_ptr(PdfSyntaxError("no startxref"))},
        {"syntax at", std::make_exception_ptr(PdfSyntaxError("bad xref entry", 1234, 7))},
        {"repair", std::make_exception_ptr(PdfRepairNeeded("xref offsets shifted"))},
        {"read", std::make_exception_ptr(PdfReadError("Input/output error"))},
        {"der", std::make_exception_ptr(DER::DERError())},
        {"zip",
         std::make_exception_ptr(ZipPackage::ZipError(ZipPackage::ZipError::Kind::malformed))},
        {"parse",
         std::make_exception_ptr(SigningError::fromKey("core_pdf_parse_failed", "no startxref"))},
        {"tsa", std::make_exception_ptr(SigningError::fromKey("core_cms_tsa_refused", "imprint"))},
        {"timeout", std::make_exception_ptr(HttpTransportError(
                        Code::timedOut, "Operation timed out after 3000 milliseconds"))},
        {"offline", std::make_exception_ptr(HttpTransportError(
                        Code::cannotConnectToHost, "Failed to connect to 127.0.0.1 port 9"))},
        {"file", std::make_exception_ptr(
                     fs::filesystem_error("cannot read file", fs::path("/tmp/a.pdf"),
                                          std::error_code(EIO, std::generic_category())))},
        {"system", std::make_exception_ptr(std::system_error(
                       std::error_code(ENOSPC, std::generic_category()), "write"))},
        {"memory", std::make_exception_ptr(std::bad_alloc())},
        {"other", std::make_exception_ptr(std::runtime_error("trailer has no /Root obj"))},
        {"card", std::make_exception_ptr(
                     CardError::fromKey("DEVICE_REMOVED", "core_pkcs11_device_removed"))},
    };
    for (const auto& [what, error] : errors) expectOurWords(error, what);
}

// The signer itself over damaged files: whatever it throws is told in our words.
TEST(SignErrorText, TheSignerOverDamagedPdfsIsToldInOurWords) {
    TempDir dir;
    // An undamaged file, from which every damaged one below is made.
    const Bytes whole = makePdf(threePageObjects(), threePageTrailer());
    PdfIncremental::Request request;
    request.signerName = "Deneme";
    int failures = 0;
    // The first cut is 0, so the shortened file is empty at first. At cut 23 the shortened file
    // holds bytes 0 to 22, and the scribbled one has bytes 23 to 33 overwritten.
    for (std::size_t cut = 0; cut < whole.size(); cut += 23) {
        // A fresh copy for each cut, so that damage does not add up from one round to the next.
        Bytes scribbled = whole;
        // The bound stops at the end of the file: with 100 bytes and a cut at 92, only bytes 92 to
        // 99 are overwritten.
        for (std::size_t i = cut; i < std::min(cut + 11, scribbled.size()); ++i) scribbled[i] = '#';
        const Bytes shortened(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        for (const Bytes* bytes : std::initializer_list<const Bytes*>{&shortened, &scribbled}) {
            const fs::path source = dir.path() / "girdi.pdf";
            writeFile(source, *bytes);
            try {
                // The callback stands in for a key and returns 64 zero bytes whatever it is given,
                // so no card is needed to reach the signer's file handling.
                PdfIncremental::signFile(source, dir.path() / "cikti.pdf", request,
                                         [](ByteView) { return Bytes(64, 0); });
            } catch (...) {
                // Only throwing runs are counted. Damage that the signer gets past is no failure
                // of this test.
                ++failures;
                expectOurWords(std::current_exception(), "cut at " + std::to_string(cut));
            }
        }
    }
    // Without this the test would pass with nothing checked if the signer never threw.
    EXPECT_GT(failures, 0);
}
