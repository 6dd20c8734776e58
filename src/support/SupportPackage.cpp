/*
 * Gathers the state of the machine into a zip archive in memory and then writes it to the desktop
 * folder in one step. create() runs the driver diagnosis once and gives the result to both
 * statusText() and diagnosticsJSON(), so the two entries cannot disagree about it. Card, reader,
 * library and clock data come through the Sources functions, while version, system and
 * architecture are read directly. An unreadable certificate costs only its own lines and an
 * unreadable helper log only its entry; any other exception ends the run in create(), which
 * returns nothing.
 */
#include "support/SupportPackage.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "foundation/AtomicFile.h"
#include "foundation/DateFormat.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "foundation/ZipWriter.h"
#include "smartcard/CertificateProvider.h"
#include "support/SupportContext.h"
#include "support/SystemInfo.h"

namespace tavremul::SupportPackage {

namespace fs = std::filesystem;

namespace {

// A helper log larger than this is left out (the archive is built in memory).
constexpr std::size_t maxHelperLogBytes = std::size_t(256) << 20;

std::string supportPackageText(const char* key) {
    return localizedFormat(key);
}

std::string operatingSystem() {
    const std::string version = SystemInfo::osVersion();
    return version.empty() ? "Linux" : "Linux " + version;
}

// Takes the first that fits: a non-empty "library" text, the reason in "library_error", or the
// missing-driver text with no reason. The types are checked before each get, because reading a
// non-text value as a string throws, and that would cost the whole package.
std::string driverText(const nlohmann::json& diagnosis) {
    if (diagnosis.is_object()) {
        const auto library = diagnosis.find("library");
        if (library != diagnosis.end() && library->is_string() &&
            !library->get<std::string>().empty())
            return library->get<std::string>();
        const auto error = diagnosis.find("library_error");
        if (error != diagnosis.end() && error->is_string())
            return localizedFormat("core_support_driver_missing", error->get<std::string>());
    }
    return localizedFormat("core_support_driver_missing", "");
}

std::string medulaLine(LocalServicesStatus::Holder holder) {
    switch (holder) {
        case LocalServicesStatus::Holder::app:
            return supportPackageText("core_support_service_running");
        case LocalServicesStatus::Holder::legacy:
            return supportPackageText("core_support_service_legacy");
        // Leaves the switch for the last return, which also answers for a value outside the enum.
        case LocalServicesStatus::Holder::none:
            break;
    }
    return supportPackageText("core_support_service_not_listening");
}

// Adds four lines when the certificate can be read and a single line with the reason when it
// cannot.
void addCertificateLines(std::vector<std::string>& lines, const HealthCheck::Sources& sources) {
    HealthCheck::CertificateFacts facts;
    try {
        // Reading the card and parsing the certificate share this try block, so either failure
        // gives the same kind of line. The lines below stay outside it: an error there is not
        // reported as an unreadable certificate.
        facts = HealthCheck::CertificateFacts::read(sources.certificate());
    } catch (...) {
        lines.push_back(localizedFormat("core_support_certificate_unreadable",
                                        HealthCheck::errorText(std::current_exception())));
        return;
    }
    // The date is printed in local time because daysLeft() counts local calendar days; in another
    // zone the two could contradict each other around midnight.
    lines.push_back(
        localizedFormat("core_support_certificate", facts.owner,
                        DateFormat::format(facts.notAfter, "dd.MM.yyyy", DateFormat::Zone::local),
                        HealthCheck::daysLeft(facts.notAfter, sources.now())));
    lines.push_back(localizedFormat("core_support_issuer", facts.issuer));
    lines.push_back(localizedFormat("core_support_issuer_encoding", encodingText(facts.issuer)));
    const auto provider = CertificateProvider::detect(facts.issuer);
    lines.push_back(localizedFormat(
        "core_support_brand",
        provider ? provider->name : supportPackageText("core_support_brand_not_listed")));
}

// Copies the bytes as they are, with no terminator added. The parameter hides the function of the
// same name inside this body.
Bytes asBytes(std::string_view supportPackageText) {
    return Bytes(supportPackageText.begin(), supportPackageText.end());
}

}  // namespace

std::string archiveName(TimePoint now) {
    return "tavremul-support-" + DateFormat::format(now, "yyyyMMdd-HHmm", DateFormat::Zone::local) +
           ".zip";
}

fs::path helperLogPath() {
    fs::path state = SystemInfo::homeFolder() / ".local" / "state";
    // Only an absolute path replaces the default. An empty variable fails the same test, since its
    // first character is the terminator.
    if (const char* value = std::getenv("XDG_STATE_HOME"); value && value[0] == '/') state = value;
    return state / "Tavremul" / "helper.log";
}

std::string encodingText(std::string_view issuer) {
    std::size_t controls = 0;
    bool wide = false;
    for (char32_t scalar : utf8::decode(issuer)) {
        // Example: "ş" is the UTF-8 bytes C5 9F. Read as Latin-1 they become U+00C5 and U+009F,
        // and the second one is counted here.
        if (scalar >= 0x80 && scalar <= 0x9F) ++controls;
        if (scalar > 0xFF) wide = true;
    }
    // Damage is reported first, so a name that has both control characters and wide letters still
    // counts as damaged.
    if (controls > 0) return localizedFormat("core_support_encoding_mojibake", controls);
    return supportPackageText(wide ? "core_support_encoding_unicode"
                                   : "core_support_encoding_ascii");
}

std::string statusText(const LocalServicesStatus& services, const nlohmann::json& diagnosis,
                       const HealthCheck::Sources& sources) {
    std::vector<std::string> lines;
    lines.push_back(localizedFormat("core_support_title", "Linux"));
    lines.push_back(localizedFormat(
        "core_support_date",
        DateFormat::format(sources.now(), "dd.MM.yyyy HH:mm:ss", DateFormat::Zone::local)));
    lines.push_back(localizedFormat("core_support_product_version", AppInfo::version()));
    const SystemInfo::Architecture machine = SystemInfo::architecture();
    lines.push_back(localizedFormat("core_support_architecture", machine.name,
                                    localizedFormat("core_support_bits", machine.bits)));
    lines.push_back(localizedFormat("core_support_os", operatingSystem()));
    lines.push_back(localizedFormat("core_support_machine", SystemInfo::machineName(),
                                    SystemInfo::loginName()));
    // An empty entry becomes a blank line between two blocks of the report.
    lines.emplace_back();
    lines.push_back(localizedFormat("core_support_driver", driverText(diagnosis)));
    lines.push_back(medulaLine(services.medula));
    lines.push_back(localizedFormat("core_support_services_all", services.summary()));
    // This may read the card, so the call can block.
    addCertificateLines(lines, sources);
    lines.emplace_back();
    lines.push_back(supportPackageText("core_support_no_patient_data"));
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

std::string diagnosticsJSON(const nlohmann::json& diagnosis, const HealthCheck::Sources& sources) {
    // nlohmann::json keeps object members sorted by key, also those taken from ordered objects.
    nlohmann::json out = nlohmann::json::object();
    out["tavremul"] = AppInfo::version();
    out["os"] = operatingSystem();
    out["arch"] = SystemInfo::architecture().name;
    out["pkcs11"] = diagnosis;
    // Readers and libraries are asked for at this moment, unlike the diagnosis, which was made
    // earlier by the caller.
    out["readers"] = nlohmann::json(CardMonitor::rows(sources.readers(), sources.libraries()));
    // Driver and reader texts may hold bytes that are not valid UTF-8. The replace handler writes
    // U+FFFD for them; the default handler would throw, and no package would be made. The false
    // argument leaves letters beyond ASCII readable instead of escaping them.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<fs::path> create(const LocalServicesStatus& services) {
    return create(services, HealthCheck::Sources::live());
}

std::optional<fs::path> create(const LocalServicesStatus& services,
                               const HealthCheck::Sources& sources) {
    try {
        // This one time names the archive and stamps its entries. statusText() asks the clock
        // again, so the date in its text can be slightly later.
        const TimePoint now = sources.now();
        const fs::path archive = SystemInfo::desktopFolder() / archiveName(now);
        const nlohmann::json diagnosis = sources.diagnose();
        ZipWriter zip;
        zip.add("status.txt", asBytes(statusText(services, diagnosis, sources)), true, now);
        // The helper's log is optional: one that cannot be read is left out.
        if (auto log = readFileBytes(helperLogPath(), maxHelperLogBytes))
            zip.add("helper.log", *log, true, now);
        zip.add("diagnostics.json", asBytes(diagnosticsJSON(diagnosis, sources)), true, now);
        // Comes after all entries are complete, so a failure while collecting them leaves no file
        // on the desktop.
        writeFileAtomically(archive, zip.data(), 0600);
        return archive;
    } catch (...) {
        // The current exception is available only inside this handler, so its text is taken here
        // before the function returns.
        std::cerr << "support package: " << HealthCheck::errorText(std::current_exception())
                  << "\n";
        return std::nullopt;
    }
}

}  // namespace tavremul::SupportPackage
