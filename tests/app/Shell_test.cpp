// The shell's pieces on the offscreen platform: the appearance and its storage, the user
// defaults file, the main window's access (bringing it forward, the one-time enlargement), the
// page router and page area, and the main window's frame.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <memory>

#include "QtTestApp.h"
#include "ShellTestParts.h"
#include "TestSupport.h"
#include "app/desk/pages/ConnectedAccountsPage.h"
#include "app/desk/pages/DeskListPage.h"
#include "app/model/AppearanceMode.h"
#include "app/model/UserDefaults.h"
#include "app/pages/SignModel.h"
#include "app/shell/MainWindowFrame.h"
#include "app/shell/PageHost.h"
#include "app/shell/PageRouter.h"
#include "app/shell/TavremulApp.h"
#include "app/shell/TrayItem.h"
#include "app/window/MainWindow.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"

TAVREMUL_QT_TEST_APPLICATION;

// The shell is tested without desk sources: an address that is not one drops the built-in
// default before the desk hub is first made.
[[maybe_unused]] static const bool noDeskSources =
    ::setenv("TAVREMUL_DESK_TAVREMUL_API", "none", 1) == 0 &&
    ::setenv("TAVREMUL_DESK_MAROVELT_API", "none", 1) == 0;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;

namespace {

// Windows opened through the stored opening action (one action for the whole test program).
int openedThroughAction = 0;

void storeTestOpenAction() {
    MainWindow::storeOpenAction([](const QString& id) {
        EXPECT_EQ(id, "main");
        ++openedThroughAction;
        if (QWidget* window = MainWindow::window()) window->show();
    });
}

// A model over a card layer that finds nothing, and a reader monitor without readers.
struct QuietShell {
    // A window that came up reads the card on a worker over this card: the read ends first.
    ~QuietShell() {
        test::waitUntil([this] { return !model.reading(); });
    }
    QuietCard card;
    AppModel model{card.access()};
    CardMonitor monitor{std::make_shared<NoReaders>()};
    CardMonitorBridge bridge{monitor};
};

mode_t shellModeOf(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

QString pageTitle(QWidget* view) {
    // A page's title is its first label.
    auto labels = view->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.first()->text();
}

}  // namespace

TEST(Appearance, StoredModeReadsExactlyAndAppliesToThePalette) {
    ScopedSupportFolder folder;
    UserDefaults defaults = UserDefaults::standard();
    EXPECT_EQ(AppearanceMode::current(), AppearanceMode::system);  // nothing stored
    for (const char* stored : {"Dark", "", "5", "dark ", "LIGHT"}) {
        defaults.set(UserDefaults::appearanceKey, QString::fromUtf8(stored));
        EXPECT_EQ(AppearanceMode::current(), AppearanceMode::system) << stored;
    }
    defaults.set(UserDefaults::appearanceKey, QStringList{"dark", "light"});
    EXPECT_EQ(AppearanceMode::current(), AppearanceMode::system);

    AppearanceMode(AppearanceMode::dark).select();
    EXPECT_EQ(defaults.text(UserDefaults::appearanceKey), "dark");
    EXPECT_EQ(AppearanceMode::current(), AppearanceMode::dark);
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::dark);
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100);

    // The desktop's own appearance again, without a restart.
    AppearanceMode(AppearanceMode::system).select();
    EXPECT_EQ(defaults.text(UserDefaults::appearanceKey), "system");
    EXPECT_EQ(ui::currentAppearance(), ui::systemAppearance());

    AppearanceMode(AppearanceMode::light).select();
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::light);
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 200);

    for (AppearanceMode mode : AppearanceMode::allCases()) {
        EXPECT_EQ(AppearanceMode::fromRawValue(mode.rawValue()), mode);
        EXPECT_NE(mode.title().toStdString(),
                  "settings_appearance_" + std::string(mode.rawValue()));
    }
    EXPECT_FALSE(AppearanceMode::fromRawValue("Dark"));
}

TEST(UserDefaults, OnePrivateFileInTheSupportFolder) {
    ScopedSupportFolder folder;
    UserDefaults defaults = UserDefaults::standard();
    EXPECT_FALSE(defaults.boolean(UserDefaults::windowSizedKey));
    ASSERT_TRUE(defaults.set(UserDefaults::windowSizedKey, true));
    EXPECT_TRUE(UserDefaults::standard().boolean(UserDefaults::windowSizedKey));
    EXPECT_EQ(defaults.file(), folder.folder() / "settings.ini");
    EXPECT_EQ(shellModeOf(defaults.file()), 0600u);
    EXPECT_EQ(shellModeOf(folder.folder()), 0700u);
    // Written again: still private.
    ASSERT_TRUE(defaults.set(UserDefaults::appearanceKey, "dark"));
    EXPECT_EQ(shellModeOf(defaults.file()), 0600u);
    EXPECT_TRUE(defaults.boolean(UserDefaults::windowSizedKey));
}

TEST(MainWindowAccess, GrownFrame) {
    struct Case {
        QRect visible, frame;
        std::optional<QRect> expected;
    } cases[] = {
        // Too small on a wide but low screen: as wide as the default, as high as the screen.
        {{0, 25, 1440, 875}, {30, 40, 900, 700}, QRect(170, 25, 1100, 875)},
        // Already large enough in both directions: unchanged, also beyond the visible area.
        {{0, 0, 2560, 1400}, {0, 0, 1200, 900}, std::nullopt},
        {{0, 0, 1000, 700}, {0, 0, 1200, 900}, std::nullopt},
        // Wide enough but too low.
        {{0, 0, 1920, 1080}, {10, 10, 1300, 600}, QRect(310, 100, 1300, 880)},
        {{0, 0, 1920, 1080}, {0, 0, 1100, 880}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MainWindow::grownFrame(c.visible, c.frame), c.expected) << c.frame.width();
    }
}

TEST(MainWindowAccess, EnlargedOncePerUser) {
    ScopedSupportFolder folder;
    UserDefaults defaults = UserDefaults::standard();
    MainWindow::growToDefaultOnce(nullptr);  // no window: nothing, not even the mark
    EXPECT_FALSE(defaults.boolean(UserDefaults::windowSizedKey));

    QWidget window;
    window.resize(600, 400);
    MainWindow::growToDefaultOnce(&window);
    EXPECT_TRUE(defaults.boolean(UserDefaults::windowSizedKey));
    const QRect available = window.screen()->availableGeometry();
    EXPECT_EQ(window.size(),
              QSize(std::min(available.width(), 1100), std::min(available.height(), 880)));

    // Later calls, also in a later run (a new defaults object over the same file), change
    // nothing.
    window.resize(600, 400);
    MainWindow::growToDefaultOnce(&window, UserDefaults::standard());
    EXPECT_EQ(window.size(), QSize(600, 400));
}

TEST(MainWindowAccess, BringToFrontKeepsAnOpenWindowsPage) {
    QuietCard fake;
    AppModel model(fake.access());
    QWidget window;
    MainWindow::setWindow(&window);
    storeTestOpenAction();
    // A second action never replaces the first.
    MainWindow::storeOpenAction([](const QString&) { FAIL() << "second action used"; });
    const int opened = openedThroughAction;

    // Closed: the page changes and the window opens through the action.
    model.setPage(Page::history);
    MainWindow::bringToFront(Page::signPDF, model);
    EXPECT_EQ(model.page(), Page::signPDF);
    EXPECT_EQ(openedThroughAction, opened + 1);
    EXPECT_TRUE(window.isVisible());

    // Visible on history, asked for the overview: forward, page unchanged.
    model.setPage(Page::history);
    MainWindow::bringToFront(Page::overview, model);
    EXPECT_EQ(model.page(), Page::history);
    EXPECT_EQ(openedThroughAction, opened + 1);

    // Minimised: restored, page unchanged.
    window.showMinimized();
    MainWindow::bringToFront(Page::overview, model);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_EQ(model.page(), Page::history);
    EXPECT_EQ(openedThroughAction, opened + 1);
}

TEST(PageRouter, AvailabilityWithoutDeskSources) {
    for (Page page : allPages()) {
        const bool desk = isDeskList(page) || page == Page::connectedAccounts;
        EXPECT_EQ(PageRouter::isAvailable(page), !desk) << rawValue(page);
        // Every page has its own view.
        std::unique_ptr<QWidget> view(PageRouter::view(page));
        EXPECT_TRUE(view) << rawValue(page);
    }
}

TEST(PageRouter, PageAreaShowsTheModelsPage) {
    QuietCard fake;
    AppModel model(fake.access());
    PageHost host(model);
    QPointer<QWidget> first = host.pageView();
    EXPECT_EQ(host.page(), Page::overview);
    EXPECT_EQ(pageTitle(first), QString::fromStdString(localizedFormat("main_nav_overview")));

    // The three desk pages are the desk list page, which shows the overview while no desk
    // account is linked.
    for (Page page : {Page::deskAwaiting, Page::deskSent, Page::deskCompleted}) {
        model.setPage(page);
        EXPECT_EQ(host.page(), page);
        const auto* desk = qobject_cast<const DeskListPage*>(host.pageView());
        ASSERT_TRUE(desk) << rawValue(page);
        EXPECT_EQ(desk->shown(), DeskListPage::Shown::overview) << rawValue(page);
    }
    model.setPage(Page::connectedAccounts);
    EXPECT_TRUE(qobject_cast<const ConnectedAccountsPage*>(host.pageView()));
    // The old view and everything it owned go.
    ASSERT_TRUE(waitUntil([&] { return first.isNull(); }));

    // A snapshot's page area keeps its page.
    PageHost fixed(model, Page::about);
    model.setPage(Page::history);
    EXPECT_EQ(fixed.page(), Page::about);
    EXPECT_EQ(fixed.pageView()->objectName(), "about");
}

TEST(MainWindowFrame, FirstAtTheDefaultSizeThenAsLeft) {
    ScopedSupportFolder folder;
    QuietShell shell;
    AppModel& model = shell.model;
    CardMonitorBridge& bridge = shell.bridge;
    QuietCard& fake = shell.card;
    {
        MainWindowFrame frame(model, bridge);
        frame.restoreFrame();
        EXPECT_EQ(frame.size(), MainWindow::defaultSize);
        EXPECT_EQ(frame.windowTitle(), "Tavremul");
        EXPECT_EQ(frame.minimumSize(), MainWindow::minimumSize);

        // Each opening reads the card once.
        frame.open();
        ASSERT_TRUE(waitUntil([&] { return !model.reading() && fake.reads == 1; }));
        EXPECT_EQ(MainWindow::window(), &frame);
        frame.resize(900, 700);
        frame.close();  // hidden, and its frame kept
        EXPECT_FALSE(frame.isVisible());
        frame.open();
        ASSERT_TRUE(waitUntil([&] { return !model.reading() && fake.reads == 2; }));
        frame.close();
    }
    MainWindowFrame again(model, bridge);
    again.restoreFrame();
    EXPECT_EQ(again.size(), QSize(900, 700));
}

TEST(TavremulApp, FilesOfAHandedOverLaunch) {
    TempDir dir;
    writeFile(dir / "a.pdf", std::string("%PDF"));
    std::filesystem::create_directories(dir / "folder");
    SingleInstance::Launch launch{
        {"--arka-plan", "a.pdf", (dir / "a.pdf").string(), "missing.pdf", "folder", "-x", ""},
        dir.path().string()};
    const QString file = QString::fromStdString((dir / "a.pdf").string());
    EXPECT_EQ(TavremulApp::launchFiles(launch), QStringList({file, file}));
}

TEST(TavremulApp, AHandedOverLaunchPutsItsFilesOnTheSignPages) {
    TempDir dir;
    writeFile(dir / "Sözleşme.PDF", std::string("%PDF-1.7"));
    writeFile(dir / "Ek.docx", std::string("PK"));
    QuietShell shell;
    TavremulApp application(shell.model, shell.bridge);
    AppModel::shared().setPage(Page::overview);
    pages::SignModel& lists = pages::SignModel::shared();
    const int revision = lists.revision();

    application.handleLaunch(SingleInstance::Launch{
        {"Sözleşme.PDF", "Ek.docx", (dir / "Sözleşme.PDF").string()}, dir.path().string()});
    const QUrl pdf = QUrl::fromLocalFile(QString::fromStdString((dir / "Sözleşme.PDF").string()));
    const QUrl other = QUrl::fromLocalFile(QString::fromStdString((dir / "Ek.docx").string()));
    EXPECT_EQ(lists.pdfFiles(), QList<QUrl>{pdf});  // named twice, listed once
    EXPECT_EQ(lists.otherFiles(), QList<QUrl>{other});
    EXPECT_EQ(lists.revision(), revision + 1);
    EXPECT_EQ(AppModel::shared().page(), Page::signPDF);

    // Both kinds came: an application-modal alert says where the other file waits.
    ASSERT_TRUE(waitUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QString::fromStdString(localizedFormat("shell_menu_sign")));
    EXPECT_EQ(alert->informativeText(),
              QString::fromStdString(localizedFormat("shell_menu_split", "1")));
    alert->close();
}
