// The file-manager action and the inbox "gelen": the installed script run by /bin/sh with hostile
// file names writes them into a request as names and runs nothing; the request reaches the sign
// pages; files folder watch signs itself are only announced; install, removal and the off marker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QUrl>
#include <filesystem>

#include "QtTestApp.h"
#include "TestSupport.h"
#include "app/desktop/FileManagerAction.h"
#include "app/desktop/LoginItem.h"
#include "app/desktop/ShellInbox.h"
#include "app/shell/ShellInboxHandling.h"
#include "folderwatch/FolderWatch.h"

namespace fs = std::filesystem;
using namespace tavremul;
using namespace tavremul::app;

TAVREMUL_QT_TEST_APPLICATION;

namespace {

class FileManagerInbox : public ::testing::Test {
protected:
    void SetUp() override {
        LoginItem::setProgramForTesting(dir / "no-program");
        ShellInboxHandling::setHandOverForTesting(
            [this](const QList<QUrl>& urls) { handed.append(urls); });
    }
    void TearDown() override {
        ShellInboxHandling::setHandOverForTesting({});
        LoginItem::setProgramForTesting({});
        FolderWatch::resetForTesting();
    }
    // Runs the installed Nautilus script the way the file manager does: the selection as
    // arguments (relative to the shown folder), never through a command text.
    void runScript(const std::vector<std::string>& selection, const fs::path& cwd) {
        std::vector<std::string> argv{
            "/bin/sh", "-c",         "cd \"$1\" && shift && exec /bin/sh \"$@\"",
            "sh",      cwd.string(), FileManagerAction::nautilusScript().string()};
        argv.insert(argv.end(), selection.begin(), selection.end());
        const auto r = test::run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    test::ScopedSupportFolder support;
    test::TempDir dir;
    QList<QUrl> handed;
};

TEST_F(FileManagerInbox, HostileNamesArriveAsNamesAndRunNothing) {
    FileManagerAction::enable();
    ASSERT_TRUE(FileManagerAction::isInstalled());
    const fs::path files = dir / "Belgeler";
    const std::vector<std::string> names{"$(touch pwned).pdf", "a`touch pwned2`.txt",
                                         "line\nbreak.pdf", "quote'\"; touch pwned3.odt",
                                         "  spaced.pdf"};
    fs::create_directories(files);
    for (const auto& name : names) test::writeFile(files / name, std::string("x"));
    // Each run is handed over before the next: two requests of one second are taken in the
    // order of their process numbers, which need not be the order they were written.
    runScript({names[0], names[1], names[2], names[0]}, files);
    ShellInboxHandling::process();
    runScript({(files / names[3]).string(), names[4], "missing.pdf"}, files);
    for (const char* p : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(files / p)) << p;
        EXPECT_FALSE(fs::exists(dir / p)) << p;
    }
    ShellInboxHandling::process();
    QList<QUrl> expected;
    for (const auto& name : names)
        expected.append(QUrl::fromLocalFile(QString::fromStdString((files / name).string())));
    EXPECT_EQ(handed, expected);  // in order, once each, the missing one dropped
    EXPECT_TRUE(fs::is_empty(ShellInbox::folder()));  // requests are deleted
}

TEST_F(FileManagerInbox, LineRequestsTmpFilesAndWatchedFiles) {
    fs::create_directories(ShellInbox::folder());
    test::writeFile(dir / "a.pdf", std::string("x"));
    test::writeFile(dir / "b.txt", std::string("x"));
    test::writeFile(ShellInbox::folder() / "1700000001.txt",
                    "  " + (dir / "a.pdf").string() + "\t\n\n" + (dir / "gone").string() + "\n");
    test::writeFile(ShellInbox::folder() / "1700000002.txt",
                    (dir / "a.pdf").string() + "\n" + (dir / "b.txt").string());
    test::writeFile(ShellInbox::folder() / "1700000003.tmp", (dir / "b.txt").string());
    EXPECT_EQ(ShellInbox::collect(),
              (std::vector<std::string>{(dir / "a.pdf").string(), (dir / "b.txt").string()}));
    EXPECT_TRUE(fs::exists(ShellInbox::folder() / "1700000003.tmp"));  // still being written

    // With folder watch running on `dir`, its files are only announced.
    FolderWatch::setManualTicksForTesting(true);
    FolderWatch::setSettings({true, dir.path().string(), (dir / "Out").string()});
    FolderWatch::start([](const fs::path&) { return FolderWatch::Plan{}; }, [] { return ""; }, {},
                       {});
    ASSERT_TRUE(FolderWatch::isRunning());
    fs::create_directories(dir / "sub");
    test::writeFile(dir / "sub" / "c.pdf", std::string("x"));
    test::writeFile(ShellInbox::folder() / "1700000004.txt",
                    (dir / "a.pdf").string() + "\n" + (dir / "sub" / "c.pdf").string());
    ShellInboxHandling::process();
    EXPECT_EQ(
        handed,
        QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((dir / "sub" / "c.pdf").string()))});
    FolderWatch::setManualTicksForTesting(false);
}

TEST_F(FileManagerInbox, WatchingTheInboxRunsAPassPerRequest) {
    ShellInboxHandling::start();
    test::writeFile(dir / "a.pdf", std::string("x"));
    test::writeFile(ShellInbox::folder() / "1.tmp", (dir / "a.pdf").string());
    fs::rename(ShellInbox::folder() / "1.tmp", ShellInbox::folder() / "1.txt");
    EXPECT_TRUE(test::waitUntil([&] { return handed.size() == 1; }));
}

TEST_F(FileManagerInbox, InstallRemoveAndOffMarker) {
    FileManagerAction::enableOnFirstRun(false);  // a copy run from a build folder installs nothing
    EXPECT_FALSE(FileManagerAction::isInstalled());
    FileManagerAction::enableOnFirstRun(true);
    EXPECT_TRUE(FileManagerAction::isInstalled());
    struct stat st {};
    for (const auto& file : FileManagerAction::installedFiles())
        EXPECT_TRUE(fs::exists(file)) << file;
    ASSERT_EQ(stat(FileManagerAction::nemoScript().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string menu = test::readText(FileManagerAction::dolphinServiceMenu());
    EXPECT_NE(menu.find("Exec=/bin/sh \"" + FileManagerAction::nautilusScript().string() + "\" %F"),
              std::string::npos)
        << menu;

    FileManagerAction::disable();
    for (const auto& file : FileManagerAction::installedFiles())
        EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(FileManagerAction::offMarker()));
    FileManagerAction::enableOnFirstRun(true);  // removed by the user: stays removed
    EXPECT_FALSE(FileManagerAction::isInstalled());
    FileManagerAction::enable();
    EXPECT_FALSE(fs::exists(FileManagerAction::offMarker()));

    EXPECT_EQ(FileManagerAction::shellQuoted("it's"), "'it'\\''s'");
}

TEST_F(FileManagerInbox, AFailedSwitchLeavesNoHalfActionAndKeepsTheChoice) {
    // The Dolphin folder cannot be made (a file stands where its parent folder goes): switching
    // on writes nothing that stays.
    const fs::path kio = FileManagerAction::dolphinServiceMenu().parent_path().parent_path();
    fs::create_directories(kio.parent_path());
    test::writeFile(kio, std::string("in the way"));
    FileManagerAction::disable();
    EXPECT_THROW(FileManagerAction::enable(), fs::filesystem_error);
    for (const auto& file : FileManagerAction::installedFiles())
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_TRUE(fs::exists(FileManagerAction::offMarker()));
    fs::remove(kio);

    // Switching off with one file that cannot go: the others go, the choice is kept, and the
    // failure is told.
    FileManagerAction::enable();
    fs::remove(FileManagerAction::nautilusScript());
    fs::create_directories(FileManagerAction::nautilusScript() / "full");  // not empty: stays
    EXPECT_THROW(FileManagerAction::disable(), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(FileManagerAction::nemoScript()));
    EXPECT_FALSE(fs::exists(FileManagerAction::dolphinServiceMenu()));
    EXPECT_TRUE(fs::exists(FileManagerAction::offMarker()));
    fs::remove_all(FileManagerAction::nautilusScript());
}

}  // namespace
