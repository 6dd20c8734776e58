#pragma once

// The PDF verification reports the user saves from the verification page: a one-page report on
// one document (a coloured status badge, a QR code with a summary of the signature when it is
// intact, and the signature's details) and a batch report with totals and a table of one line
// per document that flows onto further pages. A4 portrait, drawn in points from the top-left
// corner with the bundled Liberation Sans faces (metric twins of Arial), which are embedded.
//
// The writers keep no shared state and may run on any thread; they block for the whole write.
// The target is replaced atomically: a failed write leaves whatever was there before.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages/StatusTone.h"
#include "foundation/Error.h"
#include "verify/SignatureVerifier.h"

namespace tavremul::pages::VerificationReport {

using TimePoint = std::chrono::system_clock::time_point;

// The proposed names of the one-document and of the batch report.
inline constexpr const char* singleFileName = "Imza_Dogrulama_Raporu.pdf";
inline constexpr const char* batchFileName = "Toplu_Dogrulama_Raporu.pdf";
// The one-document report is named after its document: "sozlesme.pdf" proposes
// "sozlesme_Imza_Dogrulama_Raporu.pdf".
std::string proposedName(const std::string& documentFileName);

// One verified document: its file name (the last component of its path) and its result. The
// unit of the verification state, the result cards and the reports.
struct Row {
    std::string file;
    SignatureVerifier::Result result;
};

// Every result falls into exactly one status. A result with an error text is not verified,
// whatever `valid` says.
enum class Status { notVerified, valid, invalid };
Status statusOf(const SignatureVerifier::Result& result);

// How a result is shown wherever it appears (the single result card, a batch row, the batch's
// band and both reports): one tone and one statement, from this function alone. Green is kept
// for an intact signature whose certificate an authority issued (a card's); an intact one on a
// self-signed certificate says that the signer is not verified, in orange; so is an intact one
// over a page that changed after an earlier signer (its `notice`), with the intact statement.
struct Verdict {
    Status status = Status::notVerified;
    Tone tone = Tone::gray;
    bool signerUnverified = false;  // intact, but no authority vouches for the signer
    const char* statementKey = "";  // "İmza sağlam", "İmza sağlam, imzalayan doğrulanmadı" ...
    const char* badgeKey = "";      // the report's badge: the statement in capitals
};
Verdict verdictOf(const SignatureVerifier::Result& result);

// The report could not be written at `path`. `what()` is the ready, localized message.
class WriteError : public Error {
public:
    explicit WriteError(std::filesystem::path path);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the one-document report on `result` for the document named `fileName`. Throws
// WriteError when the file cannot be created or completed.
void create(const std::filesystem::path& target, const SignatureVerifier::Result& result,
            const std::string& fileName, TimePoint generatedAt);

// Writes the batch report over `rows`, in their order. Throws WriteError as create() does.
void createBatch(const std::filesystem::path& target, const std::vector<Row>& rows,
                 TimePoint generatedAt);

// The six lines of the QR code of an intact signature (joined by "\n", none at the end); a
// missing validity end or signing time is replaced by the generation time.
std::string qrSummary(const SignatureVerifier::Result& result, TimePoint generatedAt);

// The text whole when it has at most `maxCharacters` user-perceived characters, else its first
// `maxCharacters` - 1 followed by "…".
std::string shortened(std::string_view text, int maxCharacters);

}  // namespace tavremul::pages::VerificationReport
