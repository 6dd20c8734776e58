// POST "/api/sign-by-index": a file signed with the card in the format the caller asks for,
// with the PIN the caller sends in the form (no consent dialog on this route).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "foundation/AtomicFile.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/TemporaryNames.h"
#include "foundation/Utf8.h"
#include "foundation/Wipe.h"
#include "foundation/X509Cert.h"
#include "localservices/LocalSigningService.h"
#include "localservices/WebPinGate.h"
#include "localservices/http/MultipartForm.h"
#include "localservices/http/ResponseStream.h"
#include "localservices/http/ServiceText.h"
#include "pdf/PdfIncremental.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/QRMatrix.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/CMSSigner.h"
#include "signature/SigningError.h"
#include "signature/ValidationData.h"
#include "signature/XAdESSigner.h"
#include "signature/XmlSupport.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardError.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace {

namespace fs = std::filesystem;

// The PIN field as text (invalid UTF-8 replaced), written straight into `pin`, whose buffer is
// reserved first so that no copy of the PIN is left behind in memory that is freed unwiped.
void readPin(ByteView field, WipedText& pin) {
    const std::string_view bytes(reinterpret_cast<const char*>(field.data()), field.size());
    pin.text.reserve(bytes.size() * 3 + 1);  // each byte is at most one U+FFFD
    for (std::size_t at = 0; at < bytes.size();) {
        const auto decoded = utf8::decodeAt(bytes, at);
        if (decoded.length == 0) {
            pin.text += "\xEF\xBF\xBD";
            ++at;
        } else {
            pin.text.append(bytes.substr(at, decoded.length));
            at += decoded.length;
        }
    }
}

enum class Format { basic, cades, pades, xades };

// A private work folder in the temporary folder (of the common temporary-name scheme, so that a
// killed process's folder is swept at the next start), removed with everything in it on every
// exit of the request.
class WorkFolder {
public:
    WorkFolder() : path_(TemporaryNames::createFolder(fs::temp_directory_path())) {}
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// The level actually made, whatever was asked for: a signature timestamp makes CAdES-T and
// PAdES B-T; long-term data counts only as far as it went in; XAdES gets no timestamp here.
std::string reportedFormat(Format format, const TimestampOutcome& outcome,
                           const std::optional<PdfLtv::Result>& longTerm) {
    switch (format) {
        case Format::basic:
            return "BASIC";
        case Format::cades:
            return outcome.added ? "CADES-T" : "CADES-BES";
        case Format::pades:
            return "PADES-" + (longTerm ? longTerm->level : outcome.added ? "B-T" : "B-B");
        case Format::xades:
            return "XADES-BES";
    }
    return "BASIC";
}

Bytes readBack(const fs::path& path) {
    auto bytes = readFileBytes(path);
    if (!bytes) throw fs::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
    return std::move(*bytes);
}

// The format named by the form's "signatureFormat" (upper-cased, trimmed), or nothing.
std::optional<Format> formatNamed(const std::string& formatText) {
    if (formatText == "BASIC") return Format::basic;
    if (formatText.starts_with("CADES")) return Format::cades;
    if (formatText.starts_with("PADES")) return Format::pades;
    if (formatText.starts_with("XADES")) return Format::xades;
    return std::nullopt;
}

// The signer, built from the certificate just read, with the form's PIN.
SignerIdentity webSigner(const CardCertificate& certificate, const std::string& pin) {
    SignerIdentity signer;
    signer.certificateDER = certificate.der();
    signer.isEC = certificate.isEC();
    signer.ownerName = certificate.subjectSummary();
    // A PIN from a web caller reaches the card only when the PIN gate lets it.
    const std::string* pinText = &pin;
    signer.signHash = [pinText](ByteView digest) {
        return WebPinGate::present([&] { return Pkcs11::signHash(digest, *pinText); });
    };
    return signer;
}

// The signed data: bytes, or (a signed PDF) a file that the answer reads as it is written.
struct SignedContent {
    Bytes bytes;
    std::shared_ptr<OpenFile> file;
    std::optional<PdfLtv::Result> longTerm;
};

// The signed content of `file` in `format` (with the long-term result of a PAdES level), the
// timestamp's fate in `outcome`.
SignedContent signContent(Format format, const std::string& formatText, ByteView file,
                          const SignerIdentity& signer, bool timestamp, TimestampOutcome& outcome) {
    using LongTerm = LocalSigningService::LongTerm;
    Bytes content;
    const auto now = std::chrono::system_clock::now();
    switch (format) {
        case Format::basic:
            content = signer.signHash(Digest::sha256(file));
            if (signer.isEC) content = CMSSigner::ecdsaDER(content);
            break;
        case Format::cades:
            content = CMSSigner::sign(file, signer.certificateDER, signer.isEC, timestamp, now,
                                      &outcome, signer.signHash);
            break;
        case Format::pades: {
            const LongTerm longTerm = formatText.ends_with("-LTA")  ? LongTerm::longTermArchive
                                      : formatText.ends_with("-LT") ? LongTerm::longTerm
                                                                    : LongTerm::none;
            auto [pdf, result] =
                LocalSigningService::signPDF(file, signer, timestamp, longTerm, outcome);
            return {{}, std::move(pdf), std::move(result)};
        }
        case Format::xades: {
            // The signature carries the caller's bytes as they are (base64 in its object),
            // in whatever encoding the document declares.
            const std::string signedXml = XAdESSigner::sign(
                std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                signer.certificateDER, signer.isEC, now,
                [&signer](const Bytes& digest) { return signer.signHash(digest); });
            content = toBytes(signedXml);
            break;
        }
    }
    return {std::move(content), nullptr, std::nullopt};
}

// Writes a private file (0600, created here) without syncing it: a work copy that is read
// once and removed.
void writeWorkFile(const fs::path& path, ByteView bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            throw fs::filesystem_error("write", path, std::error_code(e, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw fs::filesystem_error("close", path, std::error_code(errno, std::generic_category()));
}

// The answer with a signed file: its text as json() writes it, with the Base64 of the file
// written into "content" and "signature" as the answer goes out, read from disk a block at a
// time, never held whole. `answer` carries both as empty strings.
LocalSigningService::Response streamedAnswer(const LocalSigningService::Object& answer,
                                             std::shared_ptr<OpenFile> file) {
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Both keys are ours and come once; no value can hold their text unescaped.
    constexpr std::string_view content = "\"content\":\"";
    constexpr std::string_view signature = ",\"signature\":\"";
    const std::size_t first = text.find(content);
    const std::size_t second = text.find(signature, first);
    if (first == std::string::npos || second == std::string::npos)
        throw SigningError("answer layout");
    const std::size_t afterFirst = first + content.size();
    const std::size_t afterSecond = second + signature.size();
    std::vector<PiecedStream::Piece> pieces;
    pieces.emplace_back(text.substr(0, afterFirst));
    pieces.emplace_back(PiecedStream::Base64Of{file});
    pieces.emplace_back(text.substr(afterFirst, afterSecond - afterFirst));
    pieces.emplace_back(PiecedStream::Base64Of{file});
    pieces.emplace_back(text.substr(afterSecond));
    LocalSigningService::Response response{
        200, {{"Content-Type", "application/json; charset=utf-8"}}, {}};
    response.stream = std::make_shared<PiecedStream>(std::move(pieces));
    return response;
}

// The answer to a signature made: the signed data and what it is, the signer's certificate,
// and whether the timestamp asked for is missing.
LocalSigningService::Object signedAnswer(Format format, const Bytes& content,
                                         const TimestampOutcome& outcome,
                                         const std::optional<PdfLtv::Result>& longTermResult,
                                         const SignerIdentity& signer) {
    using Object = LocalSigningService::Object;
    const bool timestampMissing = outcome.requested && !outcome.added;
    const std::string reported = reportedFormat(format, outcome, longTermResult);

    const std::string encoded = XmlSupport::base64(content);
    Object result;
    result["content"] = encoded;
    switch (format) {
        case Format::basic:
            result["mimeType"] = "application/octet-stream";
            break;
        case Format::cades:
            result["mimeType"] = "application/pkcs7-signature";
            break;
        case Format::pades:
            result["mimeType"] = "application/pdf";
            break;
        case Format::xades:
            result["mimeType"] = "application/xml";
            break;
    }
    result["format"] = reported;
    if (format == Format::xades)
        result["algorithm"] = signer.isEC ? "ecdsa-sha256" : "rsa-sha256";
    else
        result["algorithm"] = signer.isEC ? "SHA-256withECDSA" : "SHA-256withRSA";
    result["hashAlgorithm"] = "SHA-256";
    if (longTermResult) {
        result["level"] = "PAdES-" + longTermResult->level;
        result["longTermMissing"] = longTermResult->missing;
    }

    Object answer;
    answer["success"] = true;
    answer["signedData"] = std::move(result);
    answer["signature"] = encoded;
    answer["certificate"] = XmlSupport::base64(ByteView(signer.certificateDER));
    answer["format"] = reported;
    if (timestampMissing) {
        answer["timestampMissing"] = true;
        answer["timestampError"] = outcome.error.value_or(std::string());
    }
    return answer;
}

}  // namespace

LocalSigningService::Response LocalSigningService::signResponse(const Request& request) {
    const MultipartForm form(request);  // not a form, or too large: thrown to the route

    // The PIN field is read once, into a buffer that is wiped, and wiped where it lies in the
    // request's body when the request is done.
    WipedText pin;
    const std::optional<ByteView> pinField = form.view("pin");
    if (pinField) readPin(*pinField, pin);
    struct WipeField {
        const HTTPBody& body;
        std::optional<ByteView> field;
        ~WipeField() {
            if (field) body.wipe(*field);
        }
    } wipeField{form.body(), pinField};
    const std::string formatText = ServiceText::asciiUpper(
        ServiceText::trim(form.text("signatureFormat").value_or("BASIC"), true));
    const bool levelSuffix = formatText.ends_with("-LT") || formatText.ends_with("-LTA");
    const bool timestamp = levelSuffix || ServiceText::asciiLower(
                                              form.text("includeTimestamp").value_or("")) == "true";
    const ByteView file = form.view("file").value_or(ByteView());
    const std::string deviceIndex = form.text("deviceIndex").value_or("0");

    if (parseIndex(deviceIndex) != std::optional<std::int64_t>(0))
        return json(400, error(ServerText::badIndex(deviceIndex, 1), "BAD_INDEX"));
    if (pin.text.empty()) return json(400, error("PIN gerekli.", "PIN_REQUIRED"));
    if (file.empty())
        return json(400, error("\xC4\xB0mzalanacak dosya ('file') bo\xC5\x9F.", "FILE_REQUIRED"));

    std::optional<CardCertificate> certificate;
    try {
        certificate = Pkcs11::certificate();
        Pkcs11::ensureValid(certificate->der(), std::chrono::system_clock::now());
    } catch (...) {
        return json(400, errorObject(std::current_exception()));
    }

    const SignerIdentity signer = webSigner(*certificate, pin.text);
    TimestampOutcome outcome;

    const std::optional<Format> format = formatNamed(formatText);
    if (!format) {
        return json(400, error("\xC4\xB0mza format\xC4\xB1 desteklenmiyor: " + formatText +
                                   ". Desteklenen: BASIC, CAdES-*, PAdES-*, XAdES-*.",
                               "FORMAT_NOT_SUPPORTED"));
    }

    // An XML signature is made only over an XML document: anything else would be signed as
    // something it is not.
    if (*format == Format::xades) {
        try {
            (void)XmlSupport::parse(file);
        } catch (const Error& e) {
            return json(400, error("\xC4\xB0mzalanacak dosya ge\xC3\xA7"
                                   "erli bir XML belgesi de\xC4\x9Fil: " +
                                       e.message(),
                                   "XML_NOT_WELL_FORMED"));
        }
    }

    SignedContent content;
    try {
        WebPinGate::check();  // refused before any costly work when no PIN may reach the card
        content = signContent(*format, formatText, file, signer, timestamp, outcome);
    } catch (const CardError& e) {
        if (!e.isPinError()) throw;
        return json(401, errorObject(std::current_exception()));
    }
    const Object answer = signedAnswer(*format, content.bytes, outcome, content.longTerm, signer);
    if (content.file) return streamedAnswer(answer, std::move(content.file));
    return json(200, answer);
}

std::pair<std::shared_ptr<OpenFile>, std::optional<PdfLtv::Result>> LocalSigningService::signPDF(
    ByteView pdf, const SignerIdentity& signer, bool timestamp, LongTerm longTerm,
    TimestampOutcome& outcome) {
    const WorkFolder work;
    const fs::path input = work / "girdi.pdf";
    const fs::path output = work / "imzali.pdf";
    writeWorkFile(input, pdf);

    const auto now = std::chrono::system_clock::now();
    // The stamp's QR code carries the same six lines as the dispatcher's stamps.
    const X509Cert certificate(signer.certificateDER);
    const std::string stampText = DocumentSigning::qrText(signer.ownerName, certificate, now);
    const auto qr = QRMatrix::matrix(stampText);
    const std::string stamp = PdfStamp::appearanceContent(signer.ownerName, qr, now);

    // Fixed for this route, whatever the user's own settings are.
    SignatureAppearance appearance;
    appearance.visible = true;
    appearance.qrCode = true;
    appearance.page = SignatureAppearance::PageChoice::last;
    appearance.pageNumber = 1;
    appearance.x = 36.0 / 595.0;
    appearance.y = 30.0 / 842.0;
    appearance.handSignature = false;
    appearance.handPage = SignatureAppearance::HandPageChoice::last;
    appearance.handPosition = SignatureAppearance::HandPosition::bottomRight;

    PdfIncremental::Request request{appearance, signer.ownerName, now, toBytes(stamp),
                                    std::nullopt};
    // As the application signs: copied in blocks and hashed as it goes, never held whole. The
    // signing time is the dictionary's /M; the CMS carries none.
    PdfIncremental::signFile(
        input, output, request,
        [&](ByteView digest) {
            return CMSSigner::signDigest(digest, signer.certificateDER, signer.isEC, timestamp,
                                         std::nullopt, &outcome, signer.signHash);
        },
        0600);
    fs::remove(input);

    std::optional<PdfLtv::Result> result;
    if (longTerm != LongTerm::none) {
        try {
            Bytes signedPdf = readBack(output);
            auto [extended, ltv] = PdfLtv::add(signedPdf, longTerm == LongTerm::longTermArchive,
                                               ValidationData::Network::internet());
            writeFileAtomically(output, extended, 0600);
            result = std::move(ltv);
        } catch (...) {
            result = PdfLtv::failedResult(outcome, std::current_exception());
        }
    }
    // Opened before the work folder goes: the answer reads the file after it is unlinked.
    auto signedFile = OpenFile::open(output.string());
    if (!signedFile)
        throw fs::filesystem_error("open", output, std::error_code(errno, std::generic_category()));
    return {std::move(signedFile), std::move(result)};
}

}  // namespace tavremul
