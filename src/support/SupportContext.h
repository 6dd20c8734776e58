#pragma once

// What this computer and this copy of the application tell the support desk: the technical
// summary put into a ticket's body and shown on the support page, the client context sent with a
// ticket, and the user texts of the desk's ticket vocabulary (kinds, categories, statuses).
// Nothing here touches the network or stores anything; every call reads the state of the moment
// (language, locale, time zone, readers, services) and may run on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/model/DeskSupportModels.h"
#include "localservices/LocalServicesStatus.h"
#include "smartcard/CardMonitor.h"
#include "support/SystemInfo.h"

namespace tavremul::SupportContext {

// The kind of ticket a user writes, in the order the support page offers them.
enum class Kind { question, problem, idea };

// question, problem, idea.
const std::vector<Kind>& allKinds();
// "question", "problem", "idea".
std::string rawValue(Kind kind);
// The kind of exactly one of the raw values (case-sensitive); nothing for any other text.
std::optional<Kind> kindFromRawValue(std::string_view text);
// The category the desk files a ticket of this kind under: "other", "technical", "feedback".
std::string serverCategory(Kind kind);
// The text key of the kind's label: "support_kind_question", "support_kind_problem", ...
std::string labelKey(Kind kind);

// The facts of this system that the summary and the client context report. current() reads
// them now; tests make their own.
struct SystemFacts {
    std::string appVersion;                 // AppInfo::version()
    std::string osVersion;                  // the kernel release and the distribution, unshortened
    std::string languageCode;               // the interface language, "tr" or "en"
    std::string locale;                     // the locale identifier with "-" for "_", "tr-TR"
    std::string timeZone;                   // the zone identifier, "Europe/Istanbul"
    SystemInfo::Architecture architecture;  // the machine's

    static SystemFacts current();
};

// The application type reported to the desk.
inline constexpr const char* appType = "desktop-linux";

// The summary, lines joined by "\n" with none at the end:
//   "Tavremul <version> · Linux · <os version> · <architecture>" ("X64", "ARM64" ...)
//   "<Language>: <code> · <locale> · <time zone>"
//   one line per reader, "<Reader>: <name> · <card>" (or the single no-reader line)
//   "<Local services>: <services summary>"
// Callers pass the reader list they show (CardMonitor) and LocalServicesStatus::current().
std::string technicalSummary(const std::vector<ReaderState>& readers,
                             const LocalServicesStatus& services);
std::string technicalSummary(const std::vector<ReaderState>& readers,
                             const LocalServicesStatus& services, const SystemFacts& facts);

// The client context of a ticket: version (also as "build"), "desktop-linux", whole seconds since
// this process started, "Linux " and the OS version cut to 32 characters, the time zone cut to
// 64 characters, the machine's architecture and the locale. Device model and disk sizes stay unset.
SupportClientContext clientContext();
SupportClientContext clientContext(const SystemFacts& facts,
                                   std::chrono::system_clock::time_point now);

// When this process started (from /proc; the time of the first call when that cannot be read).
std::chrono::system_clock::time_point processStart();

// The label of a ticket status: in_progress, resolved and closed have their own; anything else,
// and none, is open.
std::string statusName(const std::optional<std::string>& status);
// The label of a server category: technical, feedback and crash have their own; anything else,
// "other" included, and none, is a question.
std::string categoryName(const std::optional<std::string>& category);
// The MIME type of an attached image by its extension (any case): png, webp, heic, heif; every
// other extension is "image/jpeg".
std::string imageType(std::string_view extension);

}  // namespace tavremul::SupportContext
