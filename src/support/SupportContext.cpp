/*
 * Turns the state of this machine into what a support ticket needs: a readable summary and a
 * structured client context, both formatted from one SystemFacts value. The overloads without
 * facts read the live system and hand it to the overloads that take facts, where the formatting is
 * done. The remaining functions are small fixed tables between ticket kinds, server categories,
 * statuses, image extensions and their texts. The process start time is worked out once and kept,
 * so that all uptimes count from the same moment.
 */
#include "support/SupportContext.h"

#include <algorithm>

#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "smartcard/CardTypes.h"
#include "support/SystemInfo.h"
#include "support/TextClip.h"

namespace tavremul::SupportContext {

namespace {

// The limit covers the "Linux " prefix too, which leaves 26 characters for the version itself.
constexpr std::size_t maxOsVersionCharacters = 32;
constexpr std::size_t maxTimeZoneCharacters = 64;

// Every underscore is replaced, not just the first: "en_US_POSIX" becomes "en-US-POSIX".
std::string hyphenated(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The card text of one reader line: no card, the recognised type, or the unknown card's ATR.
std::string cardText(const ReaderState& reader) {
    if (!reader.cardPresent) return localizedFormat("support_tech_no_card");
    if (auto type = CardTypes::find(reader.atr)) return type->name + " (" + type->issuer + ")";
    return localizedFormat("support_tech_unknown_card") + " ATR " + reader.atr;
}

}  // namespace

// kindFromRawValue() searches this list, so a kind left out of it could be written but not read
// back. The list is built on the first call and lives until the program ends, so the reference
// stays valid.
const std::vector<Kind>& allKinds() {
    static const std::vector<Kind> kinds = {Kind::question, Kind::problem, Kind::idea};
    return kinds;
}

std::string rawValue(Kind kind) {
    switch (kind) {
        case Kind::question:
            return "question";
        case Kind::problem:
            return "problem";
        case Kind::idea:
            return "idea";
    }
    // Reached only by a value outside the enum; it then counts as a question, as in
    // serverCategory().
    return "question";
}

std::optional<Kind> kindFromRawValue(std::string_view text) {
    // Searching through rawValue() keeps both directions in step without a second table.
    for (Kind kind : allKinds())
        if (rawValue(kind) == text) return kind;
    return std::nullopt;
}

// categoryName() maps these words back to labels: a problem is sent as "technical" and shown again
// under "support_kind_problem".
std::string serverCategory(Kind kind) {
    switch (kind) {
        case Kind::question:
            return "other";
        case Kind::problem:
            return "technical";
        case Kind::idea:
            return "feedback";
    }
    return "other";
}

// The key is built from the raw value, so renaming a raw value also needs new entries in the text
// tables.
std::string labelKey(Kind kind) {
    return "support_kind_" + rawValue(kind);
}

SystemFacts SystemFacts::current() {
    SystemFacts facts;
    facts.appVersion = AppInfo::version();
    facts.osVersion = SystemInfo::osVersion();
    facts.languageCode = AppLanguage::resolved().code;
    facts.locale = hyphenated(SystemInfo::localeIdentifier());
    facts.timeZone = SystemInfo::timeZoneIdentifier();
    facts.architecture = SystemInfo::architecture();
    return facts;
}

std::string technicalSummary(const std::vector<ReaderState>& readers,
                             const LocalServicesStatus& services) {
    return technicalSummary(readers, services, SystemFacts::current());
}

std::string technicalSummary(const std::vector<ReaderState>& readers,
                             const LocalServicesStatus& services, const SystemFacts& facts) {
    std::vector<std::string> lines;
    lines.push_back("Tavremul " + facts.appVersion + " · Linux · " + facts.osVersion + " · " +
                    facts.architecture.name);
    lines.push_back(localizedFormat("support_tech_language") + ": " + facts.languageCode + " · " +
                    facts.locale + " · " + facts.timeZone);
    // With no readers the loop below adds nothing, and this line takes its place.
    if (readers.empty()) lines.push_back(localizedFormat("support_tech_no_reader"));
    for (const ReaderState& reader : readers)
        lines.push_back(localizedFormat("support_tech_reader") + ": " + reader.reader + " · " +
                        cardText(reader));
    lines.push_back(localizedFormat("support_tech_services") + ": " + services.summary());
    std::string out;
    for (const std::string& line : lines) {
        // The separator goes in front of every line but the first. Testing for an empty result is
        // enough because the first line always begins with the product name.
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::chrono::system_clock::time_point processStart() {
    // Kept from the first call on. Without this the fallback would give a new "now" each time, and
    // the uptime would never grow.
    static const std::chrono::system_clock::time_point start =
        SystemInfo::processStartTime().value_or(std::chrono::system_clock::now());
    return start;
}

SupportClientContext clientContext() {
    return clientContext(SystemFacts::current(), std::chrono::system_clock::now());
}

SupportClientContext clientContext(const SystemFacts& facts,
                                   std::chrono::system_clock::time_point now) {
    const auto uptime = std::chrono::floor<std::chrono::seconds>(now - processStart()).count();
    SupportClientContext context;
    context.appVersion = facts.appVersion;
    context.build = facts.appVersion;
    context.appType = appType;
    // The start can lie after `now`: the fallback start is taken after the caller read the clock,
    // and the clock may be set back. Rounding down then turns -0.2 seconds into -1, which is
    // raised to 0.
    context.uptimeSeconds = std::max<std::int64_t>(0, uptime);
    context.osVersion = TextClip::characters(
        facts.osVersion.empty() ? "Linux" : "Linux " + facts.osVersion, maxOsVersionCharacters);
    context.timezone = TextClip::characters(facts.timeZone, maxTimeZoneCharacters);
    context.architecture = facts.architecture.name;
    context.locale = facts.locale;
    return context;
}

std::string statusName(const std::optional<std::string>& status) {
    // An optional without a value compares unequal to any text, so a missing status needs no test
    // of its own and reaches the last line.
    if (status == "in_progress") return localizedFormat("support_status_in_progress");
    if (status == "resolved") return localizedFormat("support_status_resolved");
    if (status == "closed") return localizedFormat("support_status_closed");
    return localizedFormat("support_status_open");
}

std::string categoryName(const std::optional<std::string>& category) {
    if (category == "technical") return localizedFormat("support_kind_problem");
    if (category == "feedback") return localizedFormat("support_kind_idea");
    // No ticket kind maps to this category; it can only come from elsewhere.
    if (category == "crash") return localizedFormat("support_kind_crash");
    return localizedFormat("support_kind_question");
}

std::string imageType(std::string_view extension) {
    // The extension is expected without its dot: "PNG" matches, while ".png" would fall through to
    // JPEG.
    const std::string lower = utf8::asciiLower(extension);
    if (lower == "png") return "image/png";
    if (lower == "webp") return "image/webp";
    if (lower == "heic") return "image/heic";
    if (lower == "heif") return "image/heif";
    return "image/jpeg";
}

}  // namespace tavremul::SupportContext
