// The support context: the technical summary line by line, the client context's fields and
// limits, the ticket vocabulary, and the system facts read from the environment (locale, time
// zone, Desktop folder, process start).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "smartcard/CardTypes.h"
#include "support/SupportContext.h"
#include "support/SystemInfo.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Text with n line breaks gives n + 1 entries, so a trailing break shows up as an empty last entry
// and empty text gives one empty entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // On the last line end is npos and the length is far too large, but substr stops at the
        // end of the text. For "a\nb" the passes give "a" from 0 and "b" from 2.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Fixed facts, so that the expected lines do not depend on the machine. Tests that need other
// values change their own copy.
SupportContext::SystemFacts facts() {
    SupportContext::SystemFacts f;
    f.appVersion = "1.4.2";
    f.osVersion = "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))";
    f.languageCode = "tr";
    f.locale = "tr-TR";
    f.timeZone = "Europe/Istanbul";
    f.architecture = {"ARM64", 64};
    return f;
}

// A mixed state: one holder is the app, the other an older service, and the flag is off.
LocalServicesStatus services() {
    return {LocalServicesStatus::Holder::app, LocalServicesStatus::Holder::legacy, false};
}

}  // namespace

TEST(SupportContextSummary, LinesForEveryReaderState) {
    const CardTypes::CardType& known = CardTypes::all().front();
    const std::string readerKey = localizedFormat("support_tech_reader");
    struct Case {
        const char* name;
        std::vector<ReaderState> readers;
        std::vector<std::string> readerLines;
    };
    // Each reader gives a line of its own in the order of the snapshot, and an empty snapshot
    // still gives one line. A known card is named by name and issuer; an unknown one shows its
    // ATR, the only thing that identifies it.
    const std::vector<Case> cases = {
        {"no reader", {}, {localizedFormat("support_tech_no_reader")}},
        {"empty reader, then a known card",
         {{"Reader A", false, "", false}, {"Reader B", true, known.atr, false}},
         {readerKey + ": Reader A · " + localizedFormat("support_tech_no_card"),
          readerKey + ": Reader B · " + known.name + " (" + known.issuer + ")"}},
        {"unknown card",
         {{"Reader C", true, "3B0102", false}},
         {readerKey + ": Reader C · " + localizedFormat("support_tech_unknown_card") +
          " ATR 3B0102"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string summary =
            SupportContext::technicalSummary(c.readers, services(), facts());
        // The summary ends without a line break; with one, lines() would return an extra empty
        // entry.
        EXPECT_NE(summary.back(), '\n');
        std::vector<std::string> expected = {
            "Tavremul 1.4.2 · Linux · 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm)) · ARM64",
            localizedFormat("support_tech_language") + ": tr · tr-TR · Europe/Istanbul"};
        expected.insert(expected.end(), c.readerLines.begin(), c.readerLines.end());
        // The services text is taken from summary() itself, so this test fixes its label and its
        // place at the end, not its wording.
        expected.push_back(localizedFormat("support_tech_services") + ": " + services().summary());
        EXPECT_EQ(lines(summary), expected);
    }
}

TEST(SupportContextClient, FieldsLimitsAndLeftOutKeys) {
    auto f = facts();
    // The word Linux and a blank take 6 of the 32 characters, the kernel release 14 and " (Debian
    // GNU" the other 12, so the cut falls just before the slash.
    f.osVersion = "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))";
    f.timeZone = std::string(70, 'Z');
    const auto start = SupportContext::processStart();
    // The moment is given relative to the process start, which makes the uptime exact: 90.7
    // seconds are cut to 90, where rounding would give 91.
    const auto context =
        SupportContext::clientContext(f, start + std::chrono::milliseconds(90'700));
    EXPECT_EQ(context.appVersion, "1.4.2");
    EXPECT_EQ(context.build, "1.4.2");
    EXPECT_EQ(context.appType, "desktop-linux");
    EXPECT_EQ(context.uptimeSeconds, 90);
    // Cut to 32 characters here; the summary keeps it whole.
    EXPECT_EQ(context.osVersion, "Linux 6.1.0-18-amd64 (Debian GNU");
    // 70 characters go in and 64 stay.
    EXPECT_EQ(context.timezone, std::string(64, 'Z'));
    EXPECT_EQ(context.architecture, "ARM64");
    EXPECT_EQ(context.locale, "tr-TR");
    EXPECT_NE(SupportContext::technicalSummary({}, services(), f).find(f.osVersion),
              std::string::npos);

    // The keys must be missing altogether. The search runs over the dumped text, so a key with a
    // null value would fail as well.
    const std::string json = context.toJSON().dump();
    for (const char* absent : {"device_model", "disk_free_bytes", "disk_total_bytes"})
        EXPECT_EQ(json.find(absent), std::string::npos) << absent;

    // A clock behind the process start gives 0, never a negative uptime.
    EXPECT_EQ(SupportContext::clientContext(f, start - std::chrono::hours(1)).uptimeSeconds, 0);
}

TEST(SupportContextClient, ProcessStartIsThisProcessesAndFixed) {
    const auto start = SupportContext::processStart();
    const auto now = Clock::now();
    EXPECT_LE(start, now + std::chrono::seconds(2));  // the boot time has whole seconds
    // Guards against a start read in the wrong unit or from the wrong epoch; it takes for granted
    // that the test process is less than an hour old.
    EXPECT_GT(start, now - std::chrono::hours(1));
    EXPECT_EQ(SupportContext::processStart(), start);
    // A fresh reading is compared with the kept value. They may differ by less than a second,
    // while two calls of processStart must be equal.
    const auto read = SystemInfo::processStartTime();
    ASSERT_TRUE(read.has_value());
    EXPECT_LT(std::chrono::abs(*read - start), std::chrono::seconds(1));
}

TEST(SupportContextVocabulary, KindsStatusesCategoriesAndImageTypes) {
    using SupportContext::Kind;
    EXPECT_EQ(SupportContext::allKinds(),
              (std::vector<Kind>{Kind::question, Kind::problem, Kind::idea}));
    // Each kind has two names, its own raw value and the category sent to the server, and they
    // differ for question and idea. The label key is built from the raw value, so a new kind needs
    // a text under that key.
    const std::vector<std::tuple<Kind, std::string, std::string>> kinds = {
        {Kind::question, "question", "other"},
        {Kind::problem, "problem", "technical"},
        {Kind::idea, "idea", "feedback"}};
    for (const auto& [kind, raw, category] : kinds) {
        EXPECT_EQ(SupportContext::rawValue(kind), raw);
        EXPECT_EQ(SupportContext::kindFromRawValue(raw), kind);
        EXPECT_EQ(SupportContext::serverCategory(kind), category);
        EXPECT_EQ(SupportContext::labelKey(kind), "support_kind_" + raw);
    }
    // The match is exact: a capital or a trailing blank is refused. "crash" is no kind either,
    // though it is a category with a label below.
    for (const char* other : {"Question", "crash", "", "idea "})
        EXPECT_FALSE(SupportContext::kindFromRawValue(other).has_value()) << other;

    // Whatever is not one of the three known values, a missing status or "Closed" with a capital
    // included, is shown as open.
    const std::vector<std::pair<std::optional<std::string>, std::string>> statuses = {
        {"in_progress", "support_status_in_progress"},
        {"resolved", "support_status_resolved"},
        {"closed", "support_status_closed"},
        {"Closed", "support_status_open"},
        {"open", "support_status_open"},
        {std::nullopt, "support_status_open"}};
    for (const auto& [status, key] : statuses)
        EXPECT_EQ(SupportContext::statusName(status), localizedFormat(key)) << key;

    // Not a plain reversal of serverCategory: crash has a label but no kind, and unknown or
    // missing categories fall back to question.
    const std::vector<std::pair<std::optional<std::string>, std::string>> categories = {
        {"technical", "support_kind_problem"}, {"feedback", "support_kind_idea"},
        {"crash", "support_kind_crash"},       {"other", "support_kind_question"},
        {"Crash", "support_kind_question"},    {std::nullopt, "support_kind_question"}};
    for (const auto& [category, key] : categories)
        EXPECT_EQ(SupportContext::categoryName(category), localizedFormat(key)) << key;

    // Unlike the values above, extensions match in any case. An extension that is not in the list,
    // gif or none at all, is given as JPEG.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"png", "image/png"},   {"PNG", "image/png"},   {"webp", "image/webp"},
        {"HEIC", "image/heic"}, {"heif", "image/heif"}, {"gif", "image/jpeg"},
        {"jpg", "image/jpeg"},  {"", "image/jpeg"}};
    for (const auto& [extension, type] : images)
        EXPECT_EQ(SupportContext::imageType(extension), type) << extension;
}

TEST(SupportContextSystem, LocaleFromTheEnvironment) {
    using Env = std::optional<std::string_view>;
    // The first value wins if it is not empty; an empty one counts as unset and the second is
    // used. The encoding after the dot and the modifier after the @ are dropped, and the C locale
    // or no value gives en_US_POSIX.
    EXPECT_EQ(SystemInfo::localeIdentifier(Env("tr_TR.UTF-8"), Env("en_US.UTF-8")), "tr_TR");
    EXPECT_EQ(SystemInfo::localeIdentifier(Env(""), Env("de_DE@euro")), "de_DE");
    EXPECT_EQ(SystemInfo::localeIdentifier(std::nullopt, Env("C.UTF-8")), "en_US_POSIX");
    EXPECT_EQ(SystemInfo::localeIdentifier(std::nullopt, std::nullopt), "en_US_POSIX");

    ScopedEnv all("LC_ALL", std::string("tr_TR.UTF-8"));
    const auto current = SupportContext::SystemFacts::current();
    // The system form tr_TR becomes tr-TR with a hyphen in the facts, and so in the summary and
    // the client context.
    EXPECT_EQ(current.locale, "tr-TR");
    // Called without facts, the summary reads the current ones. Entry 1 is the language line,
    // after the line with app and system.
    EXPECT_EQ(lines(SupportContext::technicalSummary({}, services()))[1],
              localizedFormat("support_tech_language") + ": " + current.languageCode +
                  " · tr-TR · " + current.timeZone);
    EXPECT_EQ(SupportContext::clientContext().locale, "tr-TR");
}

TEST(SupportContextSystem, ArchitectureIsTheMachines) {
    struct Case {
        const char* machine;
        // Several spellings share one name, as aarch64 and arm64 do. The last three have no
        // special name and appear as the machine's own name in capitals.
        SystemInfo::Architecture expected;
    } cases[] = {
        {"x86_64", {"X64", 64}},      {"aarch64", {"ARM64", 64}},   {"arm64", {"ARM64", 64}},
        {"i686", {"X86", 32}},        {"i386", {"X86", 32}},        {"armv7l", {"ARM", 32}},
        {"riscv64", {"RISCV64", 64}}, {"ppc64le", {"PPC64LE", 64}}, {"s390x", {"S390X", 64}},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemInfo::architectureOf(c.machine), c.expected);
    // What the kernel says, as uname(1) prints it, is what every report carries.
    const auto uname = test::runOk({"uname", "-m"});
    // The command ends its output with a line break, which would otherwise become part of the
    // machine name.
    std::string machine = uname.out;
    while (!machine.empty() && machine.back() == '\n') machine.pop_back();
    EXPECT_EQ(SupportContext::SystemFacts::current().architecture,
              SystemInfo::architectureOf(machine));
    EXPECT_EQ(SupportContext::clientContext().architecture,
              SystemInfo::architectureOf(machine).name);
}

TEST(SupportContextSystem, TimeZoneFromTz) {
    {
        // Each zone has its own block, so the first is undone before the second is set.
        ScopedTimeZone zone("Europe/Istanbul");
        EXPECT_EQ(SystemInfo::timeZoneIdentifier(), "Europe/Istanbul");
    }
    {
        // The leading colon, the zoneinfo folder and the posix part are all dropped; only the
        // zone's name remains.
        ScopedTimeZone zone(":/usr/share/zoneinfo/posix/Asia/Tokyo");
        EXPECT_EQ(SystemInfo::timeZoneIdentifier(), "Asia/Tokyo");
    }
}

TEST(SupportContextSystem, DesktopFolderOrHome) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().string());
    // With the variable unset the settings are looked for in .config under the temporary home, not
    // in the folder of whoever runs the test.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // No Desktop folder and no settings exist yet, so the home folder itself is the answer.
    EXPECT_EQ(SystemInfo::desktopFolder(), home.path());

    fs::create_directory(home / "Desktop");
    EXPECT_EQ(SystemInfo::desktopFolder(), home / "Desktop");

    // The folder the desktop names in its user folders, in the user's language.
    fs::create_directories(home / ".config");
    fs::create_directory(home / "Masaüstü");
    // Desktop still exists at this point, so the result shows that the named folder comes before
    // it. The comment line has to be skipped and $HOME replaced by the real path.
    writeFile(
        home / ".config" / "user-dirs.dirs",
        std::string("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n"));
    EXPECT_EQ(SystemInfo::desktopFolder(), home / "Masaüstü");

    // A desktop set to the home folder itself means none.
    writeFile(home / ".config" / "user-dirs.dirs", std::string("XDG_DESKTOP_DIR=\"$HOME/\"\n"));
    // The Desktop folder is still there and is not used: a setting that names the home folder is
    // final. The slash after $HOME makes no difference.
    EXPECT_EQ(SystemInfo::desktopFolder(), home.path());
}
