// Folder watch: the settings file and the folder checks, the inbox listing and free names, the
// stable-file rule and the PIN pause driven tick by tick, the filing of signed and failed files,
// and the whole road with a SoftHSM2 card checked by pdfsig and openssl.

#include "folderwatch/FolderWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Debris.h"
#include "PdfIncrementalFixture.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "folderwatch/FolderWatchSigning.h"
#include "foundation/AtomicFile.h"
#include "foundation/DurableRename.h"
#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/TemporaryNames.h"
#include "records/SigningHistory.h"
#include "secrets/PinSession.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace fs = std::filesystem;
using namespace tavremul;
namespace FW = tavremul::FolderWatch;

namespace {

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

void setMtime(const fs::path& p, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        FW::resetForTesting();
        FW::setManualTicksForTesting(true);
        SigningHistory::resetForTesting();
        fs::create_directories(inbox);
    }
    void TearDown() override {
        FW::resetForTesting();
        FW::setManualTicksForTesting(false);
        SigningHistory::resetForTesting();
    }

    // Enables folder watch on inbox/output and starts it with recording callbacks.
    void startWatching(FW::PlanFunction plan) {
        FW::setSettings({true, inbox.string(), output.string()});
        FW::start(
            std::move(plan), [this] { return pin; },
            [this](const FW::Outcome& o) { outcomes.push_back(o); }, [this] { ++pinRequests; });
        ASSERT_TRUE(FW::isRunning());
    }

    // A plan that writes "signed:" and the content, counting its calls.
    FW::PlanFunction fakePlan(std::function<void()> failure = {}) {
        return [this, failure](const fs::path& source) {
            FW::Plan plan;
            plan.outputName = source.stem().string() + "_imzali" + source.extension().string();
            plan.formatName = "core_format_pdf_embedded";
            plan.sign = [this, failure](const fs::path& from, const fs::path& to) {
                ++signings;
                if (failure) failure();
                test::writeFile(to, "signed:" + test::readText(from));
            };
            return plan;
        };
    }

    test::ScopedSupportFolder support;
    test::TempDir dir;
    fs::path inbox = dir / "In";
    fs::path output = dir / "Out";
    std::string pin = "123456";
    std::vector<FW::Outcome> outcomes;
    int pinRequests = 0;
    int signings = 0;
};

TEST_F(FolderWatchTest, SettingsFileRoundTripAndBadFiles) {
    EXPECT_EQ(FW::settings(), FW::Settings{});  // missing file: disabled, no folders
    FW::setSettings({true, "/a/İn \"x\"", std::nullopt});
    FW::save();
    const std::string text = test::readText(FW::settingsURL());
    EXPECT_EQ(text, R"({"Acik":true,"Gelen":"/a/İn \"x\""})");
    struct stat st {};
    ASSERT_EQ(stat(FW::settingsURL().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    FW::resetForTesting();
    EXPECT_EQ(FW::settings(), (FW::Settings{true, "/a/İn \"x\"", std::nullopt}));

    struct Case {
        std::string json;
        std::optional<FW::Settings> expected;  // absent: unreadable
    } cases[] = {
        {R"({"Acik":true})", FW::Settings{true, std::nullopt, std::nullopt}},
        {R"({"Gelen":"/i","Cikti":"/o","Other":1})", FW::Settings{false, "/i", "/o"}},
        {R"({"Acik":"true"})", std::nullopt},
        {R"({"Acik":true,"Gelen":5})", std::nullopt},
        {R"([true])", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(FW::decode(c.json), *c.expected) << c.json;
        } else {
            EXPECT_THROW(FW::decode(c.json), Error) << c.json;
            test::writeFile(FW::settingsURL(), c.json);
            FW::resetForTesting();
            EXPECT_EQ(FW::settings(), FW::Settings{}) << c.json;  // starts disabled
        }
    }
}

TEST_F(FolderWatchTest, InvalidReasons) {
    const std::string in = inbox.string();
    test::writeFile(dir / "file", std::string("x"));
    const std::string app = (support.folder() / "In").string();
    fs::create_directories(app);
    struct Case {
        std::optional<std::string> inbox, output;
        std::optional<std::string> reason;
    } cases[] = {
        {std::nullopt, "/o", "folder_watch_err_missing"},
        {" \t", "/o", "folder_watch_err_missing"},
        {in, in + "/", "folder_watch_err_same"},
        {in, in + "/./x/..", "folder_watch_err_same"},
        {in, dir.path().string(), "folder_watch_err_nested"},
        {in, in + "/Out", std::nullopt},                  // the output may lie inside the inbox
        {in, in.substr(0, in.size() - 1), std::nullopt},  // a sibling name, not a parent
        {in, in + "X", std::nullopt},
        {app, "/tmp/out", "folder_watch_err_app_folder"},
        {support.folder().string(), "/tmp/out", "folder_watch_err_app_folder"},
        {(dir / "file").string(), "/tmp/out", "folder_watch_err_no_inbox"},
        {(dir / "none").string(), "/tmp/out", "folder_watch_err_no_inbox"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FW::invalidReason({false, c.inbox, c.output}), c.reason)
            << c.inbox.value_or("-") << " " << c.output.value_or("-");
    EXPECT_EQ(FW::full("/a/b/../c/./"), "/a/c");
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(FW::full("~/In/"), "/home/u/In");
}

TEST_F(FolderWatchTest, CandidatesSkipHiddenPartialLinksAndFoldersOldestFirst) {
    for (const char* name : {"b.pdf", "a.txt", "~$report.docx", ".hidden", "a.crdownload", "b.PART",
                             "c.tmp", "d.download", "e"})
        test::writeFile(inbox / name, std::string("x"));
    fs::create_directories(inbox / "sub");
    fs::create_symlink(inbox / "b.pdf", inbox / "link.pdf");
    setMtime(inbox / "b.pdf", 1000);
    setMtime(inbox / "a.txt", 2000);
    setMtime(inbox / "e", 3000);
    EXPECT_EQ(names(FW::candidates(inbox)), (std::vector<std::string>{"b.pdf", "a.txt", "e"}));
    EXPECT_TRUE(FW::candidates(dir / "missing").empty());
}

TEST_F(FolderWatchTest, FreeNames) {
    for (const char* name :
         {"a_imzali.pdf", "a_imzali (2).pdf", "r.pdf.p7s", "x.xsig", "plain", "t.tar.gz"})
        test::writeFile(dir / name, std::string("x"));
    struct Case {
        const char* wanted;
        const char* expected;
    } cases[] = {
        {"new.pdf", "new.pdf"},         {"a_imzali.pdf", "a_imzali (3).pdf"},
        {"r.pdf.p7s", "r (2).pdf.p7s"}, {"x.xsig", "x (2).xsig"},
        {"plain", "plain (2)"},         {"t.tar.gz", "t.tar (2).gz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FW::freeName(dir / c.wanted).filename().string(), c.expected) << c.wanted;
}

// A signing killed while it wrote into the output folder leaves its temporary there; the
// watcher's start removes it. The source moved into "İşlenenler" counts only once both folders
// are flushed.
TEST_F(FolderWatchTest, StartSweepsWhatAKilledSigningLeftAndMovesAreDurable) {
    fs::create_directories(output);
    const auto left = test::killWhenTemporaryExists(
        [&] { writeFileAtomically(output / "a_imzali.pdf", std::string_view("signed")); });
    ASSERT_TRUE(fs::exists(left));
    std::vector<fs::path> flushed;
    setFolderSyncObserverForTesting([&](const fs::path& folder) { flushed.push_back(folder); });
    startWatching(fakePlan());
    test::writeFile(inbox / "a.pdf", std::string("doc"));
    FW::tickForTesting();
    EXPECT_FALSE(fs::exists(left));
    FW::tickForTesting();
    setFolderSyncObserverForTesting({});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(fs::exists(inbox / "İşlenenler" / "a.pdf"));
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), inbox / "İşlenenler"), flushed.end());
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), inbox), flushed.end());
}

// The move into "İşlenenler" happened but the folder's flush failed: the source is processed all
// the same, and neither the signed output nor the moved source is removed.
TEST_F(FolderWatchTest, AFailedFlushAfterTheMoveKeepsTheSignedOutput) {
    const fs::path processed = inbox / "İşlenenler";
    setFolderSyncObserverForTesting([&](const fs::path& folder) {
        if (folder == processed)
            throw fs::filesystem_error("flush", folder, std::make_error_code(std::errc::io_error));
    });
    startWatching(fakePlan());
    test::writeFile(inbox / "a.pdf", std::string("doc"));
    FW::tickForTesting();
    FW::tickForTesting();
    setFolderSyncObserverForTesting({});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].error) << *outcomes[0].error;
    EXPECT_EQ(outcomes[0].output, output / "a_imzali.pdf");
    EXPECT_EQ(test::readText(output / "a_imzali.pdf"), "signed:doc");
    EXPECT_EQ(test::readText(processed / "a.pdf"), "doc");
    EXPECT_FALSE(fs::exists(inbox / "a.pdf"));
    EXPECT_FALSE(fs::exists(inbox / "Hatalı"));
}

// A full output disk: the source is filed as failed with a note that names the cause in the
// interface language, and no partial output or temporary stays on the disk.
TEST_F(FolderWatchTest, AFullOutputDiskIsNamedInTheNote) {
    test::SmallDisk disk(output);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    disk.fill();
    test::writeFile(inbox / "a.pdf", std::string(64 << 10, 'x'));
    const auto outcome = FW::process(inbox / "a.pdf", output, [](const fs::path& source) {
        FW::Plan plan;
        plan.outputName = source.stem().string() + "_imzali.pdf";
        plan.sign = [](const fs::path& from, const fs::path& to) {
            writeFileAtomically(to, std::string_view(test::readText(from)));
        };
        return plan;
    });
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->find(localizedFormat("error_sys_no_space")), std::string::npos)
        << *outcome.error;
    EXPECT_NE(test::readText(inbox / "Hatalı" / "a.pdf.hata.txt").find(*outcome.error),
              std::string::npos);
    disk.makeRoom();
    EXPECT_TRUE(fs::is_empty(output));
}

TEST_F(FolderWatchTest, StableFileRuleWaitsForTwoEqualTicks) {
    startWatching(fakePlan());
    test::writeFile(inbox / "a.pdf", std::string("part"));
    test::writeFile(inbox / "empty.pdf", std::string());
    FW::tickForTesting();  // first sight
    EXPECT_EQ(signings, 0);
    test::writeFile(inbox / "a.pdf", std::string("part grown"));  // still being written
    FW::tickForTesting();
    EXPECT_EQ(signings, 0);
    FW::tickForTesting();  // unchanged since the last tick: taken
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].error);
    EXPECT_EQ(test::readText(output / "a_imzali.pdf"), "signed:part grown");
    EXPECT_TRUE(fs::exists(inbox / "İşlenenler" / "a.pdf"));
    for (int i = 0; i < 3; ++i) FW::tickForTesting();
    EXPECT_EQ(signings, 1);  // an empty file is never signed
    EXPECT_TRUE(fs::exists(inbox / "empty.pdf"));
}

TEST_F(FolderWatchTest, NoPinAsksOnceAndWrongPinPausesUntilThePinChanges) {
    std::string refused = "111111";
    startWatching(fakePlan([&] {
        if (pin == refused) throw CardError("PIN hatalı", "PIN_INCORRECT", {}, true);
    }));
    pin.clear();
    test::writeFile(inbox / "a.pdf", std::string("doc"));
    for (int i = 0; i < 5; ++i) FW::tickForTesting();
    EXPECT_EQ(pinRequests, 1);
    EXPECT_EQ(signings, 0);

    pin = refused;
    for (int i = 0; i < 5; ++i) FW::tickForTesting();
    EXPECT_EQ(signings, 1);  // one refusal, then paused
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].cardProblem);
    EXPECT_EQ(outcomes[0].error, "PIN hatalı");
    EXPECT_TRUE(fs::exists(inbox / "a.pdf"));  // left in the inbox

    pin = "123456";  // a new PIN resumes
    FW::tickForTesting();
    FW::tickForTesting();
    EXPECT_EQ(signings, 2);
    EXPECT_TRUE(fs::exists(output / "a_imzali.pdf"));

    pin.clear();  // asks again after a PIN was used
    test::writeFile(inbox / "b.pdf", std::string("doc"));
    FW::tickForTesting();
    FW::tickForTesting();
    EXPECT_EQ(pinRequests, 2);
}

TEST_F(FolderWatchTest, ProcessFilesResultsWithoutOverwriting) {
    FW::setClockForTesting([] { return std::chrono::system_clock::from_time_t(0); });
    test::ScopedTimeZone tz("UTC");
    fs::create_directories(output);
    fs::create_directories(inbox / "İşlenenler");
    test::writeFile(output / "a_imzali.pdf", std::string("older"));
    test::writeFile(inbox / "İşlenenler" / "a.pdf", std::string("older"));
    test::writeFile(inbox / "a.pdf", std::string("doc"));
    auto outcome = FW::process(inbox / "a.pdf", output, fakePlan());
    EXPECT_EQ(outcome.output, output / "a_imzali (2).pdf");
    EXPECT_EQ(test::readText(output / "a_imzali.pdf"), "older");
    EXPECT_EQ(test::readText(inbox / "İşlenenler" / "a (2).pdf"), "doc");

    // Detached: the copy of the source must be free too (a.docx is taken by an older copy).
    test::writeFile(output / "a.docx", std::string("older copy"));
    test::writeFile(inbox / "a.docx", std::string("word"));
    const auto detached = [](const fs::path& source) {
        FW::Plan plan;
        plan.outputName = source.filename().string() + ".p7s";
        plan.formatName = "core_format_detached";
        plan.copyOriginal = true;
        plan.sign = [](const fs::path&, const fs::path& to) { test::writeFile(to, "p7s"); };
        return plan;
    };
    outcome = FW::process(inbox / "a.docx", output, detached);
    EXPECT_EQ(outcome.output, output / "a (2).docx.p7s");
    EXPECT_EQ(test::readText(output / "a (2).docx"), "word");
    EXPECT_EQ(test::readText(output / "a.docx"), "older copy");

    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].route, "klasor");
    EXPECT_EQ(history[0].source, (inbox / "a.docx").string());
    EXPECT_EQ(history[0].output, (output / "a (2).docx.p7s").string());
    EXPECT_EQ(history[1].format, "core_format_pdf_embedded");

    // Failures: a signing error, a plan error, a sign that writes nothing.
    fs::create_directories(inbox / "Hatalı");
    test::writeFile(inbox / "Hatalı" / "bad.pdf", std::string("older"));
    test::writeFile(inbox / "bad.pdf", std::string("doc"));
    outcome =
        FW::process(inbox / "bad.pdf", output, fakePlan([] { throw SigningError("Bozuk PDF"); }));
    EXPECT_EQ(outcome.error, "Bozuk PDF");
    EXPECT_FALSE(outcome.cardProblem);
    EXPECT_EQ(test::readText(inbox / "Hatalı" / "bad (2).pdf"), "doc");
    EXPECT_EQ(test::readText(inbox / "Hatalı" / "bad (2).pdf.hata.txt"),
              "1970-01-01 00:00:00\nBozuk PDF\n");
    EXPECT_EQ(test::readText(inbox / "Hatalı" / "bad.pdf"), "older");

    test::writeFile(inbox / "n.pdf", std::string("doc"));
    outcome = FW::process(inbox / "n.pdf", output, [](const fs::path& source) {
        FW::Plan plan;
        plan.outputName = source.filename().string();
        plan.sign = [](const fs::path&, const fs::path&) {};
        return plan;
    });
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.output);
    EXPECT_TRUE(fs::exists(inbox / "Hatalı" / "n.pdf.hata.txt"));

    // A card error without a code and not about the PIN is an ordinary failure.
    EXPECT_TRUE(FW::isCardError(std::make_exception_ptr(CardError("x", "NO_TOKEN"))));
    EXPECT_FALSE(FW::isCardError(std::make_exception_ptr(CardError("x", std::nullopt))));
    EXPECT_FALSE(FW::isCardError(std::make_exception_ptr(SigningError("x"))));
    EXPECT_EQ(SigningHistory::entries().size(), 2u);
    FW::setClockForTesting({});
}

// A failure after the signed file was written (its companion copy, the move into "İşlenenler")
// takes back what this attempt placed in the output folder, and only that, so the retry of the
// failed file signs into the same name again.
TEST_F(FolderWatchTest, FailureAfterSigningLeavesNoOutput) {
    fs::create_directories(output);
    const auto detached = [](std::function<void(const fs::path&)> alsoDo) {
        return [alsoDo](const fs::path& source) {
            FW::Plan plan;
            plan.outputName = source.filename().string() + ".p7s";
            plan.copyOriginal = true;
            plan.sign = [alsoDo](const fs::path&, const fs::path& to) {
                test::writeFile(to, "p7s");
                if (alsoDo) alsoDo(to);
            };
            return plan;
        };
    };

    // The companion's name is taken between the choice of names and the copy: the copy fails,
    // the other program's file stays.
    test::writeFile(inbox / "a.docx", std::string("word"));
    auto outcome = FW::process(inbox / "a.docx", output, detached([this](const fs::path&) {
                                   test::writeFile(output / "a.docx", std::string("theirs"));
                               }));
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.cardProblem);
    EXPECT_FALSE(outcome.output);
    EXPECT_FALSE(fs::exists(output / "a.docx.p7s"));
    EXPECT_EQ(test::readText(output / "a.docx"), "theirs");
    EXPECT_EQ(test::readText(inbox / "Hatalı" / "a.docx"), "word");
    EXPECT_TRUE(fs::exists(inbox / "Hatalı" / "a.docx.hata.txt"));

    // "İşlenenler" cannot be made (a file holds its name, root or not): the signed file and its
    // companion copy go, the source is filed as failed.
    test::writeFile(inbox / "İşlenenler", std::string("in the way"));
    test::writeFile(inbox / "b.docx", std::string("word b"));
    outcome = FW::process(inbox / "b.docx", output, detached({}));
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.output);
    EXPECT_FALSE(fs::exists(output / "b.docx.p7s"));
    EXPECT_FALSE(fs::exists(output / "b.docx"));
    EXPECT_TRUE(fs::exists(inbox / "Hatalı" / "b.docx.hata.txt"));

    // The retry signs into the first name again.
    fs::remove(inbox / "İşlenenler");
    fs::rename(inbox / "Hatalı" / "b.docx", inbox / "b.docx");
    outcome = FW::process(inbox / "b.docx", output, detached({}));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.output, output / "b.docx.p7s");
    EXPECT_EQ(test::readText(output / "b.docx"), "word b");
    EXPECT_EQ(test::readText(inbox / "İşlenenler" / "b.docx"), "word b");
    EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator()), 3);
}

TEST_F(FolderWatchTest, HandlesOnlyFilesDirectlyInTheRunningInbox) {
    FW::setSettings({true, inbox.string() + "/", output.string()});
    EXPECT_FALSE(FW::handles(inbox / "a.pdf"));  // not running
    startWatching(fakePlan());
    EXPECT_TRUE(FW::handles(inbox / "a.pdf"));
    EXPECT_FALSE(FW::handles(inbox / "Hatalı" / "a.pdf"));
    EXPECT_FALSE(FW::handles(dir / "in" / "a.pdf"));  // names are case-sensitive here
    FW::stop();
    EXPECT_FALSE(FW::isRunning());
    EXPECT_FALSE(FW::handles(inbox / "a.pdf"));
    FW::setSettings({true, inbox.string(), inbox.string()});
    FW::start(fakePlan(), [] { return ""; }, {}, {});
    EXPECT_FALSE(FW::isRunning());  // invalid settings leave it stopped
}

TEST_F(FolderWatchTest, RealTimerSignsAFileThatWasAlreadyThere) {
    FW::setManualTicksForTesting(false);
    std::mutex m;
    std::condition_variable cv;
    test::writeFile(inbox / "a.pdf", std::string("doc"));
    FW::setSettings({true, inbox.string(), output.string()});
    FW::start(
        fakePlan(), [] { return "1"; },
        [&](const FW::Outcome& o) {
            std::lock_guard g(m);
            outcomes.push_back(o);
            cv.notify_all();
        },
        {});
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !outcomes.empty(); }));
    EXPECT_TRUE(fs::exists(output / "a_imzali.pdf"));
    g.unlock();
    FW::stop();
}

// The whole road: the application's plan with a SoftHSM2 card and the session PIN.
class FolderWatchCard : public FolderWatchTest {
protected:
    void SetUp() override {
        FolderWatchTest::SetUp();
        hsm = test::SoftHsmToken::fromCache("softhsm-folderwatch-v1", [](test::SoftHsmToken& t) {
            const auto& pki = test::TestPki::shared();
            t.addCard("Watch EC", "123456", pki.ecSigner.keyPem, pki.ecSigner.der);
        });
        Pkcs11::unloadForTesting();
        serial = hsm->serialOf("Watch EC");
        CardSelection::setSelectedSerial(serial);
    }
    void TearDown() override {
        PinSession::set("", std::nullopt);
        CardSelection::setSelectedSerial(std::nullopt);
        Pkcs11::unloadForTesting();
        FolderWatchTest::TearDown();
    }
    void startApp() {
        FW::setSettings({true, inbox.string(), output.string()});
        FW::start(
            FW::signingPlan, FW::sessionPin,
            [this](const FW::Outcome& o) { outcomes.push_back(o); }, [this] { ++pinRequests; });
    }
    std::unique_ptr<test::SoftHsmToken> hsm;
    std::string serial;
};

TEST_F(FolderWatchCard, SignsPdfAndTextIntoTheOutputFolder) {
    PinSession::set("123456", serial);
    startApp();
    test::writeFile(inbox / "rapor.pdf",
                    test::makePdf(test::threePageObjects(), test::threePageTrailer()));
    test::writeFile(inbox / "not.txt", std::string("Sözleşme metni\n"));
    FW::tickForTesting();
    FW::tickForTesting();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& o : outcomes) EXPECT_FALSE(o.error) << *o.error;

    const auto pdf = test::run({"pdfsig", (output / "rapor_imzali.pdf").string()});
    EXPECT_NE(pdf.out.find("Signature is Valid."), std::string::npos) << pdf.out << pdf.err;
    const fs::path copy = output / "not.txt";
    EXPECT_EQ(test::readText(copy), "Sözleşme metni\n");
    const auto cms = test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                (output / "not.txt.p7s").string(), "-content", copy.string(),
                                "-CAfile", test::TestPki::shared().rootPem.string(), "-purpose",
                                "any", "-out", "/dev/null"});
    EXPECT_EQ(cms.exitCode, 0) << cms.err;
    EXPECT_TRUE(fs::exists(inbox / "İşlenenler" / "rapor.pdf"));
    EXPECT_TRUE(fs::exists(inbox / "İşlenenler" / "not.txt"));
    const auto history = SigningHistory::entries();
    ASSERT_EQ(history.size(), 2u);
    for (const auto& e : history) EXPECT_EQ(e.route, "klasor");
}

TEST_F(FolderWatchCard, WrongStoredPinPausesAfterOneRefusal) {
    PinSession::set("999999", serial);
    startApp();
    for (const char* name : {"a.txt", "b.txt"}) test::writeFile(inbox / name, std::string("x"));
    for (int i = 0; i < 4; ++i) FW::tickForTesting();
    ASSERT_GE(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].cardProblem);
    EXPECT_EQ(outcomes.size(), 1u);  // the second file never reached the card
    EXPECT_TRUE(fs::exists(inbox / "a.txt"));
    EXPECT_TRUE(fs::exists(inbox / "b.txt"));
    EXPECT_FALSE(fs::exists(inbox / "Hatalı"));
    // The right PIN afterwards signs both: the card was not locked.
    PinSession::set("123456", serial);
    FW::tickForTesting();
    FW::tickForTesting();
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(fs::exists(output / "a.txt.p7s"));
    EXPECT_TRUE(fs::exists(output / "b.txt.p7s"));
}

}  // namespace
