// "--masa-sina" as the real program runs it, against the fake desk (plain http on loopback) and an
// update feed on loopback https under the test root: its report compared line for line with the
// expected lines, with the second source reachable, on a closed port and not configured, and
// nothing left in the temporary folder. Then the live desk tests "--masa-bagla" and
// "--masa-canli" on the shared desk hub over the fake desk, the browser caught by a URL handler,
// and both without a configured source as the real program runs them.
#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <algorithm>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "FakeDesk.h"
#include "LoopbackHttpsRoutes.h"
#include "QtTestApp.h"
#include "SelfTestRun.h"
#include "TestPki.h"
#include "app/desk/manager/DeskManager.h"
#include "app/selfcheck/DeskSelfTest.h"
#include "app/selfcheck/LiveDeskTests.h"
#include "foundation/Localization.h"
#include "secrets/SecretVault.h"

// Tests the desk checks at two levels. The process tests point the program at local servers
// through environment variables, run it, replace the values that change from run to run by
// placeholders and compare the output and exit code. The in-process tests call the report, the zip
// checks and the live desk tests directly, with output going to a string stream and the end
// reported through a callback. The fake desk and the desk hub are shared by the whole test
// program, so a test sets them up again before it relies on them.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;

namespace {

// Replaces from left to right and goes on behind the inserted text, so a replacement that contains
// `from` is not replaced again. `from` must not be empty: an empty string is found at any position
// and the loop would not end.
std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

// Changes ASCII letters only and does not depend on the locale: 'm' is 109, and 109 - 32 = 77 is
// 'M'. Other bytes pass unchanged.
std::string upper(std::string_view key) {
    std::string out(key);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return out;
}

// The program's home with both desk sources on the fake desk, the update feed on loopback https
// and a temporary folder of its own.
struct DeskSelfTestHome : SelfTestHome {
    // Becomes the program's TMPDIR, so whatever a run leaves behind can be seen here.
    TempDir temporary;
    LoopbackHttpsRoutes feed;
    // This test program puts no server of its own on this port. The number differs between runs,
    // so report() has to replace it.
    std::uint16_t closedPort = freePort();

    DeskSelfTestHome() {
        FakeDesk& desk = FakeDesk::shared();
        // The desk outlives this home, so what an earlier test or case left on it is dropped
        // first.
        desk.reset();
        for (DeskSource source : allDeskSources) {
            const DeskSourceConfig config = desk.config(source);
            // For the source key "marovelt" the prefix is "TAVREMUL_DESK_MAROVELT_", and the four
            // parts below are appended to it.
            const std::string prefix = "TAVREMUL_DESK_" + upper(deskSourceKey(source)) + "_";
            env[prefix + "API"] = *config.apiRoot;
            env[prefix + "AUTH"] = *config.authRoot;
            env[prefix + "WEB"] = *config.webRoot;
            env[prefix + "WS"] = *config.wsURL;
        }
        env["TMPDIR"] = temporary.path().string();
        env["TAVREMUL_UPDATE_FEED"] = feed.url("/version.json");
        env["TAVREMUL_TEST_UPDATE_ROOTS"] = TestPki::shared().rootPem.string();
        env["TAVREMUL_TEST_UPDATE_SIGNER"] = "0123456789ABCDEF0123456789ABCDEF01234567";
        env["TAVREMUL_TEST_UPDATE_KEYRING"] = (temporary / "unused.gpg").string();
        // The variable names a path with no file behind it. This also keeps the temporary folder
        // empty, which the report test checks after the run.
        fs::remove(temporary / "unused.gpg");
        // Only the feed document gets a route here. The package address points to the same server,
        // but nothing is set up to answer it, and the hash merely has the right form: 64
        // hexadecimal digits.
        feed.json("/version.json", nlohmann::json{{"guncelSurum", "99.1"},
                                                  {"indirmeUrl", "https://www.tavremul.org/indir"},
                                                  {"urunler",
                                                   {{"linux",
                                                     {{"paketUrl", feed.url("/p.deb")},
                                                      {"paketSha256", std::string(64, 'a')}}}}}}
                                       .dump());
    }

    // The report with the addresses of this run's servers and the running version as names.
    Lines report(const ProcessResult& r) const {
        std::string text =
            replacedAll(r.out, "127.0.0.1:" + std::to_string(FakeDesk::shared().port()), "<desk>");
        text = replacedAll(text, "127.0.0.1:" + std::to_string(closedPort), "<closed>");
        // The transport's own words name the closed port and how long the refusal took.
        text = replacedAll(text, "127.0.0.1 port " + std::to_string(closedPort), "<closed>");
        // The duration is the one part of the refusal text that differs between runs with the same
        // port.
        text = std::regex_replace(text, std::regex(" after [0-9]+ ms"), " after <n> ms");
        text = replacedAll(text, feed.url("/"), "<feed>/");
        // The spaces on both sides tie the match to the whole field, so a version 1.2 would not be
        // replaced inside 1.2.3.
        text = replacedAll(text, " current=" + AppInfo::version() + " ", " current=<version> ");
        return linesOf(text);
    }
};

// A source that is configured but unreachable is a failure with exit code 1, while a source that
// is not configured is a valid state and ends with 0.
TEST(DeskSelfTest, ReportAgainstTheFakesOnAClosedPortAndUnconfigured) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> marovelt;  // replaces the second source's addresses
        const char* expected;
        int exitCode;
    } cases[] = {
        {"fakes", {}, "masa-sina.txt", 0},
        {"closed port",
         {{"API", "http://<closed>/marovelt/api"}, {"WEB", "http://<closed>/marovelt/web"}},
         "masa-sina-kapali.txt",
         1},
        {"not configured", {{"API", "none"}}, "masa-sina-yok.txt", 0},
    };
    // A new home for each case resets the desk and picks a new closed port, so no case sees the
    // requests or files of the one before.
    for (const Case& c : cases) {
        DeskSelfTestHome home;
        for (const auto& [part, address] : c.marovelt)
            home.env["TAVREMUL_DESK_MAROVELT_" + part] =
                replacedAll(address, "<closed>", "127.0.0.1:" + std::to_string(home.closedPort));
        const ProcessResult r = home.run({"--masa-sina"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
        EXPECT_EQ(home.report(r), expectedLines(c.expected)) << c.name << "\n" << r.out;
        // The zip checks' working folder is gone, and nothing else was left there.
        EXPECT_TRUE(fs::is_empty(home.temporary.path())) << c.name;
    }
}

// A check that cannot be made must show as SKIP and leave the verdict alone: the last line is
// still "ALL OK" and the exit code 0. The refusal of another key is checked all the same.
TEST(DeskSelfTest, ABuildWithoutAReleaseKeyPassesWhatItCanCheck) {
    DeskSelfTestHome home;
    home.env["TAVREMUL_TEST_UPDATE_SIGNER"] = "";
    home.env["TAVREMUL_TEST_UPDATE_KEYRING"] = "";
    const ProcessResult r = home.run({"--masa-sina"});
    const Lines lines = home.report(r);
    // Compares whole lines, so the padding after the status word counts as well.
    const auto has = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("SKIP update: gpgv valid (not checked in this build: no release key)"))
        << r.out;
    EXPECT_FALSE(has("FAIL update: gpgv valid")) << r.out;
    EXPECT_TRUE(has("OK   update: other key refused")) << r.out;
    EXPECT_EQ(lines.back(), "ALL OK") << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// "OK" is padded to the width of "FAIL" so that the names line up. An info line appears among the
// lines but not in the verdict, and a report without checks counts as passed.
TEST(DeskSelfTest, ChecksLineUpAndTheVerdictNamesFailuresInOrder) {
    selfcheck::DeskReport report;
    report.expect(true, "a");
    report.expect(false, "b");
    report.info("note");
    report.expect(false, "c");
    EXPECT_EQ(report.lines(), (Lines{"OK   a", "FAIL b", "note", "FAIL c"}));
    EXPECT_EQ(report.verdict(), "FAILED: b, c");
    EXPECT_EQ(report.exitCode(), 1);
    EXPECT_EQ(selfcheck::DeskReport().verdict(), "ALL OK");
}

// A regular file stands where a folder is needed. The report must then hold a single failure for
// the whole group, not one for each zip check that could not run.
TEST(DeskSelfTest, ZipChecksThatCannotMakeTheirFolderFailOnce) {
    TempDir dir;
    writeFile(dir / "file", std::string("not a folder"));
    selfcheck::DeskReport report;
    selfcheck::DeskSelfTest::zipChecks(report, dir / "file");
    ASSERT_EQ(report.lines().size(), 1u);
    EXPECT_TRUE(report.lines()[0].starts_with("FAIL zip: ")) << report.lines()[0];
    EXPECT_EQ(report.failures().size(), 1u);
}

// ---- the live desk tests ----

// Catches the addresses handed to the desktop's browser and answers the link on the fake desk.
class BrowserSink : public QObject {
    Q_OBJECT
public:
    // Qt finds the handler by the name "open" through the meta-object, so it must stay a slot with
    // that name and a QUrl parameter. Only the "http" scheme is caught, which is what the fake
    // desk's pages use.
    explicit BrowserSink(bool approve) : approve_(approve) {
        QDesktopServices::setUrlHandler("http", this, "open");
    }
    // The registration holds for the whole process, so it has to end before this object does.
    ~BrowserSink() override { QDesktopServices::unsetUrlHandler("http"); }
    std::vector<std::string> opened;

public Q_SLOTS:
    // Plays the user at the approval page: the answer is already on the fake desk when this slot
    // returns.
    void open(const QUrl& url) {
        // Fully encoded, so that the text can be compared with the address the live test prints.
        opened.push_back(url.toString(QUrl::FullyEncoded).toStdString());
        if (approve_)
            FakeDesk::shared().approveLink(std::nullopt, DeskSource::marovelt);
        else
            FakeDesk::shared().rejectLink(std::nullopt, DeskSource::marovelt);
    }

private:
    bool approve_;
};

class LiveDeskTest : public FakeDeskTest {
protected:
    // The shared hub over both sources on the fake desk (without event streams), its refresh
    // tokens in `vault`.
    void useHub() {
        // One folder for all tests of the fixture, kept until the program ends, because the shared
        // hub outlives the single test.
        static TempDir folder;
        std::map<DeskSource, DeskSourceConfig> configs;
        for (DeskSource source : allDeskSources) {
            DeskSourceConfig config = fake().config(source);
            config.wsURL.reset();
            configs.emplace(source, config);
        }
        // The hub gets the vault that `vault` points to at this moment, so a test that replaces it
        // must do so before calling useHub().
        DeskManager::shared().resetForTesting(configs, vault, folder.path(),
                                              DeskManager::productEnvironment());
    }

    // Runs a live test to its end; its exit code.
    int finish(const std::function<void(std::function<void(int)>)>& start) {
        std::optional<int> code;
        start([&code](int c) { code = c; });
        EXPECT_TRUE(waitUntil([&] { return code.has_value(); }, 60000));
        // No result in time gives -1, which differs from the codes the tests expect, so the
        // caller's check fails too.
        return code.value_or(-1);
    }

    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::ostringstream out;
};

TEST_F(LiveDeskTest, LinkOpensTheApprovalPageAndConnectsOnlyWhenApproved) {
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        fake().reset();
        fake().setState({{"link", {{"expires_in", 600}, {"interval", 2}}}}, DeskSource::marovelt);
        // Without a new vault and an emptied stream, the rejected pass would find the refresh
        // token and the lines of the approved pass.
        vault = std::make_shared<MemoryVault>();
        out.str("");
        useHub();
        // Must exist before the link starts, or the address would go to the real browser.
        BrowserSink browser(approve);
        const int code = finish(
            [this](auto done) { selfcheck::LiveDeskTests::link(DeskSource::marovelt, out, done); });
        const Lines lines = linesOf(out.str());
        // The lines are indexed below, so a wrong count has to stop the test here.
        ASSERT_EQ(lines.size(), 3u) << out.str();
        EXPECT_TRUE(lines[0].starts_with("match code: ")) << lines[0];
        EXPECT_NE(lines[0], "match code: -");
        ASSERT_EQ(browser.opened.size(), 1u);
        EXPECT_EQ(lines[1], "approve: " + browser.opened[0]);
        EXPECT_TRUE(browser.opened[0].starts_with(*fake().config(DeskSource::marovelt).webRoot));
        const bool linked = DeskManager::shared().isConnected(DeskSource::marovelt);
        if (approve) {
            EXPECT_EQ(code, 0);
            // The c is written as \x63 because a plain c after \xB1 would be read as one more
            // hexadecimal digit of that escape.
            EXPECT_EQ(lines[2], "status: approved account: Test Kullan\xC4\xB1\x63\xC4\xB1");
            EXPECT_TRUE(linked);
            EXPECT_FALSE(vault->read("marovelt-refresh").value_or("").empty());
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(lines[2], "status: rejected account: -");
            EXPECT_FALSE(linked);
            // After a rejection the entry must be missing altogether, not merely empty.
            EXPECT_FALSE(vault->read("marovelt-refresh"));
        }
    }
}

TEST_F(LiveDeskTest, LinkThatCannotStartEndsWithTheError) {
    useHub();
    // The very first call of the link fails. There is no page to open yet, so the browser stays
    // unused although it would approve.
    fake().answer("/api/device-link/start", 503, {{"detail", "x"}, {"code", "DOWN"}}, 1,
                  DeskSource::marovelt);
    BrowserSink browser(true);
    EXPECT_EQ(finish([this](auto done) {
                  selfcheck::LiveDeskTests::link(DeskSource::marovelt, out, done);
              }),
              1);
    EXPECT_TRUE(out.str().starts_with("ERROR: ")) << out.str();
    EXPECT_TRUE(browser.opened.empty());
}

TEST_F(LiveDeskTest, AccountReadsTheLinkedAccountAndOpensAConnectionTestTicket) {
    // Written before the hub is set up, so that the hub finds this source already linked.
    vault->write("marovelt-refresh", fake().newSession(DeskSource::marovelt).refreshToken);
    useHub();
    const int code = finish([this](auto done) {
        selfcheck::LiveDeskTests::account(DeskSource::marovelt, true, out, done);
    });
    EXPECT_EQ(code, 0) << out.str();
    const FakeDesk::Json tickets = fake().records(DeskSource::marovelt)["tickets"];
    ASSERT_EQ(tickets.size(), 1u);
    const FakeDesk::Json& ticket = tickets[0];
    // The totals of the four lists agree with the summary: 2 awaiting, 1 not my turn, 1 sent, 2
    // completed. The ticket's id is made during the run, so it is taken from the desk's record.
    EXPECT_EQ(
        linesOf(out.str()),
        (Lines{
            "Marovelt: linked=true",
            "summary: awaiting=2 notMyTurn=1 sent=1 completed30d=2 dueSoon=1",
            "list awaiting_my_signature: total=2 items=2", "list not_my_turn_yet: total=1 items=1",
            "list sent: total=1 items=1", "list completed: total=2 items=2", "linked devices: 1/5",
            "support ticket opened: id=" + ticket["id"].get<std::string>(), "support tickets: 1"}));
    EXPECT_EQ(ticket["subject"], "Tavremul Linux \xE2\x80\x94 ba\xC4\x9Flant\xC4\xB1 denemesi");
    EXPECT_EQ(ticket["category"], "other");
    // The subject and the opening of the body are fixed Turkish text, while this field and the
    // technical header follow the resolved language and are therefore looked up.
    EXPECT_EQ(ticket["lang"], AppLanguage::resolved().code);
    const std::string body = ticket["body"];
    EXPECT_TRUE(body.starts_with("Linux uygulamas\xC4\xB1n\xC4\xB1n destek formu")) << body;
    // The header must stand on a line of its own after an empty line, which sets the technical
    // part off from the text above.
    EXPECT_NE(
        body.find("\n\n\xE2\x80\x94 " + localizedFormat("support_tech_header") + " \xE2\x80\x94\n"),
        std::string::npos)
        << body;
}

// The vault is empty, so the state line still appears, but the summary and the lists do not: the
// first call's error ends the run.
TEST_F(LiveDeskTest, AccountWithoutALinkStopsAtTheFirstRefusedCall) {
    useHub();
    const int code = finish([this](auto done) {
        selfcheck::LiveDeskTests::account(DeskSource::marovelt, false, out, done);
    });
    EXPECT_EQ(code, 1);
    // The error text is built from the same DeskError, so the test holds in any language.
    EXPECT_EQ(
        linesOf(out.str()),
        (Lines{"Marovelt: linked=false",
               "ERROR: " + DeskError::text(std::make_exception_ptr(DeskError::invalidToken()))}));
    // Refused by the client: nothing reached the service.
    EXPECT_TRUE(fake().requests(DeskSource::marovelt).empty());
}

TEST(LiveDeskTests, TicketBodyIsCutToFiveThousandCharacters) {
    std::vector<ReaderState> readers;
    // Each name has 49 characters plus its number, so the 200 names alone come to 9800 + 490 =
    // 10290 characters, about twice the limit.
    for (int i = 0; i < 200; ++i)
        readers.push_back(
            {"Okuyucu \xC3\x87" + std::string(40, 'x') + std::to_string(i), false, "", false});
    const SupportRequest request =
        selfcheck::LiveDeskTests::connectionTestTicket(readers, LocalServicesStatus{});
    // Counted in UTF-16 units, not bytes. The text holds letters that take two bytes in UTF-8, so
    // a cut at 5000 bytes would come out shorter here.
    EXPECT_EQ(QString::fromStdString(request.body).size(), 5000);
    // The cut takes the end of the body; its opening must survive.
    EXPECT_TRUE(request.body.starts_with("Linux uygulamas")) << request.body.substr(0, 80);
}

// Exit code 2 keeps "not configured" apart from a live test that ran and failed, which ends with
// 1. "--masa-canli" puts the source's name before the message, "--masa-bagla" does not.
TEST(LiveDeskTests, WithoutAConfiguredSourceTheRealProgramEndsWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--masa-bagla", "marovelt"}, "not configured\n"},
        {{"--masa-canli", "tavremul", "--destek-ac"}, "Tavremul: not configured\n"},
        {{"--masa-canli", "marovelt"}, "Marovelt: not configured\n"},
    };
    for (const Case& c : cases) {
        SelfTestHome home;
        // An address that is not one drops the built-in default.
        home.env["TAVREMUL_DESK_TAVREMUL_API"] = "none";
        // Both sources are switched off, whichever one the case asks for, so neither can fall back
        // to a real address.
        home.env["TAVREMUL_DESK_MAROVELT_API"] = "none";
        home.env["QT_QPA_PLATFORM"] = "offscreen";
        const ProcessResult r = home.run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args[0] << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

}  // namespace

#include "DeskSelfTest_test.moc"
