#include "signing/DocumentSigning.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfObject.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/QRMatrix.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/CMSSigner.h"
#include "signature/OdtSigner.h"
#include "signature/SignerIdentity.h"
#include "signature/SigningError.h"
#include "signature/ValidationData.h"
#include "signature/XSigSigner.h"
#include "smartcard/CardError.h"

namespace tavremul::DocumentSigning {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// clang-format off
const std::vector<std::string> verifiableExtensions = {
    "pdf", "p7s", "xsig", "odt", "ods", "odp", "odg", "udf"};
// clang-format on

namespace {

const std::vector<std::string> openDocumentExtensions = {"odt", "ods", "odp", "odg", "odf",
                                                         "ott", "ots", "otp", "otg"};

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The text after the last dot of the file name, lower case; empty when there is none.
std::string lowerExtension(const fs::path& file) {
    std::string extension = file.filename().extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return asciiLower(std::move(extension));
}

// The whole file, or a filesystem_error naming it.
Bytes readWhole(const fs::path& file) {
    errno = 0;
    std::optional<Bytes> bytes = readFileBytes(file);
    if (!bytes) {
        const int code = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("cannot read file", file,
                                   std::error_code(code, std::generic_category()));
    }
    return std::move(*bytes);
}

// True when writing `target` would replace `source` itself.
bool sameFile(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (fs::equivalent(source, target, ec) && !ec) return true;
    const fs::path a = fs::weakly_canonical(fs::absolute(source), ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(fs::absolute(target), ec);
    if (ec) return false;
    return a == b;
}

// What the update of a PDF carries for this signer: the visible stamp with its QR code, the hand
// image, the name and the time.
PdfIncremental::Request pdfRequest(const SignerIdentity& signer, TimePoint now,
                                   const std::optional<SignatureAppearance>& chosen) {
    const SignatureAppearance appearance = chosen ? *chosen : SignatureAppearance::load();
    // A hand-signature file that cannot be read simply means no hand image.
    const std::optional<Bytes> handFile =
        appearance.handSignature ? readFileBytes(SignatureAppearance::handSignatureURL())
                                 : std::nullopt;

    PdfIncremental::Request request;
    request.appearance = appearance;
    request.signerName = signer.ownerName;
    request.signingTime = now;
    if (appearance.visible) {
        std::optional<QRMatrix::Matrix> qr;
        if (appearance.qrCode) {
            const X509Cert certificate(signer.certificateDER);
            qr = QRMatrix::matrix(qrText(signer.ownerName, certificate, now));
        }
        const std::string content = PdfStamp::appearanceContent(signer.ownerName, qr, now);
        request.stampContent = Bytes(content.begin(), content.end());
    }
    if (appearance.handSignature && handFile && !handFile->empty()) {
        request.handImage = PdfStamp::handImage(*handFile);
    }
    return request;
}

// Signs a PDF with an incremental update and writes it to `target`; true when the source needed
// a repair and its clean copy was signed. The signer and then the stamp are made on a thread of
// their own while the file is copied and hashed; only the card's signature waits for the digest.
bool signPdf(const fs::path& source, const fs::path& target, const SignerSource& makeSigner,
             TimestampOutcome& outcome, TimePoint now,
             const std::optional<SignatureAppearance>& chosen) {
    // Written by the request's thread; signFile reads it back only after that thread is done.
    std::optional<SignerIdentity> signer;
    const PdfIncremental::RequestMaker makeRequest = [&] {
        signer.emplace(makeSigner());
        return pdfRequest(*signer, now, chosen);
    };
    // Copied in blocks and hashed as it goes, never held whole, and replaced atomically. The
    // signing time is the dictionary's /M; the CMS carries none.
    return PdfIncremental::signFile(source, target, makeRequest, [&](ByteView digest) {
        return CMSSigner::signDigest(digest, signer->certificateDER, signer->isEC, true,
                                     std::nullopt, &outcome, signer->signHash);
    });
}

// Adds long-term validation data to the signed file at `target`. A failure leaves the signed
// file as it is and is reported in the result.
PdfLtv::Result addLongTermData(const fs::path& target, const TimestampOutcome& outcome) {
    try {
        const Bytes signedFile = readWhole(target);
        auto [extended, result] =
            PdfLtv::add(signedFile, true, ValidationData::Network::internet());
        writeFileAtomically(target, extended);
        return result;
    } catch (...) {
        return PdfLtv::failedResult(outcome, std::current_exception());
    }
}

// A PDF format's signing: the signed file, then for the long-term format its validation data.
std::optional<PdfLtv::Result> signPdfFormat(SignatureFormat format, const fs::path& source,
                                            const fs::path& target, const SignerSource& makeSigner,
                                            TimestampOutcome* timestampOutcome, TimePoint now,
                                            SignNotes* notes) {
    TimestampOutcome ownOutcome;
    TimestampOutcome& outcome = timestampOutcome ? *timestampOutcome : ownOutcome;
    const bool repaired =
        signPdf(source, target, makeSigner, outcome, now, notes ? notes->appearance : std::nullopt);
    if (notes) notes->repairedCopy = repaired;
    if (format == SignatureFormat::pdfEmbedded) return std::nullopt;
    return addLongTermData(target, outcome);
}

}  // namespace

std::vector<SignatureFormat> options(const std::vector<fs::path>& files) {
    std::vector<std::string> extensions;
    extensions.reserve(files.size());
    for (const fs::path& file : files) extensions.push_back(lowerExtension(file));

    const bool allPdf = std::all_of(extensions.begin(), extensions.end(),
                                    [](const std::string& e) { return e == "pdf"; });
    const bool allOpenDocument =
        std::all_of(extensions.begin(), extensions.end(), [](const std::string& e) {
            return std::find(openDocumentExtensions.begin(), openDocumentExtensions.end(), e) !=
                   openDocumentExtensions.end();
        });

    std::vector<SignatureFormat> offered;
    if (allPdf) {
        offered.push_back(SignatureFormat::pdfEmbedded);
        offered.push_back(SignatureFormat::pdfLongTerm);
    }
    if (allOpenDocument) offered.push_back(SignatureFormat::odfEmbedded);
    offered.push_back(SignatureFormat::detached);
    offered.push_back(SignatureFormat::verazez);
    return offered;
}

fs::path targetPath(const fs::path& source, SignatureFormat format) {
    const fs::path folder = source.parent_path();
    const std::string fileName = source.filename().string();
    const std::string base = source.filename().stem().string();
    const std::string extension = source.filename().extension().string();  // with its dot
    switch (format) {
        case SignatureFormat::pdfEmbedded:
        case SignatureFormat::pdfLongTerm:
            return folder / (base + "_imzali.pdf");
        case SignatureFormat::detached:
            return folder / (fileName + ".p7s");
        case SignatureFormat::verazez:
            return folder / (fileName + ".xsig");
        case SignatureFormat::odfEmbedded:
            return folder / (base + "_imzali" + extension);
    }
    return folder / (fileName + ".p7s");
}

std::optional<PdfLtv::Result> sign(SignatureFormat format, const fs::path& source,
                                   const fs::path& target, const SignerIdentity& signer,
                                   TimestampOutcome* timestampOutcome, const WallClock& clock,
                                   SignNotes* notes) {
    // Every output replaces its target; were the target the source, a failed or partial
    // signature (or a ".p7s" over the very bytes it replaces) would lose the user's document.
    if (sameFile(source, target)) throw SigningError::fromKey("core_sign_target_is_source");

    const TimePoint now = readClock(clock);
    try {
        switch (format) {
            case SignatureFormat::detached: {
                const Bytes content = readWhole(source);
                const Bytes cms = CMSSigner::sign(content, signer.certificateDER, signer.isEC, true,
                                                  now, timestampOutcome, signer.signHash);
                writeFileAtomically(target, cms);
                return std::nullopt;
            }
            case SignatureFormat::verazez:
                XSigSigner::sign(source, target, signer);
                return std::nullopt;
            case SignatureFormat::odfEmbedded:
                OdtSigner::sign(source, target, signer, now);
                return std::nullopt;
            case SignatureFormat::pdfEmbedded:
            case SignatureFormat::pdfLongTerm:
                return signPdfFormat(
                    format, source, target, [&signer] { return signer; }, timestampOutcome, now,
                    notes);
        }
    } catch (const fs::filesystem_error& e) {
        // Callers catch one type: a file that cannot be read or written is an Error too, with
        // the system's description as it stands.
        throw Error(e.what(), "file_failed");
    }
    return std::nullopt;
}

std::optional<PdfLtv::Result> sign(SignatureFormat format, const fs::path& source,
                                   const fs::path& target, const SignerSource& makeSigner,
                                   TimestampOutcome* timestampOutcome, const WallClock& clock,
                                   SignNotes* notes) {
    const bool pdf =
        format == SignatureFormat::pdfEmbedded || format == SignatureFormat::pdfLongTerm;
    if (!pdf || sameFile(source, target)) {
        const SignerIdentity signer = makeSigner();
        return sign(format, source, target, signer, timestampOutcome, clock, notes);
    }
    try {
        return signPdfFormat(format, source, target, makeSigner, timestampOutcome, readClock(clock),
                             notes);
    } catch (const fs::filesystem_error& e) {
        throw Error(e.what(), "file_failed");
    }
}

ResultDetail resultDetail(const std::optional<PdfLtv::Result>& result,
                          const TimestampOutcome& stamp, const SignNotes& notes) {
    static const std::string separator = " \xC2\xB7 ";  // space, middle dot, space
    std::vector<std::string> parts;
    if (notes.repairedCopy) parts.push_back(localizedFormat("core_sign_repaired_copy"));
    if (result) parts.push_back("PAdES-" + result->level);
    if (stamp.requested && !stamp.added) {
        parts.push_back(localizedFormat(
            "core_timestamp_missing",
            stamp.error ? *stamp.error : localizedFormat("core_tsa_reason_no_answer")));
    }
    if (result && !result->missing.empty()) {
        std::string gaps;
        for (const std::string& item : result->missing) {
            if (!gaps.empty()) gaps += separator;
            gaps += item;
        }
        parts.push_back(std::move(gaps));
    }

    ResultDetail out;
    if (!parts.empty()) {
        std::string line;
        for (const std::string& part : parts) {
            if (!line.empty()) line += separator;
            line += part;
        }
        out.detail = std::move(line);
    }
    if (result && !result->missing.empty()) {
        out.complete = false;
    } else {
        out.complete = stamp.requested ? stamp.added : true;
    }
    return out;
}

std::string qrText(std::string_view ownerName, const X509Cert& certificate, TimePoint signingTime) {
    const TimePoint notAfter = PadesSigner::notAfter(certificate);
    std::string text = "ELEKTRONİK İMZA\n";
    text += "İmzalayan: ";
    text += ownerName;
    text += "\nSertifika S/N: " + upperHexString(certificate.serialMagnitude);
    text += "\nGeçerlilik: " + QRMatrix::localDate(notAfter, "dd.MM.yyyy");
    text += "\nİmza tarihi: " + QRMatrix::localDate(signingTime, "dd.MM.yyyy HH:mm");
    text += "\n5070 sayılı Kanun'a göre imzalanmıştır.";
    return text;
}

}  // namespace tavremul::DocumentSigning
