/*
 * Turns the state of the card reader, driver, certificate, PIN and local services into a list of
 * rows, each with a pass flag, a title and a localized text. run() asks the callables in Sources
 * one after another and appends the rows in a fixed order; Sources::live() binds them to the real
 * services, and a caller can pass others instead. The helpers only append to the list or return a
 * row, and no state is kept between runs. A certificate that cannot be read becomes a failing row
 * instead of ending the report.
 */
#include "support/HealthCheck.h"

#include <ctime>

#include "foundation/CertificateValidity.h"
#include "foundation/DateFormat.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "localservices/LocalSigningService.h"
#include "secrets/PinSession.h"
#include "smartcard/CardCertificate.h"
#include "smartcard/CardTypes.h"
#include "smartcard/CertificateProvider.h"
#include "smartcard/CertificateReminder.h"
#include "smartcard/Pkcs11.h"
#include "support/SupportContext.h"
#include "support/TextClip.h"

namespace tavremul::HealthCheck {

namespace {

// Counted in characters and without the ellipsis that clipped() adds.
constexpr std::size_t clipLength = 130;
constexpr std::size_t shownRefusals = 3;

std::string text(const char* key) {
    return localizedFormat(key);
}

void addReaderRows(std::vector<Row>& rows, const std::vector<ReaderState>& readers) {
    const std::string title = text("win_health_reader");
    // Without readers this is the only row, since the loop below has nothing to visit.
    if (readers.empty()) rows.push_back({false, title, text("win_health_reader_none")});
    for (const ReaderState& reader : readers) {
        // The order of the tests matters: a missing card is reported before a mute one, and the
        // ATR is looked up only for a card that is present and answers.
        if (!reader.cardPresent) {
            rows.push_back(
                {false, title, localizedFormat("win_health_reader_no_card", reader.reader)});
        } else if (reader.mute) {
            rows.push_back(
                {false, title, reader.reader + " \xE2\x80\x94 " + text("core_reason_card_mute")});
        } else {
            // An unknown ATR still gives a passing row: a general text stands in for the type's
            // name, and the ATR itself is shown.
            const auto type = CardTypes::find(reader.atr);
            const std::string typeText = type ? type->name + " (" + type->issuer + ")"
                                              : text("win_health_reader_card_inserted");
            const auto driver = CardTypes::driverForThisSystem(type);
            rows.push_back({true, title,
                            driver
                                ? localizedFormat("win_health_reader_card_driver", reader.reader,
                                                  typeText, reader.atr, driver->name, driver->url)
                                : localizedFormat("win_health_reader_card", reader.reader, typeText,
                                                  reader.atr)});
        }
    }
}

Row driverRow(const nlohmann::json& diagnosis) {
    const std::string title = text("win_health_driver");
    // Gives nullptr both for a missing key and for a diagnosis that is not an object. The pointer
    // leads into `diagnosis` and is valid only as long as that is.
    const auto member = [&diagnosis](const char* key) -> const nlohmann::json* {
        if (!diagnosis.is_object()) return nullptr;
        const auto it = diagnosis.find(key);
        return it == diagnosis.end() ? nullptr : &*it;
    };
    // A non-empty library path decides the row, even when the diagnosis carries an error as well.
    if (const auto* library = member("library");
        library && library->is_string() && !library->get<std::string>().empty())
        return {true, title, library->get<std::string>()};
    const auto* error = member("library_error");
    const std::string errorText = error && error->is_string() ? error->get<std::string>() : "";
    const auto* code = member("library_error_code");
    // An error code other than "NO_DRIVER" shows the error text in full. That code, or none at
    // all, gives the "not found" text with the error clipped inside it.
    if (code && code->is_string() && code->get<std::string>() != "NO_DRIVER")
        return {false, title, errorText};
    return {false, title, localizedFormat("win_health_driver_not_found", clipped(errorText))};
}

void addCardRows(std::vector<Row>& rows, const Sources& sources) {
    std::optional<CertificateFacts> facts;
    try {
        // Reading the card and parsing its certificate share this try, so a failure of either
        // gives the one "not seen" row and the certificate and provider rows are left out.
        facts = CertificateFacts::read(sources.certificate());
    } catch (...) {
        rows.push_back({false, text("win_health_card"),
                        localizedFormat("win_health_card_not_seen",
                                        clipped(errorText(std::current_exception())))});
        return;
    }
    rows.push_back({true, text("win_health_card"), text("win_health_card_seen")});
    const int days = daysLeft(facts->notAfter, sources.now());
    // Less than one day left counts as expired: 0 fails, 1 still passes.
    if (days < 1)
        rows.push_back({false, text("win_health_certificate"),
                        localizedFormat("win_health_certificate_expired", facts->owner)});
    else
        rows.push_back({true, text("win_health_certificate"),
                        localizedFormat("win_health_certificate_days_left", facts->owner, days)});
    // An issuer that is not recognised does not fail the check; the row only says that it is
    // unlisted.
    const auto provider = CertificateProvider::detect(facts->issuer);
    rows.push_back({true, text("win_health_provider"),
                    provider ? provider->name : text("win_health_provider_unlisted")});
}

void addEndpointRows(std::vector<Row>& rows, const LocalServicesStatus& services,
                     const Sources& sources) {
    const std::string medula = text("win_health_erecete_endpoint");
    // Both `app` and `legacy` pass, with different texts; only `none` fails.
    switch (services.medula) {
        case LocalServicesStatus::Holder::app:
            rows.push_back({true, medula, text("win_health_erecete_running")});
            break;
        case LocalServicesStatus::Holder::legacy:
            rows.push_back({true, medula, text("win_health_erecete_legacy")});
            break;
        case LocalServicesStatus::Holder::none:
            rows.push_back({false, medula, text("win_health_erecete_not_listening")});
            break;
    }
    const std::string tls = text("win_health_tls_endpoint");
    if (services.tls)
        rows.push_back({true, tls, text("win_health_tls_running")});
    else if (auto failure = sources.tlsFailure())
        rows.push_back({false, tls, localizedFormat("main_tls_service_failed", *failure)});
    else
        rows.push_back({false, tls, text("win_health_erecete_not_listening")});
}

void addRefusedRow(std::vector<Row>& rows, const Sources& sources) {
    const auto refused = sources.rejected();
    // Unlike the other checks, this one adds no row when there is nothing to report.
    if (refused.empty()) return;
    std::string joined;
    // Shows the first three in the order the source gives them: of five refusals, the last two are
    // not mentioned. Times are in the local zone.
    for (std::size_t i = 0; i < refused.size() && i < shownRefusals; ++i) {
        if (i > 0) joined += ", ";
        joined +=
            refused[i].first + " (" +
            DateFormat::format(refused[i].second, "dd.MM.yyyy HH:mm", DateFormat::Zone::local) +
            ")";
    }
    rows.push_back({false, text("win_health_rejected_sites"),
                    localizedFormat("win_health_rejected_sites_detail", joined)});
}

}  // namespace

Sources Sources::live() {
    Sources sources;
    // The lambdas run when run() reaches their row, not here, so each reads the state of that
    // moment.
    sources.readers = [] { return CardMonitor::snapshot(); };
    sources.diagnose = [] { return Pkcs11::diagnose(); };
    sources.certificate = [] { return Pkcs11::certificate().der(); };
    sources.libraries = [] { return Pkcs11::candidates(); };
    sources.pinHeld = [] { return PinSession::holdsPin(); };
    sources.rejected = [] { return LocalSigningService::rejected(); };
    sources.tlsFailure = [] { return LocalSigningService::tlsFailureText(); };
    sources.now = [] { return std::chrono::system_clock::now(); };
    return sources;
}

CertificateFacts CertificateFacts::read(ByteView der) {
    const X509Cert certificate(der);
    CertificateFacts facts;
    // Stands outside the try blocks below: without an expiry date there is nothing to judge, so an
    // exception goes on to the caller. A name that cannot be read only leaves its field empty.
    facts.notAfter = SignatureVerifier::validity(certificate).second;
    try {
        facts.owner = X500::commonName(certificate.subjectRaw);
    } catch (...) {
        facts.owner.clear();
    }
    try {
        facts.issuer = X500::dotNetString(certificate.issuerRaw);
    } catch (...) {
        facts.issuer.clear();
    }
    return facts;
}

std::vector<Row> run(const LocalServicesStatus& services) {
    return run(services, Sources::live());
}

std::vector<Row> run(const LocalServicesStatus& services, const Sources& sources) {
    std::vector<Row> rows;
    rows.push_back({true, text("win_health_architecture"),
                    localizedFormat("win_health_architecture_value", sources.architecture().name,
                                    std::to_string(sources.architecture().bits))});
    addReaderRows(rows, sources.readers());
    rows.push_back(driverRow(sources.diagnose()));
    addCardRows(rows, sources);
    // Read once, so that the flag and the text of the row cannot disagree.
    const bool pinHeld = sources.pinHeld();
    rows.push_back({pinHeld, text("win_health_pin"),
                    text(pinHeld ? "win_health_pin_entered" : "win_health_pin_missing")});
    addEndpointRows(rows, services, sources);
    addRefusedRow(rows, sources);
    return rows;
}

int daysLeft(TimePoint expiry, TimePoint now) {
    // The same day count as the expiry reminder, so the two never disagree.
    return CertificateReminder::daysLeft(expiry, now);
}

int daysLeft(TimePoint expiry) {
    // Uses the system clock; the rows of run() take their time from Sources::now instead.
    return daysLeft(expiry, std::chrono::system_clock::now());
}

std::string clipped(std::string_view text) {
    std::string out = TextClip::characters(text, clipLength);
    // Cutting once more with room for one extra character shows whether anything was lost: 130
    // characters come out the same both times and get no ellipsis, while 131 differ and do.
    if (TextClip::characters(text, clipLength + 1) != out) out += "\xE2\x80\xA6";
    return out;
}

std::string errorText(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to get at the type behind the pointer. A null pointer must not be
        // rethrown and gives an empty text, as does an exception of a foreign type.
        if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
        // This handler comes first, so an Error answers with its own message() and not with
        // what().
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

}  // namespace tavremul::HealthCheck
