/*
 * Checks the desk, package, update and crash code against fixed samples, then against the live
 * service, and writes the outcome as text. run() moves report() to a pool thread and hands its
 * exit code back to the GUI thread. report() loads the source settings and fills one DeskReport in
 * a fixed order: a line for each source, the offline checks, then live(), which is skipped when
 * its source is not configured. The check functions share nothing but that report. Lines added
 * with expect() can fail the verdict, while lines added with info() only inform.
 */
#include "app/selfcheck/DeskSelfTest.h"

#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/desk/manager/DeskNotification.h"
#include "app/desk/manager/DeskSourceState.h"
#include "app/desk/manager/PackageExtractor.h"
#include "app/desk/stream/DeskEventStream.h"
#include "app/model/GuiThread.h"
#include "app/selfcheck/ReportText.h"
#include "desk/client/DeskClient.h"
#include "desk/client/DeskError.h"
#include "desk/client/DeskLink.h"
#include "desk/model/DeskURL.h"
#include "foundation/Bytes.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "foundation/ZipWriter.h"
#include "secrets/SecretVault.h"
#include "support/CrashReporting.h"
#include "support/UpdateCheck.h"
#include "support/UpdateVerification.h"

namespace tavremul::selfcheck {

namespace fs = std::filesystem;

// The text goes to the lines in call order, and a failed name is kept a second time for the
// verdict. Both prefixes are five characters long, so the names line up.
void DeskReport::expect(bool passed, const std::string& name) {
    lines_.push_back((passed ? "OK   " : "FAIL ") + name);
    if (!passed) failures_.push_back(name);
}

// Looks at failed checks alone, so a report in which every check was skipped also reads "ALL OK".
std::string DeskReport::verdict() const {
    return failures_.empty() ? "ALL OK" : "FAILED: " + joined(failures_, ", ");
}

namespace DeskSelfTest {

namespace {

using Notifications = std::vector<DeskNotification>;

// The second source's built-in web root: scheme and host only.
std::string maroveltWebRoot() {
    // The optional is dereferenced without a test, so the built-in defaults must keep a web root
    // for this source.
    return *DeskSources::defaults(DeskSource::marovelt).webRoot;
}

// Without a sender the field stays unset, as opposed to holding a person with an empty name.
EnvelopeSummary envelope(const char* id, const char* title, bool withSender) {
    EnvelopeSummary e;
    e.id = id;
    e.title = title;
    if (withSender) e.sender = Person{"S", std::nullopt};
    return e;
}
// A has a sender because the single notification is expected to carry title and sender, {"A",
// "S"}. B only serves to make the number of new envelopes two.
const EnvelopeSummary envelopeA = envelope("1", "A", true);
const EnvelopeSummary envelopeB = envelope("2", "B", false);

// The other three kinds are switched off, so a notification made under these preferences can come
// from the new-request rule alone.
NotificationPreferences newRequestsOnly(bool on) {
    NotificationPreferences p;
    p.newRequest = on;
    p.completed = p.declined = p.dueSoon = false;
    return p;
}

// Environment and file text are passed in as samples, so the result does not depend on how the
// machine running the check is set up.
void sourceChecks(DeskReport& report) {
    const std::string fileText =
        R"({"tavremul": {"api": "https://api.tavremul.test/api/v1/",)"
        R"( "web": "https://web.tavremul.test", "ws": "ws://events.tavremul.test/ws"}})";
    // The two inputs meet in one call: the file text describes one source, the environment
    // variable overrides the web address of the other.
    const auto loaded =
        DeskSources::load({{"TAVREMUL_DESK_MAROVELT_WEB", "http://marovelt.example"}}, fileText);
    const auto own = loaded.find(DeskSource::tavremul);
    const auto second = loaded.find(DeskSource::marovelt);
    report.expect(own != loaded.end() && own->second.apiRoot == "https://api.tavremul.test/api/v1",
                  "sources: file read, slash trimmed");
    // A source missing from the map passes here, because the check just above has already failed
    // for it. This way one fault gives one failed line.
    report.expect(own == loaded.end() || !own->second.wsURL,
                  "sources: ws outside loopback dropped");
    // A refused address must leave the source in the map with no web root. The source then counts
    // as not configured, by the same pair of isValid() calls that sourceLine() and live() use.
    report.expect(second != loaded.end() && !second->second.webRoot &&
                      !(DeskSourceConfig::isValid(second->second.apiRoot) &&
                        DeskSourceConfig::isValid(second->second.webRoot)),
                  "sources: http outside loopback dropped");
    // Plain http is accepted for a loopback address, here with a port and a path, and a scheme
    // other than http or https is refused.
    report.expect(DeskSourceConfig::isValid("http://127.0.0.1:8080/api") &&
                      !DeskSourceConfig::isValid("ftp://x"),
                  "sources: loopback http only");
    const auto plain = DeskSources::load({}, std::string());
    const auto plainSecond = plain.find(DeskSource::marovelt);
    report.expect(
        plainSecond != plain.end() && plainSecond->second.webOrigin() == maroveltWebRoot(),
        "sources: Marovelt default origin");
}

void linkChecks(DeskReport& report) {
    const std::string root = maroveltWebRoot();
    const std::string host(DeskSources::defaultHost(DeskSource::marovelt));
    // The host with its first label in capitals.
    const std::size_t dot = std::min(host.find('.'), host.size());
    // For a host "desk.example.test" this gives "DESK.example.test". In a host without a dot,
    // `dot` is the host's length, so all of it is capitalised and the second part is empty; with
    // npos the second substr() would throw.
    const std::string shouting = utf8::asciiUpper(host.substr(0, dot)) + host.substr(dot);
    const auto safe = [&root](const std::string& address) {
        return DeskLink::isApprovalURLSafe(address, root);
    };
    report.expect(safe(root + "/bagla?t=1"), "link: same site accepted");
    // Port 443 is what https uses when none is given, and host names ignore letter case, so this
    // is the same origin as the root.
    report.expect(safe("https://" + shouting + ":443/x"), "link: default port and case");
    // The trusted host is only the beginning of this longer name. A comparison by prefix would let
    // it through, so the whole host has to be compared.
    report.expect(!safe("https://" + host + ".evil.example/x"), "link: other host refused");
    report.expect(!safe("http://" + host + "/x"), "link: other scheme refused");
    report.expect(!safe("https://" + host + ":8443/x"), "link: other port refused");
    const std::string binding = DeskLink::newBinding();
    // 43 is the length of 32 bytes in Base64 without padding: 256 bits at 6 bits a character,
    // rounded up. The characters +, / and = must not occur, as the URL alphabet uses - and _ and
    // the padding is left off.
    report.expect(binding.size() == 43 && binding.find_first_of("=+/") == std::string::npos,
                  "link: binding base64url 43");
    // The space has to become %20 and not a plus sign, and the letter outside ASCII is escaped
    // byte by byte from its UTF-8 form, C3 A7, with capital hex digits.
    report.expect(DeskURL::escape("a b/\xC3\xA7?&=") == "a%20b%2F%C3%A7%3F%26%3D",
                  "url: EscapeDataString");
}

// Returns the notification of "notify: one new", for the information line.
std::optional<DeskNotification> notificationChecks(DeskReport& report) {
    using Ids = std::vector<std::string>;
    using List = std::vector<EnvelopeSummary>;
    const auto marovelt = DeskSource::marovelt;
    // No list of seen ids means that nothing was loaded before, so what is already waiting must
    // not be announced. An empty list, as used below, means an earlier load found nothing, and
    // then every envelope is new.
    report.expect(
        DeskNotifications::newAwaiting(marovelt, std::nullopt, List{envelopeA}, {}).empty(),
        "notify: first load silent");
    const Notifications one =
        DeskNotifications::newAwaiting(marovelt, Ids{}, List{envelopeA}, newRequestsOnly(true));
    // The size is tested first, so one[0] is not touched when the list came back empty. The values
    // are compared in order: title, then sender.
    report.expect(one.size() == 1 && one[0].titleKey == "desk_notify_new_title" &&
                      one[0].values == Ids{"A", "S"},
                  "notify: one new");
    // Two new envelopes must give one notification that carries their number as text, not one
    // notification for each.
    const Notifications many = DeskNotifications::newAwaiting(
        marovelt, Ids{}, List{envelopeA, envelopeB}, newRequestsOnly(true));
    report.expect(many.size() == 1 && many[0].bodyKey == "desk_notify_many_body" &&
                      many[0].values == Ids{"2"},
                  "notify: several combined");
    report.expect(
        DeskNotifications::newAwaiting(marovelt, Ids{"1"}, List{envelopeA}, newRequestsOnly(true))
            .empty(),
        "notify: seen not repeated");
    report.expect(
        DeskNotifications::newAwaiting(marovelt, Ids{}, List{envelopeA}, newRequestsOnly(false))
            .empty(),
        "notify: preference off");
    // newRequest is off and the other preferences keep their defaults, so the completed event
    // below cannot owe its notification to the new-request preference.
    NotificationPreferences events;
    events.newRequest = false;
    UserEvent event;
    event.seq = 3;
    event.type = "envelope.completed";
    event.envelope = envelopeA;
    const auto completed = DeskNotifications::forEvent(DeskSource::tavremul, event, events);
    report.expect(completed && completed->titleKey == "desk_notify_completed_title",
                  "notify: completed event");
    event.type = "envelope.recipient_signed";
    report.expect(!DeskNotifications::forEvent(DeskSource::tavremul, event, events),
                  "notify: other event silent");
    // When the check above failed there may be nothing to return; offlineChecks() then prints "-"
    // in place of the text.
    if (one.empty()) return std::nullopt;
    return one[0];
}

void packageChecks(DeskReport& report) {
    // hex() takes a SHA-256 digest written either in Base64 or in hex and gives 64 capital hex
    // digits for both. Text that is neither gives no value.
    report.expect(PackageExtractor::hex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=") ==
                      std::string(64, '0'),
                  "package: base64 digest \xE2\x86\x92 hex");
    std::string lower, upper;
    // 32 rounds of two digits make the 64 hex digits of a 32-byte digest. The comma keeps both
    // appends inside the loop body.
    for (int i = 0; i < 32; ++i) lower += "ab", upper += "AB";
    report.expect(PackageExtractor::hex(lower) == upper, "package: hex digest kept");
    report.expect(!PackageExtractor::hex("xyz"), "package: unreadable digest");
    // SHA-256("abc"), the standard test vector, in Base64.
    report.expect(PackageExtractor::digestMatches(toBytes("abc"),
                                                  "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="),
                  "package: sha256 matches");
    // A slash and a colon become underscores, so an entry's name cannot bring in a folder; the dot
    // and the space at the end are cut, and an empty name falls back to "paket".
    report.expect(PackageExtractor::fileName("a/b:c. ") == "a_b_c" &&
                      PackageExtractor::fileName("") == "paket",
                  "package: file name");
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty `from` matches at every position, so the loop below would never end. This happens
    // in a build without a release key, where updateChecks() passes the empty fingerprint.
    if (from.empty()) return text;
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

// The rules of the installer check, on the status lines gpgv writes for a package signed by
// the release key this build trusts.
void updateChecks(DeskReport& report) {
    const std::string key = UpdateVerification::signer().fingerprint;
    // The long key id is the last 16 digits of the fingerprint. Shorter text, such as the empty
    // fingerprint of a build without a key, is used whole, as the subtraction would otherwise wrap
    // round and substr() would throw.
    const std::string keyId = key.size() >= 16 ? key.substr(key.size() - 16) : key;
    const std::string sample =
        "[GNUPG:] NEWSIG\n"
        "[GNUPG:] KEY_CONSIDERED " +
        key +
        " 0\n"
        "[GNUPG:] GOODSIG " +
        keyId +
        " Tavremul Release <release@tavremul.invalid>\n"
        "[GNUPG:] VALIDSIG " +
        key + " 2026-11-17 1794902400 0 4 0 22 10 00 " + key +
        "\n"
        "[GNUPG:] TRUST_UNDEFINED 0 pgp";
    // A build without a release key refuses every package by design: there is no key whose
    // signature could be judged valid, so that check cannot be made here and is no failure.
    if (key.empty())
        report.info("SKIP update: gpgv valid (not checked in this build: no release key)");
    else
        report.expect(UpdateVerification::gpgvOutputValid(sample, key), "update: gpgv valid");
    // Every full fingerprint in the sample is exchanged, in KEY_CONSIDERED and at both places in
    // VALIDSIG. GOODSIG holds only the shorter key id and keeps it, so that line must not be
    // enough for acceptance.
    report.expect(
        !UpdateVerification::gpgvOutputValid(replaced(sample, key, std::string(40, 'A')), key),
        "update: other key refused");
    // Only the VALIDSIG line changes and the GOODSIG line stays, so the answer has to depend on
    // VALIDSIG being there.
    report.expect(!UpdateVerification::gpgvOutputValid(replaced(sample, "VALIDSIG", "BADSIG"), key),
                  "update: bad signature refused");
    report.expect(!UpdateVerification::gpgvOutputValid("[GNUPG:] NODATA 1", key),
                  "update: unsigned refused");
    const std::pair<const char*, const char*> pairs[] = {
        {"13.0.1", "13.0"}, {"14", "13.0"}, {"13.0", "13.0"}, {"12.9", "13.0"}, {"14.0", "13"}};
    const bool expected[] = {true, true, false, false, false};
    bool compared = true;
    // The loop stops at the first pair whose answer differs from the table, so the whole table
    // yields a single report line that does not tell which pair failed.
    for (std::size_t i = 0; i < std::size(pairs) && compared; ++i)
        compared = UpdateCheck::isNewer(pairs[i].first, pairs[i].second) == expected[i];
    report.expect(compared, "update: version compare");
    // Letter case and surrounding blanks do not matter, but an empty expected hash must never
    // match; a feed without a hash would otherwise let any package pass.
    report.expect(UpdateVerification::hashMatches("ABC", std::string(" abc ")) &&
                      !UpdateVerification::hashMatches("abc", std::string()),
                  "update: hash compare");
}

void modelChecks(DeskReport& report) {
    const auto summary = DeskSummary::fromJSON(nlohmann::json::parse(
        R"({"awaiting_my_signature":3,"not_my_turn_yet":1,"sent_in_progress":2,)"
        R"("completed_last_30d":7,"due_soon":0,"last_event_seq":42})"));
    report.expect(summary && summary->awaitingMySignature == 3 && summary->completedLast30d == 7 &&
                      summary->lastEventSeq == 42,
                  "model: summary decoded");
    // The two dates differ on purpose: one has seven fraction digits and a numeric offset, the
    // other no fraction and a Z. The recipient count is left out and must come back as 0.
    const auto dated = EnvelopeSummary::fromJSON(nlohmann::json::parse(
        R"({"id":"e1","title":"T","sent_at":"2026-11-17T10:00:00.1234567+00:00",)"
        R"("due_at":"2026-11-18T10:00:00Z","signed_count":1})"));
    report.expect(dated && dated->sentAt && dated->dueAt && dated->recipientCount == 0,
                  "model: dates with 7 fraction digits, defaults");

    // The state goes out as text and is parsed again, as a cache read from disk would be. Parsing
    // may throw; that has to end as a failed check, not as the end of the whole self-check.
    bool roundTrip = false;
    try {
        DeskSourceState state = DeskSourceState::empty(DeskSource::marovelt);
        state.awaiting = {envelopeA};
        state.lastSeq = 9;
        const std::string text = DeskFiles::encodeCache({{"marovelt", state}});
        const nlohmann::json decoded = nlohmann::json::parse(text);
        const auto entry = decoded.find("marovelt");
        if (decoded.is_object() && entry != decoded.end()) {
            const auto back = DeskSourceState::fromJSON(*entry);
            roundTrip = back && !back->awaiting.empty() && back->awaiting[0].id == "1" &&
                        back->source == DeskSource::marovelt && back->lastSeq == 9;
        }
    } catch (const std::exception&) {
        roundTrip = false;
    }
    report.expect(roundTrip, "model: cache round trip");
    const auto message = DeskEventStream::decode(R"({"seq":5,"type":"desk.summary"})");
    report.expect(message && message->seq == 5 && !DeskEventStream::decode("{}"),
                  "model: ws message");
}

}  // namespace

// A source missing from `configs` still gets a line, with "-" for each address and
// configured=false.
std::string sourceLine(DeskSource source, const DeskSources::Configs& configs) {
    const auto found = configs.find(source);
    const DeskSourceConfig* config = found == configs.end() ? nullptr : &found->second;
    // The pointer to member lets one lambda print any of the four optional addresses.
    const auto text = [config](std::optional<std::string> DeskSourceConfig::*member) {
        return config && config->*member ? *(config->*member) : std::string("-");
    };
    // The API and web addresses decide this; a source without auth or ws address still counts as
    // configured.
    const bool configured = config && DeskSourceConfig::isValid(config->apiRoot) &&
                            DeskSourceConfig::isValid(config->webRoot);
    const auto origin = config ? config->webOrigin() : std::nullopt;
    return "source " + std::string(deskSourceKey(source)) +
           ": configured=" + (configured ? "true" : "false") +
           " api=" + text(&DeskSourceConfig::apiRoot) +
           " auth=" + text(&DeskSourceConfig::authRoot) +
           " web=" + text(&DeskSourceConfig::webRoot) + " ws=" + text(&DeskSourceConfig::wsURL) +
           " origin=" + origin.value_or("-");
}

void zipChecks(DeskReport& report, const fs::path& temporary) {
    // The random part of the name keeps two checks running at the same time out of each other's
    // folder.
    const fs::path folder =
        temporary /
        ("tv01121_masa_sina_" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    // The destructor clears the folder on every way out, exceptions included. It uses the
    // error_code form of remove_all(), since a destructor that throws would end the program.
    struct Removal {
        fs::path folder;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removal{folder};
    const auto write = [](const fs::path& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Closing writes out what is still buffered, so the stream is tested only afterwards; a
        // full disk may not show before that.
        out.close();
        if (!out)
            throw fs::filesystem_error("write", file, std::make_error_code(std::errc::io_error));
    };
    try {
        fs::create_directories(folder);
        const auto now = std::chrono::system_clock::now();
        ZipWriter good;
        good.add("doc.pdf", toBytes("pdf"), false, now);
        good.add("sub/report.txt", toBytes("report report report"), true, now);
        write(folder / "good.zip", good.data());
        fs::create_directories(folder / "good");
        const auto files = PackageExtractor::extract(folder / "good.zip", folder / "good");
        // The stream converts to false when the file could not be opened, which the check below
        // uses to tell a missing file from wrong content.
        std::ifstream report_(folder / "good" / "sub" / "report.txt", std::ios::binary);
        std::ostringstream text;
        text << report_.rdbuf();
        report.expect(files.size() == 2 && report_ && text.str() == "report report report",
                      "zip: extracted");

        ZipWriter bad;
        bad.add("ok.txt", toBytes("x"), false, now);
        // Joined to the target folder "bad", this name leads to escape.txt in the folder above it.
        // The harmless entry comes first, so an extractor that writes as it goes would leave
        // ok.txt behind and be noticed.
        bad.add("../escape.txt", toBytes("x"), false, now);
        write(folder / "bad.zip", bad.data());
        fs::create_directories(folder / "bad");
        bool refused = false;
        try {
            PackageExtractor::extract(folder / "bad.zip", folder / "bad");
        } catch (const PackageError&) {
            refused = true;
        }
        // If the target folder itself is gone, listing it gives an error, and that counts as
        // nothing written, just like an empty folder.
        std::error_code listing;
        const bool empty =
            fs::directory_iterator(folder / "bad", listing) == fs::directory_iterator();
        report.expect(refused && (listing || empty) && !fs::exists(folder / "escape.txt"),
                      "zip: slip refused, nothing written");
        // good.zip still exists at this point, so the free name has to carry a number, which
        // starts at 2.
        report.expect(
            PackageExtractor::uniquePath(folder / "good.zip").filename() == "good (2).zip",
            "zip: unique path");
    } catch (const std::exception& error) {
        // The text of the exception becomes the name of a failed check and so appears in the
        // verdict too. The zip checks behind the failing step are not made.
        report.expect(false, "zip: " + std::string(error.what()));
    }
}

void offlineChecks(DeskReport& report, const fs::path& temporary) {
    sourceChecks(report);
    linkChecks(report);
    const auto notification = notificationChecks(report);
    report.info("     notification text: " +
                (notification
                     ? localizedFormat(notification->titleKey) + " | " + notification->body()
                     : std::string("-")));
    packageChecks(report);
    zipChecks(report, temporary);
    updateChecks(report);
    modelChecks(report);
    // The message must differ from its own key; getting the key back would mean that no
    // translation was found for it.
    report.expect(DeskError(401, "AUTH_SESSION_REVOKED", "errors_auth_session_revoked").message() !=
                      "errors_auth_session_revoked",
                  "error: translated key");
    report.info("     error text: " + DeskError(500, "X", "unknown").message());

    const char* home = std::getenv("HOME");
    // HOME may be unset, and a std::string must not be built from a null pointer. The sample path
    // lies in the home folder, so the payload must show it as ~/x and not reveal the user's name.
    const auto payload = CrashReporting::payload("SIGSEGV", std::string(home ? home : "") + "/x",
                                                 "s", "fatal", std::chrono::system_clock::now());
    report.expect(payload.value("message", "") == "~/x" && payload.value("platform", "") == "linux",
                  "crash: payload, home masked");
    std::error_code ignored;
    const bool reportsOn = !fs::exists(CrashReporting::offMarker(), ignored);
    report.info(std::string("     crash reports on: ") + (reportsOn ? "true" : "false") +
                " \xC2\xB7 waiting: " + std::to_string(CrashReporting::pendingFiles().size()));
}

namespace {

std::string errorFields(const DeskError& error) {
    return "HTTP " + std::to_string(error.status()) + " code=" + error.code().value_or("-") +
           " key=" + error.key().value_or("-") + " \xE2\x86\x92 " + error.message();
}

// The session-lost callback may come from the refreshing thread.
struct LostFlag {
    std::mutex lock;
    bool flag = false;
};

}  // namespace

// Blocks on network calls, so it belongs on a worker. An unconfigured source adds an information
// line and no failure, which lets the self-check pass on a machine without one.
void live(const DeskSources::Configs& configs, DeskReport& report) {
    const auto found = configs.find(DeskSource::marovelt);
    if (found == configs.end() || !DeskSourceConfig::isValid(found->second.apiRoot) ||
        !DeskSourceConfig::isValid(found->second.webRoot)) {
        report.info("live: Marovelt not configured, skipped");
        return;
    }
    const DeskSourceConfig& config = found->second;

    // 1. A link token the service never issued.
    auto client = std::make_shared<DeskClient>(config, std::make_shared<MemoryVault>());
    // Three outcomes: a DeskError with status 400 or above passes, any other exception fails the
    // check, and an answer without an error is only noted in the report.
    try {
        const auto answer = client->linkStatus("teli-kuro-vendx", DeskLink::newBinding());
        report.info("live status: unexpected answer status=" +
                    (answer && answer->status ? *answer->status : std::string("nil")));
    } catch (const DeskError& error) {
        report.info("live status: " + errorFields(error));
        report.expect(error.status() >= 400, "live: unknown link token refused by the server");
    } catch (const std::exception& error) {
        report.info("live status: " + DeskError::text(error));
        report.expect(false, "live: status call reached the server");
    }

    // 2. A call without an account: refused by the client before anything is sent.
    bool refusedLocally = false;
    // The client's vault is new and empty, so the call has to end in exactly this error. Any other
    // error, or none, leaves the flag false.
    try {
        client->deskCounts(std::nullopt);
    } catch (const DeskError& error) {
        refusedLocally = error == DeskError(401, "AUTH_INVALID_TOKEN", "errors_auth_invalid_token");
    } catch (const std::exception&) {
    }
    report.expect(refusedLocally, "live: unlinked call refused locally");

    // 3. A made-up refresh token.
    auto vault = std::make_shared<MemoryVault>();
    // This must be the name under which the client looks for its refresh token. With another name
    // the client would find no token and refuse the call itself, and the server would not be
    // asked.
    const std::string item = std::string(deskSourceKey(DeskSource::marovelt)) + "-refresh";
    vault->write(item, "teli-kuro-fampy");
    auto bogus = std::make_shared<DeskClient>(config, vault);
    // The callback holds a share of the flag, so the flag stays alive even if the callback runs
    // after this function has returned.
    auto lost = std::make_shared<LostFlag>();
    bogus->setSessionLost([lost] {
        std::scoped_lock guard(lost->lock);
        lost->flag = true;
    });
    try {
        bogus->deskCounts(std::nullopt);
        report.expect(false, "live: bogus refresh token refused");
    } catch (const DeskError& error) {
        report.info("live refresh: " + errorFields(error));
        // After a 401 the status alone is not enough: the token must be gone from the vault, the
        // callback must have run and the client must no longer be linked. Any other status from
        // 400 up passes as it is.
        bool passed = error.status() >= 400;
        if (error.status() == 401) {
            std::optional<std::string> left;
            try {
                left = vault->read(item);
            } catch (const std::exception&) {
            }
            const bool dropped = !left || left->empty();
            bool flagged = false;
            {
                std::scoped_lock guard(lost->lock);
                flagged = lost->flag;
            }
            passed = dropped && flagged && !bogus->isLinked();
        }
        report.expect(passed, "live: bogus refresh token refused (dropped when 401/403)");
    } catch (const std::exception& error) {
        report.info("live refresh: " + DeskError::text(error));
        report.expect(false, "live: refresh call reached the server");
    }

    // 4. The update feed.
    UpdateCheck& update = UpdateCheck::shared();
    // check() has to come before state(), which holds what the check found.
    const bool newer = update.check();
    const UpdateCheck::State state = update.state();
    const auto orDash = [](const std::string& text) { return text.empty() ? "-" : text; };
    report.info(
        "live update feed " +
        UpdateCheck::feedAddress(DeskSources::processEnvironment(), UpdateCheck::feedFile()) +
        ": latest=" + orDash(state.latestVersion) + " current=" + AppInfo::version() +
        " newer=" + (newer ? "true" : "false") + " page=" + state.downloadPage + " package=" +
        orDash(state.packageURL) + " sha256=" + (state.packageSHA256.empty() ? "-" : "yes") +
        " installable=" + (state.canInstallPackage() ? "true" : "false"));
    // Reading a version is what counts here; whether it is newer than the running one does not
    // affect the result.
    report.expect(!state.latestVersion.empty(), "live: update feed read");
}

// Blocks until the live calls are done. The configs are loaded once, so the source lines at the
// top describe the same settings that live() uses.
int report(std::ostream& out) {
    const auto configs = DeskSources::load(DeskSources::processEnvironment(), std::nullopt);
    DeskReport result;
    for (DeskSource source : allDeskSources) result.info(sourceLine(source, configs));
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    if (ec) temporary = "/tmp";
    offlineChecks(result, temporary);
    live(configs, result);
    out << joined(result.lines(), "\n") << "\n" << result.verdict() << "\n";
    out.flush();
    return result.exitCode();
}

// `out` is captured by reference and written on the worker, so it must stay alive, and be left
// alone by others, until `finished` has been called with the exit code on the GUI thread.
void run(std::ostream& out, std::function<void(int)> finished) {
    QThreadPool::globalInstance()->start([&out, finished = std::move(finished)] {
        const int code = report(out);
        app::postToGuiThread([finished, code] { finished(code); });
    });
}

}  // namespace DeskSelfTest

}  // namespace tavremul::selfcheck
