/*
 * Gathers diagnostic facts from the PDF verifier, the validation-data collector and the card
 * layer, writes them to the stream the caller passes in and turns the outcome into an exit code.
 * The verification report is flat key=value text, while the other two build a JSON value and print
 * it through prettyJSON(). They treat failure differently: the validation check sends the text
 * from describe() to its error stream, and the diagnosis leaves out what it could not learn and
 * still succeeds. No state is kept between calls.
 */
#include "app/shell/Diagnostics.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "signature/SigningError.h"
#include "signature/ValidationData.h"
#include "smartcard/CardError.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"
#include "verify/SignatureVerifier.h"

namespace tavremul::app {

namespace {

// JSON documents of the diagnostics: sorted keys, two-space indentation, never failing on
// text that is not UTF-8.
std::string prettyJSON(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string describe(const std::exception& e) {
    // The DER error is an Error too, but has no text for people: it goes first.
    if (dynamic_cast<const DER::DERError*>(&e)) return localizedFormat("core_verify_failed");
    if (auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return e.what();
}

int runPdfVerification(const std::string& path, std::ostream& out) {
    // Nothing is caught here, so an exception from verifyPDF() reaches the caller.
    SignatureVerifier::Result r = SignatureVerifier::verifyPDF(path);
    // An empty error prints as "-", so that error= is always followed by a value.
    out << "valid=" << (r.valid ? "true" : "false") << " signatures=" << r.signatureCount
        << " signer=" << r.signerName << " issuer=" << r.issuer
        << " documentTimestamp=" << (r.documentTimestamp ? "true" : "false")
        << " longTerm=" << (r.longTermData ? "true" : "false")
        << " error=" << (r.error.empty() ? std::string("-") : r.error) << "\n";
    if (!r.notice.empty()) out << "notice=" << r.notice << "\n";
    // With more than one, every signature and document timestamp, oldest first, each with its
    // own state (a lone signature is the summary's).
    for (std::size_t i = 0; r.signatures.size() > 1 && i < r.signatures.size(); ++i) {
        // With one signature the loop condition is false from the start and no line is printed;
        // with three, i runs from 0 to 2 and the lines are numbered 1 to 3.
        const SignatureVerifier::Result::Signature& s = r.signatures[i];
        out << "  " << (i + 1) << ". " << (s.documentTimestamp ? "timestamp" : "signature")
            << " signer=" << (s.signerName.empty() ? std::string("-") : s.signerName)
            << " intact=" << (s.intact ? "true" : "false")
            << " certifying=" << (s.certifying ? "true" : "false")
            << " error=" << (s.error.empty() ? std::string("-") : s.error)
            << " changedAfter=" << (s.changedAfter.empty() ? std::string("-") : s.changedAfter)
            << "\n";
    }
    out.flush();
    // Only r.valid decides the exit code; a notice or the error of a single entry does not change
    // it by itself.
    return r.valid ? 0 : 2;
}

int runValidationDataCheck(std::ostream& out, std::ostream& err) {
    try {
        ValidationData collector(ValidationData::Network::internet(), {});
        CardCertificate card = Pkcs11::certificate();
        X509Cert certificate(card.der());
        collector.collect(certificate, localizedFormat("core_ltv_role_signer"));

        nlohmann::json names = nlohmann::json::array();
        for (const Bytes& der : collector.certificates()) {
            try {
                X509Cert parsed(der);
                std::string name;
                // A subject that cannot be parsed leaves the name empty and the certificate still
                // gets its entry. Only a certificate that fails to parse as a whole is dropped, so
                // this array can be shorter than collector.certificates().
                try {
                    name = X500::commonName(parsed.subjectRaw);
                } catch (const DER::DERError&) {
                }
                names.push_back(name);
            } catch (const DER::DERError&) {
                // Certificates that do not parse are left out.
            }
        }
        // OCSP responses and CRLs are reported as counts, the missing items as they are.
        nlohmann::json report = {
            {"certificates", names},
            {"ocsp", collector.ocspResponses().size()},
            {"crl", collector.crls().size()},
            {"missing", collector.missing()},
        };
        out << prettyJSON(report) << "\n";
        out.flush();
        return collector.missing().empty() ? 0 : 2;
    } catch (const std::exception& e) {
        // Goes to err, so that a reader of out gets JSON or nothing.
        err << describe(e) << "\n";
        return 1;
    }
}

int runDiagnosis(std::ostream& out) {
    // Declared outside the try so that a line can be written below even when building the report
    // fails.
    std::string text;
    try {
        nlohmann::json report = Pkcs11::diagnose();
        // Assigning by key throws on an array or a string, so anything but an object is replaced
        // before "readers" is added.
        if (!report.is_object()) report = nlohmann::json::object();
        nlohmann::ordered_json rows =
            CardMonitor::rows(CardMonitor::snapshot(), Pkcs11::candidates());
        // The rows are ordered_json, a different type from report, and are converted by way of
        // compact text. The replace handler matters here too: it keeps the text valid UTF-8, which
        // parse() insists on.
        report["readers"] = nlohmann::json::parse(
            rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

        nlohmann::json cards = nlohmann::json::array();
        for (const Pkcs11::CardInfo& card : Pkcs11::cards()) {
            cards.push_back({{"serial", card.serial},
                             {"label", card.label},
                             {"reader", card.reader},
                             {"in_use", card.inUse},
                             {"certificate_owner", card.certificateOwner},
                             {"certificate_issuer", card.certificateIssuer}});
        }
        report["cards"] = cards;

        try {
            // The inner try gives up only the "certificate" entry, and only for a CardError. Any
            // other standard exception goes to the outer catch and empties the whole report.
            CardCertificate certificate = Pkcs11::certificate();
            report["certificate"] = {{"subject", certificate.subjectSummary()},
                                     {"issuer", certificate.issuerName()},
                                     {"non_repudiation", certificate.hasNonRepudiation()},
                                     {"ec", certificate.isEC()},
                                     {"key_bits", certificate.keySizeBits()}};
        } catch (const CardError&) {
            // No card, no driver or no certificate: the report has no "certificate".
        }
        text = prettyJSON(report);
    } catch (const std::exception&) {
        text.clear();  // what could not be put together is left out; the line feed stays
    }
    out << text << "\n";
    out.flush();
    return 0;
}

}  // namespace tavremul::app
