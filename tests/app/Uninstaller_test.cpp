// The uninstaller, only ever inside the throw-away HOME of with-gnome-keyring.sh (a private
// D-Bus session with its own keyring): it removes exactly this application's registrations,
// secret items, NSS roots and support folder, and leaves every foreign entry, secret and
// certificate, and whatever a symbolic link in the support folder points to.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "KeyringControl.h"
#include "QtTestApp.h"
#include "Screenshots.h"
#include "TestSupport.h"
#include "app/desktop/FileManagerAction.h"
#include "app/desktop/LoginItem.h"
#include "app/desktop/Uninstaller.h"
#include "app/model/GuiThread.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "localservices/BrowserHelper.h"
#include "secrets/SilentKeychain.h"

namespace fs = std::filesystem;
using namespace tavremul;
using namespace tavremul::app;

// Each test seeds the throw-away home with the application's traces and foreign look-alikes,
// triggers a removal and then inspects files, secrets and the certificate database. The fixture
// redirects the uninstaller and the login item to paths under that home. These overrides are
// shared static state, so they are set before a test and cleared after it. The tests enter at
// different depths: through the dialog, through the complete run, or through the separate steps
// for registrations and for data. The final test drives only the dialog's keyboard handling and
// needs none of this setup.
TAVREMUL_QT_TEST_APPLICATION;

namespace {

// Gives the environment values string comparison by content and find(); a null pointer must be
// ruled out before the call.
std::string uninstallerText(const char* s) {
    return s;
}

class UninstallerTest : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so without the marker and the recognisable
    // home path nothing is installed or deleted. TearDown still runs and only clears overrides.
    void SetUp() override {
        const char* flag = std::getenv("TAVREMUL_TEST_KEYRING");
        const char* homeEnv = std::getenv("HOME");
        // The null checks come before the conversions in the || chain, because building a
        // std::string from a null pointer is undefined.
        if (!flag || uninstallerText(flag) != "1" || !homeEnv ||
            uninstallerText(homeEnv).find("/tavremul-keyring.") == std::string::npos)
            GTEST_SKIP() << "runs only in the throw-away HOME of with-gnome-keyring.sh";
        home = homeEnv;
        program = home / "opt" / "tavremul" / "bin";
        nssdb = home / ".pki" / "nssdb";
        Uninstaller::Environment env;
        env.programFolder = program;
        // The lambda reads nssdb when the uninstaller asks for the list, so it depends on the
        // fixture being alive; TearDown drops it in time.
        env.nssDatabases = [this] { return std::vector<fs::path>{nssdb}; };
        Uninstaller::setEnvironmentForTesting(env);
        LoginItem::setProgramForTesting(program / "tavremul");
    }
    void TearDown() override {
        Uninstaller::setEnvironmentForTesting(std::nullopt);
        LoginItem::setProgramForTesting({});
    }

    std::string nssListing() {
        return test::runOk({"certutil", "-L", "-d", "sql:" + nssdb.string()}).out;
    }
    // Creates a self-signed P-256 root valid for 30 days and imports it as a CA trusted for TLS
    // servers ("C,,"). The nickname and the subject are separate arguments, so a certificate can
    // resemble ours in one and differ in the other. The subject also names the PEM file; k.pem is
    // overwritten on each call.
    void addCertificate(const std::string& nick, const std::string& cn) {
        const fs::path pem = home / (cn + ".pem");
        test::runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", (home / "k.pem").string(),
                     "-subj", "/CN=" + cn, "-days", "30", "-out", pem.string()});
        test::runOk({"certutil", "-A", "-d", "sql:" + nssdb.string(), "-n", nick, "-t", "C,,", "-a",
                     "-i", pem.string()});
    }
    // Everything the application registers, and one foreign thing beside each kind.
    void install() {
        LoginItem::enable();
        test::writeFile(LoginItem::autostartEntry().parent_path() / "other.desktop",
                        std::string("[Desktop Entry]\nType=Application\nExec=other\n"));
        FileManagerAction::enable();
        test::writeFile(FileManagerAction::nautilusScript().parent_path() / "Other script",
                        std::string("#!/bin/sh\n"));
        // The first and last rows stand for two different browsers' manifests, so the list needs
        // at least two entries. Both manifests point into the same program folder and differ only
        // in the program named, which means that a check of the folder alone would remove the
        // foreign one too.
        const auto& rows = BrowserHelper::targets();
        // Ours, and another program's in the same folder (which stays).
        for (const auto& [row, path] : {std::pair{rows.front(), (program / "tavremul").string()},
                                        std::pair{rows.back(), (program / "other").string()}}) {
            const fs::path file = BrowserHelper::manifest(row, home);
            fs::create_directories(file.parent_path());
            test::writeFile(file, R"({"path":")" + path + R"("})");
        }
        // Two services carry the "tavremul-" prefix and one does not. A status of 0 means the item
        // was stored; a failed ASSERT leaves install() only, not the calling test.
        ASSERT_EQ(SilentKeychain::write("tavremul-pin", "card-1", ByteView(Bytes{'1'})), 0);
        ASSERT_EQ(SilentKeychain::write("tavremul-desk", "token", ByteView(Bytes{'2'})), 0);
        ASSERT_EQ(SilentKeychain::write("other-app", "token", ByteView(Bytes{'3'})), 0);
        // Stored with the desktop's own tool instead of SilentKeychain, so that this item has the
        // attributes of an unrelated program.
        test::runOk(
            {"secret-tool", "store", "--label=foreign", "service", "foreign-app", "account", "a"},
            "secret");
        fs::remove_all(nssdb);  // each test starts from a new database
        fs::create_directories(nssdb);
        test::runOk({"certutil", "-N", "--empty-password", "-d", "sql:" + nssdb.string()});
        // The first nickname ends in eight hexadecimal digits and must go. The second shares the
        // words before them but ends in "Extra", so a plain prefix match would wrongly take it.
        addCertificate("Tavremul Local Root 0a1b2c3d", "Tavremul Local Root");
        addCertificate("Tavremul Local Root Extra", "Look-alike Root");
        addCertificate("Foreign Root", "Foreign Root");
    }

    fs::path home, program, nssdb;
};

TEST_F(UninstallerTest, RemovesExactlyTheApplicationsRegistrationsItemsAndRoots) {
    install();
    // Support data, with links to things outside that must survive.
    const fs::path support = ensureSupportFolder();
    test::writeFile(support / "gecmis.json", std::string("[]"));
    fs::create_directories(support / "gelen");
    fs::create_directories(home / "outside");
    test::writeFile(support / "gelen" / "1.txt", std::string("x"));
    test::writeFile(home / "outside" / "keep.txt", std::string("keep"));
    // A recursive delete that followed this link would reach keep.txt outside the support folder;
    // the file's content is checked at the end.
    fs::create_symlink(home / "outside", support / "dirlink");
    fs::create_symlink(home / "outside" / "keep.txt", support / "filelink");

    FileManagerAction::disable();  // the user had switched the action off: its marker is data too
    FileManagerAction::enable();
    // The work runs off the GUI thread.
    std::atomic<bool> workOnGuiThread = true;
    Uninstaller::Environment env;
    env.programFolder = program;
    // The flag starts as true, so the later check also fails if this callback is never called. It
    // is atomic because a worker writes it while the test's thread reads it.
    env.nssDatabases = [&] {
        workOnGuiThread = app::onGuiThread();
        return std::vector<fs::path>{nssdb};
    };
    // Replaces the environment from SetUp. The callback holds references to locals, so the test
    // waits for the result before they go out of scope.
    Uninstaller::setEnvironmentForTesting(env);
    std::optional<Uninstaller::RunResult> result;
    bool closedFirst = false;
    {
        // Removing registrations leaves the off marker behind, as the next test shows. Its absence
        // when the close callback runs is therefore the sign that removal has not begun.
        UninstallConfirmView closing(
            [&] { closedFirst = !fs::exists(FileManagerAction::offMarker()); });
        // Both dialogs are destroyed at the end of this block, possibly before the run ends. The
        // result is written to a variable outside the block, so the callback must not touch the
        // view.
        closing.setFinishedForTesting([&](const Uninstaller::RunResult& r) { result = r; });
        // Ticking the box is what extends the run to secrets and the support folder; without it
        // only registrations and roots are removed.
        closing.deleteDataBox()->setChecked(true);
        closing.uninstall();
        EXPECT_FALSE(closing.confirmButton()->isEnabled());
        // A dialog opened while it runs cannot start a second run.
        UninstallConfirmView second([] {});
        EXPECT_FALSE(second.confirmButton()->isEnabled());
    }
    // An ASSERT, because result is dereferenced below and would be empty after a timeout.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(workOnGuiThread);
    // The running state belongs to all dialogs together: a new one is enabled again only once the
    // run is over.
    EXPECT_TRUE(UninstallConfirmView([] {}).confirmButton()->isEnabled());
    EXPECT_TRUE(closedFirst);  // the dialog closed before any work
    EXPECT_FALSE(result->failed) << result->message;
    EXPECT_TRUE(result->quit);  // an installed copy: the package manager does the rest

    EXPECT_FALSE(fs::exists(LoginItem::autostartEntry()));
    EXPECT_TRUE(fs::exists(LoginItem::autostartEntry().parent_path() / "other.desktop"));
    for (const auto& file : FileManagerAction::installedFiles())
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(FileManagerAction::nautilusScript().parent_path() / "Other script"));
    EXPECT_FALSE(fs::exists(BrowserHelper::manifest(BrowserHelper::targets().front(), home)));
    EXPECT_TRUE(fs::exists(BrowserHelper::manifest(BrowserHelper::targets().back(), home)));

    // items() selects by service prefix, so this one call covers both the PIN and the desk
    // entries.
    EXPECT_TRUE(SilentKeychain::items("tavremul-").empty());
    EXPECT_EQ(SilentKeychain::items("other-app").size(), 1u);
    EXPECT_EQ(test::run({"secret-tool", "lookup", "service", "foreign-app", "account", "a"}).out,
              "secret");

    const std::string listing = nssListing();
    EXPECT_EQ(listing.find("Tavremul Local Root 0a1b2c3d"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Tavremul Local Root Extra"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Foreign Root"), std::string::npos) << listing;

    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(support)));
    EXPECT_EQ(test::readText(home / "outside" / "keep.txt"), "keep");
}

TEST_F(UninstallerTest, WithoutDataTheSupportFolderAndMarkersStay) {
    install();
    const auto removed = Uninstaller::removeRegistrations();
    // Guards the four indexed reads below. They also fix the order of the report: login item,
    // shell menu, browser manifests, then certificate roots as "database: nickname".
    ASSERT_GE(removed.size(), 4u);
    EXPECT_EQ(removed[0], "login item");
    EXPECT_EQ(removed[1], "shell menu");
    EXPECT_EQ(removed[2], BrowserHelper::manifest(BrowserHelper::targets().front(), home).string());
    EXPECT_EQ(removed[3], nssdb.string() + ": Tavremul Local Root 0a1b2c3d");
    // The off markers are kept as the record that both features were switched off; they disappear
    // only with the data.
    EXPECT_TRUE(fs::exists(LoginItem::offMarker()));
    EXPECT_TRUE(fs::exists(FileManagerAction::offMarker()));
    EXPECT_EQ(SilentKeychain::items("tavremul-").size(), 2u);  // data stays without the choice
    // Nothing left: a second run removes nothing.
    EXPECT_TRUE(Uninstaller::removeRegistrations().empty());
}

TEST_F(UninstallerTest, UndeletableFileIsReportedAndTheFolderStays) {
    if (geteuid() == 0) GTEST_SKIP() << "root deletes everything";
    const fs::path support = ensureSupportFolder();
    test::writeFile(support / "a.txt", std::string("a"));
    fs::create_directories(support / "locked");
    test::writeFile(support / "locked" / "b.txt", std::string("b"));
    // Read and execute let the folder be listed and entered, but unlinking b.txt needs write
    // permission on the folder holding it.
    fs::permissions(support / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const auto leftovers = Uninstaller::deleteData();
    // Restored before the first ASSERT, since a failed one returns at once and would leave a
    // folder that later cleanup cannot empty.
    fs::permissions(support / "locked", fs::perms::owner_all);
    // Only the file that could not be deleted is listed. The folders "locked" and the support
    // folder remain as a consequence and are not reported separately.
    ASSERT_EQ(leftovers.size(), 1u);
    // rfind with position 0 is a prefix test: the entry is the path, a dash, then the system's
    // reason, whose wording is not compared.
    EXPECT_EQ(leftovers[0].rfind((support / "locked" / "b.txt").string() + " — ", 0), 0u)
        << leftovers[0];
    EXPECT_FALSE(fs::exists(support / "a.txt"));
    EXPECT_TRUE(fs::exists(support / "locked" / "b.txt"));
}

TEST_F(UninstallerTest, ASecretItemThatStaysMakesTheRunAFailureNamingIt) {
    ASSERT_EQ(SilentKeychain::write("tavremul-pin", "card-9", ByteView(Bytes{'9'})), 0);
    test::KeyringControl keyring;
    // The item is written first, because a locked collection would refuse the write as well as the
    // deletion.
    ASSERT_TRUE(keyring.lock(test::KeyringControl::loginCollection)) << keyring.lastError();
    const auto result = Uninstaller::run(true);
    // Unlocked before the results are checked, so a failed expectation does not leave the keyring
    // locked for the following tests.
    ASSERT_TRUE(keyring.unlock(test::KeyringControl::loginCollection)) << keyring.lastError();
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.quit);
    EXPECT_NE(result.message.find("tavremul-pin card-9 — "), std::string::npos) << result.message;
    // Formatting with an empty argument yields the fixed opening of the message, which is then
    // matched as a prefix.
    EXPECT_EQ(result.message.rfind(localizedFormat("uninstall_failed", ""), 0), 0u)
        << result.message;
    // Once the store lets it go, a second run removes it and succeeds.
    const auto again = Uninstaller::run(true);
    EXPECT_FALSE(again.failed) << again.message;
    EXPECT_TRUE(SilentKeychain::items("tavremul-").empty());
}

}  // namespace

namespace {

// The dialog alone, no keyring needed: Return and Escape cancel, only the red button uninstalls.
TEST(UninstallConfirmViewTest, ReturnAndEscapeCancelAndScreenshots) {
    int closed = 0;
    bool finished = false;
    // Allocated on the heap because the layout hands it to the window, which deletes its children
    // when it leaves scope.
    auto* view = new UninstallConfirmView([&] { ++closed; });
    view->setFinishedForTesting([&](const Uninstaller::RunResult&) { finished = true; });
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(view);
    window.resize(420, window.sizeHint().height());
    window.show();
    EXPECT_FALSE(view->deleteDataBox()->isChecked());
    window.activateWindow();
    // Key events reach the dialog's default button and shortcuts reliably only in an active
    // window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Return);
    QTest::keyClick(&window, Qt::Key_Escape);
    // The callback merely counts and leaves the view open, so one view receives both keys: Return
    // makes 1, Escape makes 2.
    EXPECT_EQ(closed, 2);
    EXPECT_FALSE(finished);
    test::saveScreenshot(&window, "UninstallConfirmView");
}

}  // namespace
