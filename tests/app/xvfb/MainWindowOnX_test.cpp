// The main window on a real X server (xcb platform, in this process), driven with xdotool as a
// person would: every keyboard shortcut opens its page or does its action, the tray menu's
// items act when clicked, the settings switches write their files and markers when clicked,
// and the first-run tour shows once and leaves its marker when it is closed.
//
// Run inside xvfb-run (see CMakeLists.txt); skips without a display.
#include <gtest/gtest.h>

#include <QScrollArea>

#include <QAbstractButton>
#include <QCursor>
#include <QFileDialog>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <set>

#include "../DeskState.h"
#include "../QtTestApp.h"
#include "../ShellTestParts.h"
#include "TestSupport.h"
#include "TrayHost.h"
#include "XDisplay.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desktop/DesktopSession.h"
#include "app/model/AppModel.h"
#include "app/model/UserDefaults.h"
#include "app/shell/MainWindowFrame.h"
#include "app/shell/MainWindowView.h"
#include "app/shell/TrayItem.h"
#include "app/window/MainWindow.h"
#include "app/window/Tour.h"
#include "foundation/Localization.h"
#include "ui/Controls.h"
#include "ui/ModalDialog.h"
#include "ui/ToolWindow.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
using Window = XDisplay::Window;

namespace {

QString text(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult r = run(argv, {}, {}, 20);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A click of the left button at a point of the screen.
void clickAt(QPoint global, int button = 1) {
    // xdotool waits for the pointer to move: a move to where it is already would wait in vain.
    if (QCursor::pos() != global)
        xdotool({"mousemove", "--sync", std::to_string(global.x()), std::to_string(global.y())});
    xdotool({"click", std::to_string(button)});
}

void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    // A control below the visible part of a scrolled page is brought into view first, as a
    // person would scroll to it.
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
            scroll->ensureWidgetVisible(widget);
            QCoreApplication::processEvents();
            break;
        }
    }
    clickAt(widget->mapToGlobal(widget->rect().center()));
}

// Each test in Turkish with a linked desk source (every page available), its own support and
// configuration folders, and the main window opened through the stored action.
class MainWindowOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        trayHost_ = new TrayHost;
        MainWindow::storeOpenAction([](const QString&) {
            if (!current_) return;
            current_->show();
            current_->raise();
            current_->activateWindow();
        });
    }
    static void TearDownTestSuite() {
        delete trayHost_;
        trayHost_ = nullptr;
    }

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        ASSERT_TRUE(x_.ok());
        AppLanguage::set("tr");
        test::setDeskState({{DeskSource::tavremul}, true, 3, true});
        MainWindowView::setTourDelayForTesting(std::chrono::hours(1));
        frame_ = std::make_unique<MainWindowFrame>(model, bridge);
        frame_->resize(MainWindow::defaultSize);
        frame_->move(40, 40);
        current_ = frame_.get();
    }
    void TearDown() override {
        // The window's card read runs on a worker over this fixture's card: it ends first.
        waitUntil([this] { return !model.reading(); });
        drainSharedQueue();
        current_ = nullptr;
        for (const char* id : {"tour", "version"})
            if (QWidget* w = ui::ToolWindow::window(QString::fromLatin1(id))) w->close();
        frame_.reset();
        QApplication::closeAllWindows();
        waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000);
        test::setDeskState({});
        MainWindowView::setTourDelayForTesting(MainWindowView::tourDelay);
        (void)GlobalHotKey::set(false);
        AppLanguage::set("tr");
    }

    // Shows the main window and gives it the keyboard, as a click on it would.
    void showAndFocus() {
        frame_->show();
        ASSERT_TRUE(waitUntil([&] { return viewable(frame_->winId()); }));
        focus(frame_.get());
    }
    void focus(QWidget* window) {
        xdotool({"windowfocus", "--sync", std::to_string(window->winId())});
        ASSERT_TRUE(waitUntil([window] { return window->isActiveWindow(); }))
            << window->windowTitle();
    }
    bool viewable(WId id) {
        for (const Window& w : x_.windows())
            if (w.id == id) return w.viewable;
        return false;
    }
    // Our window embedded in the tray host's.
    std::optional<Window> trayItem() {
        std::string instance;
        for (const Window& w : x_.windows())
            if (w.id == frame_->winId()) instance = w.instance;
        for (const Window& w : x_.windows())
            if (w.instance == instance && w.viewable && w.parent != x_.root() && w.width > 0 &&
                w.width <= 64)
                return w;
        return std::nullopt;
    }

    ScopedSupportFolder folder;
    TempDir config;
    ScopedEnv configHome{"XDG_CONFIG_HOME", config.path().string()};
    QuietCard card;
    AppModel model{card.access()};
    CardMonitor monitor{std::make_shared<NoReaders>()};
    CardMonitorBridge bridge{monitor};
    std::unique_ptr<MainWindowFrame> frame_;
    XDisplay x_;
    static inline TrayHost* trayHost_ = nullptr;
    static inline QWidget* current_ = nullptr;
};

}  // namespace

TEST_F(MainWindowOnX, EachShortcutOpensItsPage) {
    showAndFocus();
    struct Case {
        const char* keys;
        Page page;
    } cases[] = {
        {"ctrl+2", Page::signPDF},       {"ctrl+3", Page::signFile},
        {"ctrl+4", Page::verify},        {"ctrl+5", Page::documentTools},
        {"ctrl+6", Page::deskAwaiting},  {"ctrl+7", Page::deskSent},
        {"ctrl+8", Page::deskCompleted}, {"ctrl+9", Page::connectedAccounts},
        {"ctrl+0", Page::subscription},  {"ctrl+comma", Page::settings},
        {"ctrl+1", Page::overview},      {"F1", Page::help},
        {"ctrl+4", Page::verify},        {"ctrl+shift+slash", Page::help},
        {"ctrl+1", Page::overview},
    };
    for (const Case& c : cases) {
        xdotool({"key", c.keys});
        EXPECT_TRUE(waitUntil([&] { return model.page() == c.page; }, 3000))
            << c.keys << " shows " << rawValue(model.page());
    }
    // Alt+Ctrl+2 is no shortcut.
    xdotool({"key", "ctrl+alt+2"});
    QTest::qWait(150);
    EXPECT_EQ(model.page(), Page::overview);

    // Ctrl+R reads the card.
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    const int reads = card.reads;
    xdotool({"key", "ctrl+r"});
    EXPECT_TRUE(waitUntil([&] { return card.reads == reads + 1 && !model.reading(); }));

    // Ctrl+O on the verification page opens its file chooser; Escape cancels it.
    xdotool({"key", "ctrl+4"});
    ASSERT_TRUE(waitUntil([&] { return model.page() == Page::verify; }));
    QString chooser;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !chooser.isEmpty() || !viewable(dialog->winId())) return;
        chooser = dialog->windowTitle();
        xdotool({"windowfocus", "--sync", std::to_string(dialog->winId())});
        xdotool({"key", "Escape"});
    });
    cancel.start(50);
    xdotool({"key", "ctrl+o"});
    ASSERT_TRUE(waitUntil([&] { return !chooser.isEmpty(); }));
    EXPECT_EQ(chooser, text("main_verify_picker_title"));
    ASSERT_TRUE(waitUntil([&] { return !QApplication::activeModalWidget(); }));
    cancel.stop();
    EXPECT_EQ(model.page(), Page::verify);
    focus(frame_.get());

    // Ctrl+Shift+P opens the PIN window; a shortcut pressed there is not the main window's.
    const int dialogs = ui::ModalDialog::openCount();
    xdotool({"key", "ctrl+shift+p"});
    ASSERT_TRUE(waitUntil([&] { return ui::ModalDialog::openCount() == dialogs + 1; }));
    QWidget* pinWindow = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == text("win_pin_title")) pinWindow = w;
        return pinWindow && viewable(pinWindow->winId());
    }));
    focus(pinWindow);
    xdotool({"key", "ctrl+1"});
    QTest::qWait(150);
    EXPECT_EQ(model.page(), Page::verify);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitUntil([&] { return ui::ModalDialog::openCount() == dialogs; }));

    // Ctrl+W closes the main window.
    focus(frame_.get());
    xdotool({"key", "ctrl+w"});
    EXPECT_TRUE(waitUntil([&] { return !viewable(frame_->winId()); }));
    EXPECT_FALSE(frame_->isVisible());
}

TEST_F(MainWindowOnX, TrayMenuItemsAct) {
    TrayItem tray(model, bridge);
    tray.show();
    ASSERT_TRUE(waitUntil([&] { return trayItem().has_value(); }));
    // Opens the tray menu and clicks the item of that name; false (with the failure recorded)
    // when the menu or the item never came, so the test stops there instead of going on blind.
    const auto choose = [&](const char* name) -> bool {
        QMenu& menu = tray.menu();
        // Under full load a press on the tray icon was seen to be lost: press again while the
        // menu has not come up, as a person would.
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            const Window item = *trayItem();
            clickAt({item.x + item.width / 2, item.y + item.height / 2}, 3);
            shown = waitUntil([&] { return menu.isVisible() && viewable(menu.winId()); }, 5000);
        }
        if (!shown) {
            ADD_FAILURE() << "the tray menu did not open for " << name;
            return false;
        }
        QAction* action = menu.findChild<QAction*>(QString::fromLatin1(name));
        if (!action)
            for (QAction* a : menu.actions())
                if (a->objectName() == QLatin1String(name)) action = a;
        if (!action) {
            ADD_FAILURE() << "no tray item " << name;
            return false;
        }
        clickAt(menu.mapToGlobal(menu.actionGeometry(action).center()));
        if (!waitUntil([&] { return !menu.isVisible(); })) {
            ADD_FAILURE() << "the tray menu stayed open after " << name;
            return false;
        }
        return true;
    };

    // Open: the overview in the main window, from any page.
    model.setPage(Page::history);
    ASSERT_TRUE(choose("tray-open"));
    EXPECT_TRUE(waitUntil([&] { return viewable(frame_->winId()); }));
    EXPECT_EQ(model.page(), Page::overview);
    struct Case {
        const char* item;
        Page page;
    } pages[] = {
        {"tray-desk", Page::deskAwaiting},
        {"tray-signPDF", Page::signPDF},
        {"tray-signFile", Page::signFile},
        {"tray-verify", Page::verify},
    };
    for (const Case& c : pages) {
        ASSERT_TRUE(choose(c.item));
        EXPECT_EQ(model.page(), c.page) << c.item;
        EXPECT_TRUE(frame_->isVisible());
    }
    // The desk item reads the count awaiting.
    tray.refresh();
    EXPECT_EQ(tray.menu().actions()[1]->text(),
              QString::fromStdString(localizedFormat("desk_tray_awaiting_count", "3")));

    // The main window closed: an item opens it again on its page.
    frame_->close();
    ASSERT_TRUE(waitUntil([&] { return !viewable(frame_->winId()); }));
    ASSERT_TRUE(choose("tray-signPDF"));
    EXPECT_TRUE(waitUntil([&] { return viewable(frame_->winId()); }));
    EXPECT_EQ(model.page(), Page::signPDF);

    // The PIN item opens the PIN window; the version item the version window.
    const int dialogs = ui::ModalDialog::openCount();
    ASSERT_TRUE(choose("tray-pin"));
    EXPECT_TRUE(waitUntil([&] { return ui::ModalDialog::openCount() == dialogs + 1; }));
    ASSERT_TRUE(choose("tray-version"));
    ASSERT_TRUE(waitUntil([] { return ui::ToolWindow::window("version") != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return viewable(ui::ToolWindow::window("version")->winId()); }));
}

TEST_F(MainWindowOnX, SettingsSwitchesWriteTheirFilesAndMarkers) {
    model.setPage(Page::settings);
    showAndFocus();
    QWidget* window = frame_.get();
    // Switches built again are shown a moment after they are made.
    const auto toggle = [&](const char* name) {
        return qobject_cast<ui::ToggleSwitch*>(shown(window, name));
    };
    const auto flip = [&](const char* name) {
        ui::ToggleSwitch* before = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (before = toggle(name)) != nullptr; })) << name;
        const bool was = before->isChecked();
        click(before);
        // The groups are built again from the stored state after every switch.
        ASSERT_TRUE(waitUntil([&] {
            ui::ToggleSwitch* now = toggle(name);
            return now && now != before && now->isChecked() != was;
        })) << name;
    };

    // Start at login: the autostart entry, and the off marker when switched off.
    const auto entry = config.path() / "autostart" / "tavremul.desktop";
    flip("settings-launch-at-login");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(readText(entry).find("--arka-plan"), std::string::npos);
    flip("settings-launch-at-login");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(std::filesystem::exists(folder.folder() / "oturum-baslangici-kapali"));

    // The global shortcut: registered on this X server, the choice in its file.
    flip("settings-global-shortcut");
    EXPECT_EQ(readText(folder.folder() / "global-shortcut.txt"), "on");
    EXPECT_TRUE(GlobalHotKey::isRegistered());
    flip("settings-global-shortcut");
    EXPECT_EQ(readText(folder.folder() / "global-shortcut.txt"), "off");
    EXPECT_FALSE(GlobalHotKey::isRegistered());

    // Crash reports: the off marker.
    const auto crashOff = folder.folder() / "cokme-raporu-kapali";
    flip("settings-crash-reports");
    EXPECT_TRUE(std::filesystem::exists(crashOff));
    flip("settings-crash-reports");
    EXPECT_FALSE(std::filesystem::exists(crashOff));

    // Appearance "dark" and language "English": stored, and the window's texts follow.
    const auto picker = [&](const char* name) {
        ui::SegmentedPicker* found = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            return (found = qobject_cast<ui::SegmentedPicker*>(shown(window, name))) != nullptr;
        })) << name;
        return found;
    };
    ASSERT_TRUE(picker("settings-appearance"));
    click(picker("settings-appearance")->segments()[2]);
    ASSERT_TRUE(waitUntil(
        [] { return UserDefaults::standard().text(UserDefaults::appearanceKey) == "dark"; }));
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::dark);
    ASSERT_TRUE(picker("settings-language"));
    click(picker("settings-language")->segments()[1]);
    ASSERT_TRUE(waitUntil([&] {
        const auto file = folder.folder() / "language.txt";
        return std::filesystem::exists(file) && readText(file) == "en";
    }));
    EXPECT_TRUE(waitUntil([&] {
        auto* now = qobject_cast<ui::SegmentedPicker*>(shown(window, "settings-language"));
        return now && now->current() == 1 && now->segments()[1]->text() == "English";
    }));
    ui::applyAppearance(ui::Appearance::light);
}

TEST_F(MainWindowOnX, TheTourShowsOnceAndItsMarkerIsWrittenOnClose) {
    const auto marker = Tour::seenMarker();
    MainWindowView::setTourDelayForTesting(std::chrono::milliseconds(100));
    frame_->show();
    ASSERT_TRUE(waitUntil([] { return ui::ToolWindow::window("tour") != nullptr; }));
    QWidget* tour = ui::ToolWindow::window("tour");
    ASSERT_TRUE(waitUntil([&] { return viewable(tour->winId()); }));
    EXPECT_EQ(tour->windowTitle(), Tour::windowTitle(0));
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Next, then Skip: the window goes and the marker is written.
    const auto button = [&](const char* name) {
        QAbstractButton* found = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (found = shown<QAbstractButton>(tour, name)); }))
            << name;
        return found;
    };
    click(button("tour-next"));
    ASSERT_TRUE(waitUntil([&] { return tour->windowTitle() == Tour::windowTitle(1); }));
    const WId id = tour->winId();
    click(button("tour-skip"));
    ASSERT_TRUE(waitUntil([] { return ui::ToolWindow::window("tour") == nullptr; }));
    EXPECT_FALSE(viewable(id));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Seen: the window comes on screen again without it.
    frame_->close();
    ASSERT_TRUE(waitUntil([&] { return !viewable(frame_->winId()); }));
    frame_->show();
    ASSERT_TRUE(waitUntil([&] { return viewable(frame_->winId()); }));
    QTest::qWait(400);
    EXPECT_EQ(ui::ToolWindow::window("tour"), nullptr);
}
