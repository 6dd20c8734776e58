// The main window on the offscreen platform: the shortcut table and its monitor, the sidebar in
// every desk state with its badge and tooltips, the tray menu and tooltip, the settings page's
// switches and pickers, the tour and its marker, the language switch that rebuilds every
// visible text, and the off-screen snapshot.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <set>

#include "DeskState.h"
#include "PdfIncrementalFixture.h"
#include "QtTestApp.h"
#include "Screenshots.h"
#include "ShellTestParts.h"
#include "SoftHsmToken.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desktop/DesktopSession.h"
#include "app/desktop/GlobalHotKey.h"
#include "app/desktop/KeyringNotice.h"
#include "app/desktop/TrayNotice.h"
#include "app/model/QtTranslations.h"
#include "app/model/UserDefaults.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignPage.h"
#include "app/pages/SignatureAppearanceCard.h"
#include "app/shell/AppCommands.h"
#include "app/shell/MainWindowFrame.h"
#include "app/shell/MainWindowView.h"
#include "app/shell/MenuBarMenu.h"
#include "app/shell/PageHost.h"
#include "app/shell/PageRouter.h"
#include "app/shell/SettingsPage.h"
#include "app/shell/Sidebar.h"
#include "app/shell/TrayItem.h"
#include "app/shell/WindowSnapshotView.h"
#include "app/support/Guides.h"
#include "app/support/HealthCheckWindow.h"
#include "app/support/HelpPage.h"
#include "app/window/Alert.h"
#include "app/window/KeyboardShortcuts.h"
#include "app/window/MainWindow.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/SiteLinks.h"
#include "app/window/Tour.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "secrets/PinSession.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "ui/Controls.h"
#include "ui/ModalDialog.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;
using Action = KeyboardShortcuts::Action;
namespace fs = std::filesystem;

namespace {

// Addresses given to QDesktopServices::openUrl.
class OpenedAddresses : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

QString windowText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Every test starts in Turkish, in its own support folder, with no desk source, and leaves the
// shared state as it found it.
class MainWindowTest : public ::testing::Test, protected QuietWindowState {
protected:
    void SetUp() override {
        AppLanguage::set("tr");
        test::setDeskState({});
        // No tour unless a test asks for it.
        MainWindowView::setTourDelayForTesting(std::chrono::hours(1));
        Alert::setHookForTesting([this](const QString& message, const QString& informative) {
            alerts.push_back({message, informative});
        });
        // Closing a window says nothing to the desktop's notification server.
        TrayNotice::setNotifyForTesting([](const std::string&, const std::string&) {});
    }
    void TearDown() override {
        // A window that came up reads the card on a worker; that read uses the card and the
        // model of this fixture, so it must end before they go.
        waitUntil([this] { return !model.reading(); });
        drainSharedQueue();
        Alert::setHookForTesting({});
        TrayNotice::setNotifyForTesting({});
        MainWindowView::setTourDelayForTesting(MainWindowView::tourDelay);
        test::setDeskState({});
        PinSession::set("", std::nullopt);
        for (const char* id : {"tour", "version"})
            if (QWidget* w = ui::ToolWindow::window(QString::fromLatin1(id))) w->close();
        QApplication::closeAllWindows();
        waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000);
        AppLanguage::set("tr");
    }

    static void linkedDesk(int awaiting = 0, bool menuCount = true) {
        test::setDeskState({{DeskSource::tavremul}, true, awaiting, menuCount});
    }
    static void configuredDesk() { test::setDeskState({{DeskSource::marovelt}, false, 0, true}); }

    std::vector<std::pair<QString, QString>> alerts;
};

KeyboardShortcuts::KeyPress press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier,
                                  QString typed = {}) {
    return {key, modifiers, typed};
}

// Every text a person sees in a window now: labels, button titles, tooltips, accessible names
// of the sidebar rows and the menu bar's items.
std::set<QString> visibleTexts(QWidget* window) {
    std::set<QString> texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && !label->text().isEmpty()) texts.insert(label->text());
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(window)) continue;
        if (!button->text().isEmpty()) texts.insert(button->text());
        if (!button->toolTip().isEmpty()) texts.insert(button->toolTip());
    }
    for (QMenuBar* bar : window->findChildren<QMenuBar*>()) {
        for (QAction* menu : bar->actions()) {
            texts.insert(menu->text());
            if (menu->menu())
                for (QAction* item : menu->menu()->actions())
                    if (!item->isSeparator()) texts.insert(item->text());
        }
    }
    return texts;
}

QStringList menuTexts(QMenu& menu) {
    QStringList out;
    for (QAction* action : menu.actions()) out << (action->isSeparator() ? "-" : action->text());
    return out;
}

// Makes a window the active one, as a click on it would: its window-wide keys work then.
void activate(QWidget* window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    waitUntil([window] { return window->isActiveWindow(); }, 2000);
}

QAction* menuItem(QMenu& menu, const char* name) {
    for (QAction* action : menu.actions())
        if (action->objectName() == QLatin1String(name)) return action;
    return nullptr;
}

}  // namespace

TEST(KeyboardShortcuts, KeyPressesToActions) {
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    const Qt::KeyboardModifiers alt = Qt::AltModifier;
    struct Case {
        KeyboardShortcuts::KeyPress press;
        std::optional<Action> action;
    } cases[] = {
        {press(Qt::Key_1), Action::overview},
        {press(Qt::Key_2), Action::signPDF},
        {press(Qt::Key_3), Action::signFile},
        {press(Qt::Key_4), Action::verify},
        {press(Qt::Key_5), Action::documentTools},
        {press(Qt::Key_6), Action::deskAwaiting},
        {press(Qt::Key_7), Action::deskSent},
        {press(Qt::Key_8), Action::deskCompleted},
        {press(Qt::Key_9), Action::connectedAccounts},
        {press(Qt::Key_0), Action::subscription},
        {press(Qt::Key_3, ctrl | Qt::KeypadModifier), Action::signFile},
        {press(Qt::Key_Comma), Action::settings},
        {press(Qt::Key_O), Action::openFile},
        {press(Qt::Key_Return), Action::sign},
        {press(Qt::Key_Enter, ctrl | Qt::KeypadModifier), Action::sign},
        {press(Qt::Key_R), Action::refreshCard},
        {press(Qt::Key_W), Action::closeWindow},
        // Help: Ctrl+?, Ctrl+Shift+/ and F1 with any modifiers or none.
        {press(Qt::Key_Question, ctrl | shift), Action::help},
        {press(Qt::Key_Slash, ctrl | shift), Action::help},
        {press(Qt::Key_F1, {}), Action::help},
        {press(Qt::Key_F1), Action::help},
        {press(Qt::Key_F1, alt), Action::help},
        {press(Qt::Key_P, ctrl | shift), Action::pin},
        // Meta is not looked at; Alt and Shift make the digits no shortcuts.
        {press(Qt::Key_1, ctrl | Qt::MetaModifier), Action::overview},
        {press(Qt::Key_1, ctrl | alt), std::nullopt},
        {press(Qt::Key_Exclam, ctrl | shift), std::nullopt},
        {press(Qt::Key_1, ctrl | shift), std::nullopt},
        {press(Qt::Key_P), std::nullopt},
        {press(Qt::Key_1, {}), std::nullopt},
        {press(Qt::Key_Comma, {}), std::nullopt},
        {press(Qt::Key_X), std::nullopt},
        // The comma wherever the layout puts it.
        {press(Qt::Key_Odiaeresis, ctrl, ","), Action::settings},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyboardShortcuts::resolve(c.press), c.action)
            << QKeySequence(QKeyCombination(c.press.modifiers, Qt::Key(c.press.key))).toString();
    }
}

TEST(KeyboardShortcuts, NamedKeysOfPages) {
    struct Case {
        Page page;
        const char* shown;
    } cases[] = {
        {Page::overview, "Ctrl+1"},
        {Page::signPDF, "Ctrl+2"},
        {Page::documentTools, "Ctrl+5"},
        {Page::connectedAccounts, "Ctrl+9"},
        {Page::subscription, "Ctrl+0"},
        {Page::settings, "Ctrl+,"},
        {Page::help, "Ctrl+?"},
        {Page::history, ""},
        {Page::support, ""},
        {Page::about, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyboardShortcuts::shortcutText(c.page), QString::fromUtf8(c.shown))
            << rawValue(c.page);
    // Every action has a key, and each key resolves back to its action.
    const auto table = KeyboardShortcuts::bindings();
    ASSERT_EQ(table.size(), 17u);
    for (const auto& binding : table) {
        ASSERT_FALSE(binding.keys.isEmpty());
        for (const QKeySequence& key : binding.keys) {
            const QKeyCombination combination = key[0];
            EXPECT_EQ(KeyboardShortcuts::resolve(
                          press(combination.key(), combination.keyboardModifiers())),
                      binding.action)
                << key.toString();
        }
    }
}

TEST_F(MainWindowTest, SidebarRowsFollowTheDeskState) {
    const QList<Page> always = {Page::overview,     Page::signPDF,  Page::signFile,
                                Page::verify,       Page::history,  Page::documentTools,
                                Page::subscription, Page::settings, Page::help,
                                Page::support,      Page::about};
    const auto pagesOf = [](const Sidebar& sidebar) {
        QList<Page> pages;
        for (SidebarRow* row : sidebar.rows()) pages << row->page();
        return pages;
    };
    Sidebar sidebar(model);
    EXPECT_EQ(sidebar.width(), 232);
    // No desk source: no desk heading, no desk row.
    EXPECT_EQ(pagesOf(sidebar), always);
    EXPECT_EQ(sidebar.headings(), QStringList({windowText("main_nav_group_signature"),
                                               windowText("main_nav_group_tools")}));

    // Configured, not linked: the heading and the connected accounts.
    configuredDesk();
    QList<Page> expected = always;
    expected.insert(6, Page::connectedAccounts);
    EXPECT_EQ(pagesOf(sidebar), expected);
    EXPECT_EQ(sidebar.headings().size(), 3);
    EXPECT_EQ(sidebar.headings().last(), windowText("desk_nav_group"));

    // Linked: all four desk rows.
    linkedDesk();
    expected = always;
    for (Page page :
         {Page::connectedAccounts, Page::deskCompleted, Page::deskSent, Page::deskAwaiting})
        expected.insert(6, page);
    EXPECT_EQ(pagesOf(sidebar), expected);

    // And back.
    test::setDeskState({});
    EXPECT_EQ(pagesOf(sidebar), always);
}

TEST_F(MainWindowTest, SidebarBadgeSelectionAndTooltips) {
    Sidebar sidebar(model);
    const QString awaiting = windowText("desk_nav_awaiting");
    struct Case {
        int total;
        QString badge;  // empty: none
    } cases[] = {{0, ""}, {7, "7"}, {99, "99"}, {100, "99+"}, {1234, "99+"}};
    for (const Case& c : cases) {
        linkedDesk(c.total);
        SidebarRow* row = sidebar.row(Page::deskAwaiting);
        ASSERT_TRUE(row) << c.total;
        EXPECT_EQ(row->badge(), c.total);
        if (c.badge.isEmpty()) {
            EXPECT_EQ(row->accessibleName(), awaiting);
        } else {
            EXPECT_EQ(SidebarRow::badgeText(c.total), c.badge);
            EXPECT_EQ(row->accessibleName(), awaiting + " (" + c.badge + ")");
        }
        // Only the awaiting row carries the count.
        EXPECT_EQ(sidebar.row(Page::deskSent)->badge(), 0);
    }

    // Tooltips: the title, two spaces and the shortcut; the bare title without one.
    struct Tip {
        Page page;
        QString tooltip;
    } tips[] = {
        {Page::overview, windowText("main_nav_overview") + "  Ctrl+1"},
        {Page::deskAwaiting, awaiting + "  Ctrl+6"},
        {Page::subscription, windowText("main_nav_subscription") + "  Ctrl+0"},
        {Page::settings, windowText("main_nav_settings") + "  Ctrl+,"},
        {Page::help, windowText("main_nav_help_legal") + "  Ctrl+?"},
        {Page::history, windowText("main_nav_history")},
        {Page::support, windowText("main_nav_support")},
        {Page::about, windowText("main_nav_about")},
    };
    for (const Tip& tip : tips) EXPECT_EQ(sidebar.row(tip.page)->toolTip(), tip.tooltip);

    // The selection follows the page, however it changes; a click sets the row's page.
    EXPECT_TRUE(sidebar.row(Page::overview)->selected());
    model.setPage(Page::verify);
    EXPECT_TRUE(sidebar.row(Page::verify)->selected());
    EXPECT_FALSE(sidebar.row(Page::overview)->selected());
    sidebar.row(Page::history)->click();
    EXPECT_EQ(model.page(), Page::history);
    sidebar.row(Page::history)->click();  // the same page again
    EXPECT_EQ(model.page(), Page::history);
    const QList<SidebarRow*> rows = sidebar.rows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](SidebarRow* r) { return r->selected(); }),
              1);

    // The status line follows the model.
    EXPECT_EQ(sidebar.statusText(), windowText("main_no_reader"));
    model.readCard();
    EXPECT_EQ(sidebar.statusText(), windowText("main_card_reading"));
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    EXPECT_EQ(sidebar.statusText(), windowText("main_no_reader"));

    // The site link in the interface language.
    EXPECT_EQ(Sidebar::siteAddress(), SiteLinks::siteRoot() + "tr/index.html");
    AppLanguage::set("en");
    EXPECT_EQ(Sidebar::siteAddress(), SiteLinks::siteRoot() + "en/index.html");
    EXPECT_EQ(SiteLinks::url(SiteLinks::Page::privacy, "de"),
              SiteLinks::siteRoot() + "en/legal/privacy.html");
    EXPECT_EQ(SiteLinks::url(SiteLinks::Page::faq, "tr"), SiteLinks::siteRoot() + "tr/faq.html");
}

// The link button shows its title as plain text, names the whole address in its tooltip and
// hands exactly that address to the desktop on a click or on Return.
TEST_F(MainWindowTest, SiteLinkButtonOpensItsAddress) {
    OpenedAddresses sink;
    QDesktopServices::setUrlHandler("https", &sink, "open");
    const QString address = SiteLinks::url(SiteLinks::Page::support, "tr");
    SiteLinkButton link("<b>Destek</b>", address);
    EXPECT_EQ(link.textFormat(), Qt::PlainText);
    EXPECT_EQ(link.text(), "<b>Destek</b>");
    EXPECT_EQ(link.toolTip(), address);
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
    link.show();
    QTest::mouseClick(&link, Qt::LeftButton);
    QTest::keyClick(&link, Qt::Key_Return);
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(sink.opened, (QList<QUrl>{QUrl(address), QUrl(address)}));
}

TEST_F(MainWindowTest, ShortcutsInTheMainWindow) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    MainWindowView* view = frame.view();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->keys().running());
    QWidget* target = view->sidebar();  // any widget of the window

    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::ControlModifier) {
        QTest::keyClick(target, k, m);
        target = view->sidebar();  // rows may have been built again
    };
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Page page;
    } pages[] = {
        {Qt::Key_2, Qt::ControlModifier, Page::signPDF},
        {Qt::Key_3, Qt::ControlModifier, Page::signFile},
        {Qt::Key_4, Qt::ControlModifier, Page::verify},
        {Qt::Key_5, Qt::ControlModifier, Page::documentTools},
        {Qt::Key_0, Qt::ControlModifier, Page::subscription},
        {Qt::Key_Comma, Qt::ControlModifier, Page::settings},
        {Qt::Key_1, Qt::ControlModifier, Page::overview},
        {Qt::Key_F1, Qt::NoModifier, Page::help},
        {Qt::Key_1, Qt::ControlModifier | Qt::MetaModifier, Page::overview},
        {Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, Page::help},
    };
    for (const Case& c : pages) {
        key(c.key, c.modifiers);
        EXPECT_EQ(model.page(), c.page) << QKeySequence(c.key).toString();
    }

    // The desk pages only when they are available.
    model.setPage(Page::history);
    key(Qt::Key_6);
    key(Qt::Key_9);
    EXPECT_EQ(model.page(), Page::history);
    configuredDesk();
    key(Qt::Key_6);
    EXPECT_EQ(model.page(), Page::history);
    key(Qt::Key_9);
    EXPECT_EQ(model.page(), Page::connectedAccounts);
    linkedDesk(3);
    for (auto [k, page] :
         {std::pair{Qt::Key_6, Page::deskAwaiting}, std::pair{Qt::Key_7, Page::deskSent},
          std::pair{Qt::Key_8, Page::deskCompleted}}) {
        key(k);
        EXPECT_EQ(model.page(), page);
    }
    // A desk list that stops being available gives way to the overview; the connected
    // accounts stay while a source is configured.
    configuredDesk();
    EXPECT_EQ(model.page(), Page::overview);
    model.setPage(Page::connectedAccounts);
    test::setDeskState({});
    EXPECT_EQ(model.page(), Page::connectedAccounts);

    // Alt+Ctrl+1 is passed on.
    model.setPage(Page::about);
    key(Qt::Key_1, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(model.page(), Page::about);

    // Ctrl+O on the overview goes to the PDF sign page.
    model.setPage(Page::overview);
    key(Qt::Key_O);
    EXPECT_EQ(model.page(), Page::signPDF);
    // On the verification page it opens the verification's file chooser (answered here by
    // cancelling it).
    QString chooser;
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            chooser = dialog->windowTitle();
            dialog->reject();
        }
    });
    cancel.start(20);
    model.setPage(Page::verify);
    key(Qt::Key_O);
    EXPECT_EQ(model.page(), Page::verify);
    EXPECT_EQ(chooser, windowText("main_verify_picker_title"));
    cancel.stop();

    // Ctrl+R reads the card, but not while a read runs.
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    const int reads = card.reads;
    key(Qt::Key_R);
    key(Qt::Key_R);
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    EXPECT_EQ(card.reads, reads + 1);

    // Ctrl+Return reaches the page (a shortcut of the window stands in for the sign button).
    QShortcut sign(QKeySequence(Qt::CTRL | Qt::Key_Return), &frame);
    QSignalSpy signs(&sign, &QShortcut::activated);
    activate(&frame);
    QTest::keyClick(&frame, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(signs.count(), 1);

    // Ctrl+Shift+P opens the PIN window; closing it raises the PIN revision.
    const int dialogs = ui::ModalDialog::openCount();
    const int pinRevision = AppModel::shared().pinRevision();
    key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(ui::ModalDialog::openCount(), dialogs + 1);
    // A key press in that other window is no shortcut.
    QWidget* pinWindow = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == windowText("win_pin_title")) pinWindow = w;
    ASSERT_TRUE(pinWindow);
    model.setPage(Page::about);
    QTest::keyClick(pinWindow, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(model.page(), Page::about);
    activate(pinWindow);
    QTest::keyClick(pinWindow, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return ui::ModalDialog::openCount() == dialogs; }));
    EXPECT_EQ(AppModel::shared().pinRevision(), pinRevision + 1);

    // Ctrl+W closes the window, and the shortcuts stop with it.
    key(Qt::Key_W);
    EXPECT_FALSE(frame.isVisible());
    EXPECT_FALSE(view->keys().running());
    frame.show();
    EXPECT_TRUE(view->keys().running());
}

// Keyboard users: Return and Enter open the focused sidebar row (Space did, Return did not);
// Ctrl+Return stays the window's sign shortcut.
TEST_F(MainWindowTest, ReturnOpensTheFocusedSidebarRow) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    activate(&frame);
    for (auto [key, page] :
         {std::pair{Qt::Key_Return, Page::settings}, std::pair{Qt::Key_Enter, Page::verify}}) {
        model.setPage(Page::overview);
        SidebarRow* row = frame.view()->sidebar()->row(page);
        ASSERT_TRUE(row);
        row->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_TRUE(waitUntil([&] { return model.page() == page; }, 2000))
            << QKeySequence(key).toString();
    }
}

// Every tab stop of the overview shows where the focus is: the stop's surroundings look
// different with the focus than without it.
TEST_F(MainWindowTest, EveryTabStopOfTheOverviewShowsItsFocus) {
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        ui::applyAppearance(appearance);
        MainWindowFrame frame(model, bridge);
        frame.resize(MainWindow::defaultSize);
        frame.show();
        activate(&frame);
        model.setPage(Page::overview);
        QCoreApplication::processEvents();
        // A card read still under way would rebuild the overview's groups under the walk below.
        ASSERT_TRUE(test::waitUntil([&] { return !model.reading(); }));
        QCoreApplication::processEvents();
        // The tab stops in chain order, from the first sidebar row; a stop that a late rebuild
        // takes away is passed over.
        std::vector<QPointer<QWidget>> stops;
        QWidget* start = frame.view()->sidebar()->row(Page::overview);
        ASSERT_TRUE(start);
        for (QWidget* w = start; stops.size() < 80;) {
            if (w->isVisibleTo(&frame) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
                stops.push_back(w);
            w = w->nextInFocusChain();
            if (w == start) break;
        }
        EXPECT_GE(stops.size(), 10u);
        QStringList unmarked;
        for (const QPointer<QWidget>& kept : stops) {
            if (!kept) continue;
            QWidget* stop = kept.data();
            QWidget* around = stop->parentWidget() ? stop->parentWidget() : stop;
            const QRect area = QRect(stop->mapTo(around, QPoint(0, 0)), stop->size())
                                   .adjusted(-3, -3, 3, 3)
                                   .intersected(around->rect());
            frame.setFocus(Qt::OtherFocusReason);
            QCoreApplication::processEvents();
            const QImage before = around->grab(area).toImage();
            stop->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            const QImage after = around->grab(area).toImage();
            if (before == after)
                unmarked << QString::fromLatin1(stop->metaObject()->className()) + " " +
                                stop->objectName() + " " + stop->accessibleName();
        }
        EXPECT_TRUE(unmarked.isEmpty()) << unmarked.join(" | ").toStdString();
    }
    ui::applyAppearance(ui::Appearance::light);
}

// The first close of the window says, once, that the application goes on in the tray.
TEST_F(MainWindowTest, TheFirstCloseSaysOnceThatTheApplicationGoesOn) {
    std::vector<std::pair<std::string, std::string>> notices;
    TrayNotice::setNotifyForTesting([&](const std::string& title, const std::string& body) {
        notices.emplace_back(title, body);
    });
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    for (int i = 0; i < 2; ++i) {
        frame.show();
        frame.close();
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, localizedFormat("tray_notice_title"));
    EXPECT_TRUE(notices[0].second == localizedFormat("tray_notice_body") ||
                notices[0].second == localizedFormat("tray_notice_body_no_tray"));
    EXPECT_TRUE(fs::exists(supportFolder() / "pencere-kapatildi"));
}

// F1 is in the shortcut guide beside Ctrl+?; on a Wayland session the global shortcut is
// shown unavailable with the reason, and its switch cannot be turned on.
TEST_F(MainWindowTest, ShortcutGuideNamesF1AndWaylandShowsTheHotKeyUnavailable) {
    EXPECT_TRUE(ShortcutGuide::keyText(Action::help).endsWith(QStringLiteral(" / F1")))
        << ShortcutGuide::keyText(Action::help);
    EXPECT_FALSE(ShortcutGuide::keyText(Action::settings).contains(QLatin1Char('/')));
    {
        ScopedEnv session("XDG_SESSION_TYPE", "x11");
        ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
        EXPECT_FALSE(GlobalHotKey::unavailableReason());
    }
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    ASSERT_TRUE(GlobalHotKey::unavailableReason());
    EXPECT_EQ(*GlobalHotKey::unavailableReason(),
              localizedFormat("settings_global_shortcut_wayland", GlobalHotKey::combinationText()));
    EXPECT_TRUE(ShortcutGuide::globalLabel().endsWith(windowText("shortcuts_global_unavailable")));
    // No grab is made: under XWayland it would fire only while our own window has the focus.
    fs::create_directories(GlobalHotKey::file().parent_path());
    test::writeFile(GlobalHotKey::file(), std::string("on"));
    EXPECT_EQ(GlobalHotKey::start(), GlobalHotKey::unavailableReason());
    EXPECT_EQ(GlobalHotKey::set(true), GlobalHotKey::unavailableReason());
    EXPECT_FALSE(GlobalHotKey::isRegistered());
    EXPECT_FALSE(GlobalHotKey::isOn());

    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    model.setPage(Page::settings);
    QCoreApplication::processEvents();
    auto* hotKey = frame.findChild<QAbstractButton*>("settings-global-shortcut");
    ASSERT_TRUE(hotKey);
    EXPECT_FALSE(hotKey->isEnabled());
    EXPECT_FALSE(hotKey->isChecked());
    std::set<QString> texts = visibleTexts(&frame);
    EXPECT_TRUE(texts.count(QString::fromStdString(*GlobalHotKey::unavailableReason())));
}

// The tray's card line counts a token the PKCS#11 driver lists while the reader service sees
// none, as the overview does.
TEST_F(MainWindowTest, TrayCountsATokenOnlyTheDriverLists) {
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return bridge.checked(); }));
    EXPECT_EQ(bridge.statusLine(), windowText("main_no_reader"));
    QSignalSpy polled(&bridge, &CardMonitorBridge::polled);
    bridge.setTokens({"Ayşe Yılmaz"});
    EXPECT_GE(polled.count(), 1);
    EXPECT_EQ(bridge.statusLine().toStdString(),
              localizedFormat("tray_card_inserted", std::string("Ayşe Yılmaz")));
    bridge.setTokens({});
    EXPECT_EQ(bridge.statusLine(), windowText("main_no_reader"));
}

// A card only the PKCS#11 driver sees (a SoftHSM2 token, no reader service) pulled out and put
// back while no signing run goes on: the card monitor's next poll finds the change, and the
// window's card state (the model, the sidebar's line) follows with nothing else to prompt it.
// The monitor is driven poll by poll; its worker polls every 1.5 s, so a change shows within 2 s.
TEST_F(MainWindowTest, ACardTheDriverAloneSeesIsFollowedOutsideASigningRun) {
    static_assert(CardMonitor::defaultInterval < std::chrono::seconds(2));
    SignerCards cards;
    CardSelection::setSelectedSerial(cards.rsa);
    const fs::path tokens = cards.hsm->folder() / "tokens";
    const fs::path away = cards.hsm->folder() / "tokens.away";
    AppModel product;  // the engine's card layer
    CardMonitor probing(std::make_shared<NoReaders>(), std::chrono::hours(1),
                        &CardMonitor::driverTokens);
    CardMonitorBridge probed(probing);
    {
        MainWindowFrame frame(product, probed);
        frame.show();
        // The sidebar makes its status line anew when the card changes.
        const auto statusText = [&frame] {
            QLabel* status = shown<QLabel>(&frame, "sidebar-status");
            return status ? status->text() : QString();
        };
        // The window's first read starts the driver and finds the card.
        ASSERT_TRUE(waitUntil([&] { return !product.reading() && product.certificate(); }, 20000));
        const QString owner = product.sidebarStatus().text;
        probing.pollNow();  // the monitor learns the token list as it is

        struct Step {
            const char* what;
            fs::path from, to;
            bool present;
        };
        for (const Step& step :
             {Step{"pulled out", tokens, away, false}, Step{"put back", away, tokens, true},
              Step{"pulled out again", tokens, away, false}}) {
            SCOPED_TRACE(step.what);
            fs::rename(step.from, step.to);
            probing.pollNow();
            ASSERT_TRUE(waitUntil(
                [&] {
                    return !product.reading() && product.cardPresent() == step.present &&
                           bool(product.certificate()) == step.present;
                },
                20000));
            const QString expected = step.present ? owner : windowText("main_no_reader");
            EXPECT_TRUE(waitUntil([&] { return statusText() == expected; }, 5000))
                << statusText().toStdString();
        }
        fs::rename(away, tokens);
    }
    drainSharedQueue();
    CardSelection::setSelectedSerial(std::nullopt);
}

// Without a keyring the user hears once what that means; a keyring that works again makes a
// later loss heard again; a failed PIN save in a run that has not told yet tells.
TEST_F(MainWindowTest, AMissingKeyringIsToldOnce) {
    int told = 0;
    KeyringNotice::setNotifyForTesting([&](const std::string& title, const std::string& body) {
        ++told;
        EXPECT_EQ(title, localizedFormat("keyring_missing_title"));
        EXPECT_EQ(body, localizedFormat("keyring_missing_body"));
    });
    EXPECT_FALSE(KeyringNotice::afterProbe(SilentKeychain::statusItemNotFound));
    EXPECT_TRUE(KeyringNotice::afterProbe(SilentKeychain::statusNotAvailable));
    EXPECT_FALSE(KeyringNotice::afterProbe(SilentKeychain::statusNotAvailable));
    KeyringNotice::afterFailedSave();
    EXPECT_EQ(told, 1);
    // The next start: the marker keeps it quiet.
    KeyringNotice::setNotifyForTesting([&](const std::string&, const std::string&) { ++told; });
    EXPECT_FALSE(KeyringNotice::afterProbe(SilentKeychain::statusInteractionNotAllowed));
    EXPECT_EQ(told, 1);
    // Saving a PIN fails in that run: said then.
    KeyringNotice::afterFailedSave();
    KeyringNotice::afterFailedSave();
    EXPECT_EQ(told, 2);
    // A start with a working keyring, then one without: told again.
    KeyringNotice::setNotifyForTesting([&](const std::string&, const std::string&) { ++told; });
    EXPECT_FALSE(KeyringNotice::afterProbe(SilentKeychain::statusSuccess));
    KeyringNotice::setNotifyForTesting([&](const std::string&, const std::string&) { ++told; });
    EXPECT_TRUE(KeyringNotice::afterProbe(SilentKeychain::statusNotAvailable));
    EXPECT_EQ(told, 3);
    KeyringNotice::setNotifyForTesting({});
}

TEST_F(MainWindowTest, TrayMenuAndTooltip) {
    TrayItem tray(model, bridge);
    QMenu& menu = tray.menu();
    tray.refresh();
    const QString status = bridge.statusLine();
    // No desk source: no desk item; the PIN item asks for the PIN.
    EXPECT_EQ(menuTexts(menu),
              QStringList({windowText("tray_open"), status, "-", windowText("tray_pin_enter"), "-",
                           windowText("tray_sign_pdf"), windowText("tray_sign_file"),
                           windowText("tray_verify"), "-", windowText("tray_version_info"),
                           windowText("site_open_website"), "-", windowText("tray_quit")}));
    EXPECT_FALSE(menuItem(menu, "tray-status")->isEnabled());
    EXPECT_EQ(menuItem(menu, "tray-quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Configured but unlinked: still none.
    configuredDesk();
    EXPECT_FALSE(menuItem(menu, "tray-desk"));
    // Linked: the item after "open", with the count when the preference wants it.
    linkedDesk(4);
    Q_EMIT menu.aboutToShow();  // the menu is filled again whenever it opens
    ASSERT_TRUE(menuItem(menu, "tray-desk"));
    EXPECT_EQ(menu.actions()[1], menuItem(menu, "tray-desk"));
    EXPECT_EQ(menuItem(menu, "tray-desk")->text(),
              QString::fromStdString(localizedFormat("desk_tray_awaiting_count", "4")));
    linkedDesk(4, false);
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(menuItem(menu, "tray-desk")->text(), windowText("desk_tray_awaiting"));

    // The tooltip: the status after its first colon, then the desk suffix.
    struct Tip {
        QString status;
        std::optional<QString> suffix;
        QString tooltip;
    } tips[] = {
        {"Kart takılı: Akis", std::nullopt, "Tavremul \u2014 Akis"},
        {"No card in the reader", std::nullopt, "Tavremul \u2014 No card in the reader"},
        {"a: b: c ", std::nullopt, "Tavremul \u2014 b: c"},
        {"Card inserted: X", QString("1 document"), "Tavremul \u2014 X \u00b7 1 document"},
    };
    for (const Tip& t : tips) EXPECT_EQ(TrayItem::tooltip(t.status, t.suffix), t.tooltip);
    linkedDesk(1);
    tray.refresh();  // as the next card poll or desk change does
    EXPECT_EQ(tray.trayIcon().toolTip(),
              TrayItem::tooltip(status, windowText("desk_awaiting_one")));
    linkedDesk(1, false);
    tray.refresh();
    EXPECT_EQ(tray.trayIcon().toolTip(), TrayItem::tooltip(status));

    // The PIN item follows the session PIN.
    PinSession::set("123456", std::string("SERIAL1"));
    model.raisePinRevision();
    EXPECT_EQ(menuItem(menu, "tray-pin")->text(), windowText("tray_pin_change"));
    PinSession::set("", std::nullopt);
    model.raisePinRevision();
    EXPECT_EQ(menuItem(menu, "tray-pin")->text(), windowText("tray_pin_enter"));

    // The page items set the page (and open the window through the stored action).
    for (auto [name, page] :
         {std::pair{"tray-signPDF", Page::signPDF}, std::pair{"tray-signFile", Page::signFile},
          std::pair{"tray-verify", Page::verify}, std::pair{"tray-open", Page::overview},
          std::pair{"tray-desk", Page::deskAwaiting}}) {
        menuItem(menu, name)->trigger();
        EXPECT_EQ(model.page(), page) << name;
    }

    // Version information opens its window.
    menuItem(menu, "tray-version")->trigger();
    EXPECT_TRUE(ui::ToolWindow::window("version"));
}

TEST_F(MainWindowTest, SettingsHealthRowOpensTheHealthCheck) {
    std::atomic<int> checks = 0;
    HealthCheckWindow::setForTesting(
        HealthCheckWindow::Environment{[&checks] {
                                           ++checks;
                                           return std::vector<HealthCheck::Row>{};
                                       },
                                       {}});
    SettingsPage page(model);
    auto* row = shown<QAbstractButton>(&page, "settings-health-check");
    ASSERT_TRUE(row);
    row->click();
    QWidget* window = ui::ToolWindow::window(QStringLiteral("health"));
    ASSERT_TRUE(window);
    EXPECT_TRUE(waitUntil([&checks] { return checks == 1; }));
    window->close();
    waitUntil([] { return !ui::ToolWindow::window(QStringLiteral("health")); });
    HealthCheckWindow::setForTesting(std::nullopt);
}

TEST_F(MainWindowTest, SettingsSwitchesWriteTheirState) {
    SettingsPage page(model);
    const auto control = [&](const char* name) { return shown(&page, name); };
    const auto toggle = [&](const char* name) {
        auto* s = qobject_cast<ui::ToggleSwitch*>(control(name));
        EXPECT_TRUE(s) << name;
        return s;
    };
    EXPECT_EQ(page.revision(), 0);

    // Crash reports: off writes the marker, on removes it; the switch shows the file.
    const auto marker = folder.folder() / "cokme-raporu-kapali";
    ASSERT_TRUE(toggle("settings-crash-reports")->isChecked());
    toggle("settings-crash-reports")->click();
    EXPECT_TRUE(std::filesystem::exists(marker));
    // The time it was switched off, e.g. "2026-01-02T03:04:05.678Z".
    EXPECT_TRUE(std::regex_match(readText(marker),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
        << readText(marker);
    EXPECT_EQ(page.revision(), 1);
    EXPECT_FALSE(toggle("settings-crash-reports")->isChecked());
    toggle("settings-crash-reports")->click();
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(toggle("settings-crash-reports")->isChecked());

    // Start at login: on writes the autostart entry, off removes it and leaves the off marker.
    const auto entry = config.path() / "autostart" / "tavremul.desktop";
    const auto loginOff = folder.folder() / "oturum-baslangici-kapali";
    ASSERT_FALSE(toggle("settings-launch-at-login")->isChecked());
    toggle("settings-launch-at-login")->click();
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(toggle("settings-launch-at-login")->isChecked());
    toggle("settings-launch-at-login")->click();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(std::filesystem::exists(loginOff));
    EXPECT_FALSE(toggle("settings-launch-at-login")->isChecked());
    EXPECT_TRUE(alerts.empty());

    // The file-manager action: on installs the scripts, off removes them and leaves its marker.
    const auto nautilus = folder.dataHome() / "nautilus" / "scripts" / "Tavremul ile imzala";
    ASSERT_FALSE(toggle("settings-shell-menu")->isChecked());
    toggle("settings-shell-menu")->click();
    EXPECT_TRUE(std::filesystem::exists(nautilus));
    EXPECT_TRUE(toggle("settings-shell-menu")->isChecked());
    toggle("settings-shell-menu")->click();
    EXPECT_FALSE(std::filesystem::exists(nautilus));
    EXPECT_TRUE(std::filesystem::exists(folder.folder() / "sag-tik-kapali"));
    EXPECT_FALSE(toggle("settings-shell-menu")->isChecked());
    EXPECT_TRUE(alerts.empty());
    // The hot key cannot be had without an X server; its failure text comes under the row's
    // title, and the choice stays off.
    toggle("settings-global-shortcut")->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, windowText("settings_global_shortcut"));
    EXPECT_EQ(alerts[0].second, QString::fromStdString(GlobalHotKey::failureText()));
    EXPECT_FALSE(toggle("settings-global-shortcut")->isChecked());
    EXPECT_EQ(readText(folder.folder() / "global-shortcut.txt"), "off");
    EXPECT_EQ(page.revision(), 7);

    // The hot key is named as the user presses it, whatever the language.
    auto* hotKeyRow = control("settings-global-shortcut")->parentWidget();
    bool named = false;
    for (QLabel* label : hotKeyRow->findChildren<QLabel*>())
        named = named || label->text().contains("Ctrl+Alt+Shift+O");
    EXPECT_TRUE(named);

    // Appearance: the choice is stored and applied.
    auto* appearance = qobject_cast<ui::SegmentedPicker*>(control("settings-appearance"));
    ASSERT_TRUE(appearance);
    appearance->segments()[2]->click();
    EXPECT_EQ(UserDefaults::standard().text(UserDefaults::appearanceKey), "dark");
    EXPECT_EQ(ui::currentAppearance(), ui::Appearance::dark);
    EXPECT_EQ(page.revision(), 8);
    appearance = qobject_cast<ui::SegmentedPicker*>(control("settings-appearance"));
    EXPECT_EQ(appearance->current(), 2);
    appearance->segments()[1]->click();
    EXPECT_EQ(UserDefaults::standard().text(UserDefaults::appearanceKey), "light");

    // Language: stored, and the language revision raised; the same language again raises
    // nothing. The labels are the languages' own names.
    auto* language = qobject_cast<ui::SegmentedPicker*>(control("settings-language"));
    ASSERT_TRUE(language);
    EXPECT_EQ(language->segments()[0]->text(), QString::fromUtf8("T\u00fcrk\u00e7e"));
    EXPECT_EQ(language->segments()[1]->text(), "English");
    EXPECT_EQ(language->current(), 0);
    const int languageRevision = model.languageRevision();
    language->segments()[0]->click();
    EXPECT_EQ(model.languageRevision(), languageRevision);
    language->segments()[1]->click();
    EXPECT_EQ(model.languageRevision(), languageRevision + 1);
    EXPECT_EQ(readText(folder.folder() / "language.txt"), "en");

    // The shortcuts row opens the help page on its shortcuts section, once.
    model.setPage(Page::settings);
    qobject_cast<QAbstractButton*>(control("settings-shortcuts"))->click();
    EXPECT_EQ(model.page(), Page::help);
    EXPECT_EQ(HelpPage::openingSection(), HelpPage::Section::shortcuts);
    std::unique_ptr<QWidget> help(PageRouter::view(Page::help, model));
    ASSERT_TRUE(qobject_cast<HelpPage*>(help.get()));
    EXPECT_EQ(qobject_cast<HelpPage*>(help.get())->section(), HelpPage::Section::shortcuts);
    EXPECT_FALSE(HelpPage::openingSection().has_value());
    // The next help page opens on the first section.
    help.reset(PageRouter::view(Page::help, model));
    EXPECT_EQ(qobject_cast<HelpPage*>(help.get())->section(), HelpPage::Section::usage);
}

// The settings' alerts for a switch that could not do its work give the cause in the interface
// language, never the C library's words: a file stands where the autostart folder and the file
// manager's scripts folder should be.
TEST_F(MainWindowTest, SettingsAlertsGiveTheCauseInTheInterfaceLanguage) {
    writeFile(config.path() / "autostart", std::string("not a folder"));
    const fs::path scripts = folder.dataHome() / "nautilus" / "scripts";
    fs::create_directories(scripts.parent_path());
    writeFile(scripts, std::string("not a folder"));
    for (const char* language : {"tr", "en"}) {
        SCOPED_TRACE(language);
        AppLanguage::set(language);
        alerts.clear();
        SettingsPage page(model);
        for (const char* name : {"settings-launch-at-login", "settings-shell-menu"}) {
            auto* toggle = qobject_cast<ui::ToggleSwitch*>(shown(&page, name));
            ASSERT_TRUE(toggle) << name;
            toggle->click();
        }
        ASSERT_EQ(alerts.size(), 2u);
        const QString cause = windowText("error_sys_not_a_folder");
        for (const auto& alert : alerts) {
            EXPECT_TRUE(alert.second.contains(cause)) << alert.second.toStdString();
            EXPECT_FALSE(alert.second.contains(QString::fromUtf8(std::strerror(ENOTDIR))))
                << alert.second.toStdString();
        }
        EXPECT_TRUE(alerts[0].second.startsWith(
            QString::fromStdString(localizedFormat("settings_login_item_write_failed", "", ""))
                .left(12)));
    }
}

TEST_F(MainWindowTest, LanguageSwitchRebuildsEveryVisibleText) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    model.setPage(Page::settings);
    linkedDesk(2);
    frame.show();
    TrayItem tray(model, bridge);
    QApplication::processEvents();
    const std::set<QString> turkish = visibleTexts(&frame);
    const QStringList trayTurkish = menuTexts(tray.menu());
    ASSERT_TRUE(turkish.count(windowText("settings_title")));
    ASSERT_TRUE(turkish.count(windowText("main_nav_overview")));

    auto* language = shown<ui::SegmentedPicker>(&frame, "settings-language");
    ASSERT_TRUE(language);
    QPointer<QWidget> oldSidebar = frame.view()->sidebar();
    language->segments()[1]->click();
    ASSERT_TRUE(waitUntil([&] { return oldSidebar.isNull(); }));
    QApplication::processEvents();

    const std::set<QString> english = visibleTexts(&frame);
    EXPECT_TRUE(english.count("Settings"));
    EXPECT_TRUE(english.count("Overview"));
    EXPECT_TRUE(english.count("Help"));  // the menu bar's Help menu
    // Nothing Turkish is left but what reads the same in both languages.
    const std::set<QString> same = {"Tavremul", QString::fromUtf8("T\u00fcrk\u00e7e"),
                                    "English",  SiteLinks::siteHost(),
                                    "2",        QString(QChar(0x203A))};
    for (const QString& t : turkish) {
        if (english.count(t)) {
            EXPECT_TRUE(same.count(t)) << "still shown: " << t;
        }
    }
    // The tray menu too, and the page is still the settings page.
    const QStringList trayEnglish = menuTexts(tray.menu());
    EXPECT_EQ(trayEnglish[0], "Open Tavremul");
    EXPECT_NE(trayEnglish, trayTurkish);
    EXPECT_EQ(model.page(), Page::settings);
}

// Qt's own texts (the file dialog, message boxes) follow the interface language.
TEST_F(MainWindowTest, QtsOwnTextsFollowTheInterfaceLanguage) {
    const auto lookIn = [] { return QCoreApplication::translate("QFileDialog", "Look in:"); };
    ASSERT_EQ(AppLanguage::resolved().code, "tr");
    QtTranslations::follow(model);
    EXPECT_NE(lookIn(), QStringLiteral("Look in:"));
    EXPECT_FALSE(lookIn().isEmpty());
    ASSERT_TRUE(AppLanguage::set("en"));
    model.raiseLanguageRevision();
    EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
    ASSERT_TRUE(AppLanguage::set("tr"));
    model.raiseLanguageRevision();
    EXPECT_NE(lookIn(), QStringLiteral("Look in:"));
    // A language without a table leaves Qt's English.
    EXPECT_FALSE(QtTranslations::install("xx"));
    EXPECT_EQ(lookIn(), QStringLiteral("Look in:"));
    QtTranslations::install("tr");
}

TEST_F(MainWindowTest, TourShowsOnceAndWritesItsMarker) {
    const auto marker = Tour::seenMarker();
    EXPECT_EQ(marker, folder.folder() / "tanitim-goruldu");
    EXPECT_EQ(Tour::stepText(0), QString::fromStdString(localizedFormat("tour_step_of", "1", "4")));

    MainWindowView::setTourDelayForTesting(std::chrono::milliseconds(50));
    MainWindowFrame frame(model, bridge);
    frame.show();
    ASSERT_TRUE(waitUntil([] { return ui::ToolWindow::window("tour") != nullptr; }));
    QWidget* window = ui::ToolWindow::window("tour");
    auto* tour = window->findChild<TourView*>();
    ASSERT_TRUE(tour);
    activate(window);
    EXPECT_EQ(window->windowTitle(), Tour::windowTitle(0));
    EXPECT_TRUE(window->windowTitle().endsWith(Tour::stepText(0)));

    // Step 1: no Back, Left does nothing; Skip is there.
    EXPECT_FALSE(shown(window, "tour-back"));
    EXPECT_TRUE(shown(window, "tour-skip"));
    tour->back();
    EXPECT_EQ(tour->index(), 0);
    QTest::keyClick(tour, Qt::Key_Right);
    EXPECT_EQ(tour->index(), 1);
    EXPECT_EQ(window->windowTitle(), Tour::windowTitle(1));
    QTest::keyClick(tour, Qt::Key_Left);
    EXPECT_EQ(tour->index(), 0);
    for (int i = 0; i < 3; ++i) tour->next();
    QApplication::processEvents();
    // Step 4: no Skip; the main button reads "done".
    EXPECT_FALSE(shown(window, "tour-skip"));
    EXPECT_TRUE(shown(window, "tour-back"));
    EXPECT_EQ(shown<QAbstractButton>(window, "tour-next")->text(), windowText("tour_done"));
    // Opening it again while it is open keeps the step.
    Tour::show();
    EXPECT_EQ(tour->index(), 3);
    activate(window);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Right on the last step closes it, and closing writes the marker.
    QTest::keyClick(tour, Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] { return ui::ToolWindow::window("tour") == nullptr; }));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Seen: a later appearance schedules nothing.
    frame.hide();
    frame.show();
    QTest::qWait(200);
    EXPECT_EQ(ui::ToolWindow::window("tour"), nullptr);

    // The help page can still open it; Escape closes it and writes the marker again.
    std::filesystem::remove(marker);
    Tour::show();
    window = ui::ToolWindow::window("tour");
    ASSERT_TRUE(window);
    activate(window);
    QTest::keyClick(window->findChild<TourView*>(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return ui::ToolWindow::window("tour") == nullptr; }));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // Without the marker, a window closed before the delay shows no tour.
    std::filesystem::remove(marker);
    MainWindowView::setTourDelayForTesting(std::chrono::milliseconds(100));
    frame.hide();
    frame.show();
    frame.hide();
    QTest::qWait(250);
    EXPECT_EQ(ui::ToolWindow::window("tour"), nullptr);
}

// At the smallest window the card's status line stays in sight at the foot of the sidebar.
TEST_F(MainWindowTest, TheSmallestWindowKeepsTheCardStatusLine) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::minimumSize);
    frame.show();
    // The window reads the card on a worker and rebuilds the status line with what it found; a
    // rebuilt line comes on screen on the next turn of the event loop.
    QLabel* status = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        if (model.reading()) return false;
        status = frame.findChild<QLabel*>(QStringLiteral("sidebar-status"));
        return status && status->isVisible();
    }));
    ASSERT_EQ(frame.size(), MainWindow::minimumSize);
    EXPECT_FALSE(status->visibleRegion().isEmpty());
    const QRect shown(status->mapTo(&frame, QPoint(0, 0)), status->size());
    EXPECT_TRUE(frame.rect().contains(shown)) << shown;
    EXPECT_EQ(status->visibleRegion().boundingRect(), status->rect());
}

// Widgets of `page` pressed narrower than they can be drawn, or reaching past the right edge of
// the page's visible area: what the smallest window would cut off.
namespace {

QStringList clippedWidgets(QWidget* page) {
    QStringList clipped;
    const QRect area(page->mapToGlobal(QPoint(0, 0)), page->size());
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(page) || w->width() == 0 || qobject_cast<QScrollBar*>(w)) continue;
        if (w->inherits("QScrollArea") || w->parentWidget()->inherits("QScrollArea")) continue;
        const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
        const int least = w->minimumSizeHint().width();
        if ((least > 0 && w->width() + 1 < least) || r.right() > area.right() + 1)
            clipped << QStringLiteral("%1 %2 (%3 wide, needs %4, ends at %5 of %6)")
                           .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                           .arg(w->width())
                           .arg(least)
                           .arg(r.right() - area.left())
                           .arg(area.width());
    }
    return clipped;
}

}  // namespace

// At the smallest window every page shows its content whole (the page scrolls down where it must):
// nothing is pressed below its width or cut at the right. The sign page with a PDF puts the stamp
// preview under its options there; pictures in light and dark.
TEST_F(MainWindowTest, TheSmallestWindowCutsNothingOffAnyPage) {
    TempDir dir;
    const fs::path pdf = dir / "sözleşme.pdf";
    writeFile(pdf, test::makePdf(test::threePageObjects(), test::threePageTrailer()));
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::minimumSize);
    frame.show();
    for (Page page : allPages()) {
        SCOPED_TRACE(rawValue(page));
        model.setPage(page);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        auto* host = frame.findChild<PageHost*>();
        ASSERT_TRUE(host);
        EXPECT_EQ(clippedWidgets(host), QStringList());
    }

    model.setPage(Page::signPDF);
    pages::SignModel::shared().add(true,
                                   {QUrl::fromLocalFile(QString::fromStdString(pdf.string()))});
    pages::SignatureAppearanceCard* card = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        card = frame.findChild<pages::SignatureAppearanceCard*>();
        return card && card->isVisible();
    }));
    pages::PdfPreview::waitForWorker();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(card->previewBeside());
    EXPECT_EQ(clippedWidgets(frame.findChild<PageHost*>()), QStringList());
    saveScreenshot(&frame, QStringLiteral("smallest-sign-pdf-with-file"));
    // A wide window puts it beside them again.
    frame.resize(MainWindow::defaultSize);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(card->previewBeside());
    pages::SignModel::shared().clear(true);
}

TEST_F(MainWindowTest, SnapshotInLightAndDark) {
    model.setPage(Page::verify);
    const QImage light =
        WindowSnapshotView::render(model, Page::verify, QSize(1100, 880), ui::Appearance::light);
    const QImage dark =
        WindowSnapshotView::render(model, Page::verify, QSize(1100, 880), ui::Appearance::dark);
    ASSERT_EQ(light.size(), QSize(1100, 880));
    ASSERT_EQ(dark.size(), QSize(1100, 880));
    // The sidebar's fill on the left, the window's background on the right.
    EXPECT_EQ(light.pixelColor(4, 4).rgb(),
              ui::UI::sidebarFill.resolve(ui::Appearance::light).rgb());
    EXPECT_EQ(dark.pixelColor(4, 4).rgb(), ui::UI::sidebarFill.resolve(ui::Appearance::dark).rgb());
    EXPECT_EQ(dark.pixelColor(1090, 870).rgb(),
              ui::paletteFor(ui::Appearance::dark).color(QPalette::Window).rgb());
    // The application's own appearance is untouched.
    EXPECT_EQ(ui::currentAppearance(), ui::appearanceOf(QApplication::palette()));
}

#include "MainWindow_test.moc"
