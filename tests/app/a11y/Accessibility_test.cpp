// What a screen reader and a keyboard user meet, read from Qt's accessibility tree on the
// offscreen platform: every page of the main window and every dialog. A control that takes the
// focus has a name, and one that is not just its value; a dialog is a modal dialog and the main
// window a frame; the current sidebar page is checked; after a page's main action the focus is
// on a widget still.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "../ShellTestParts.h"
#include "TestSupport.h"
#include "app/model/Page.h"
#include "app/model/QtTranslations.h"
#include "app/pages/CardNotFound.h"
#include "app/pages/HandSignature.h"
#include "app/pages/PinChange.h"
#include "app/pages/PinEntryView.h"
#include "app/pages/ResultCards.h"
#include "app/pages/SignModel.h"
#include "app/shell/EngineDialogs.h"
#include "app/shell/MainWindowFrame.h"
#include "app/shell/MainWindowView.h"
#include "app/shell/PageHost.h"
#include "app/shell/SettingsPage.h"
#include "app/shell/Sidebar.h"
#include "app/shell/TrayItem.h"
#include "app/tools/page/TextQuestion.h"
#include "app/window/MainWindow.h"
#include "app/window/Tour.h"
#include "foundation/Localization.h"
#include "smartcard/CardMonitor.h"
#include "ui/Accessibility.h"
#include "ui/Appearance.h"
#include "ui/Controls.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"

TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;

namespace {

QString describe(QAccessibleInterface* iface) {
    QString what =
        QString::fromLatin1(iface->object() ? iface->object()->metaObject()->className() : "?");
    if (auto* w = qobject_cast<QWidget*>(iface->object()); w && !w->objectName().isEmpty())
        what += QLatin1Char('#') + w->objectName();
    return what + QStringLiteral(" (role %1)").arg(static_cast<int>(iface->role()));
}

// The faults of the tree under `iface`: a focusable, shown control without a name, or named
// only by its value.
void collectFaults(QAccessibleInterface* iface, QStringList& faults, int& controls, int depth = 0) {
    if (!iface || !iface->isValid() || depth > 60) return;
    const QAccessible::State state = iface->state();
    if (state.invisible) return;
    if (state.focusable && iface->role() != QAccessible::Client &&
        iface->role() != QAccessible::Window && iface->role() != QAccessible::Dialog &&
        iface->role() != QAccessible::ScrollBar && iface->role() != QAccessible::List &&
        iface->role() != QAccessible::Pane) {
        ++controls;
        const QString name = iface->text(QAccessible::Name).trimmed();
        const QString value = iface->text(QAccessible::Value).trimmed();
        if (name.isEmpty())
            faults << describe(iface) + QStringLiteral(": no name");
        else if (!value.isEmpty() && name == value)
            faults << describe(iface) + QStringLiteral(": named by its value \"") + value + "\"";
    }
    for (int i = 0; i < iface->childCount(); ++i)
        collectFaults(iface->child(i), faults, controls, depth + 1);
}

// The faults of a window's tree; `controls` counts the focusable controls looked at.
QStringList faultsOf(QWidget* window, int* controls = nullptr) {
    QStringList faults;
    int count = 0;
    collectFaults(QAccessible::queryAccessibleInterface(window), faults, count);
    if (controls) *controls = count;
    return faults;
}

// A dialog window's own faults: its role and modality, then its controls'.
QStringList dialogFaults(QWidget* window) {
    QStringList faults;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(window);
    if (iface->role() != QAccessible::Dialog)
        faults << QStringLiteral("role %1, not a dialog").arg(static_cast<int>(iface->role()));
    if (!iface->state().modal) faults << QStringLiteral("not modal");
    if (iface->text(QAccessible::Name).isEmpty()) faults << QStringLiteral("no title");
    return faults + faultsOf(window);
}

void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void activate(QWidget* window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    waitUntil([window] { return window->isActiveWindow(); }, 2000);
}

class Accessibility : public ::testing::Test, protected QuietWindowState {
protected:
    void SetUp() override {
        AppLanguage::set("tr");
        MainWindowView::setTourDelayForTesting(std::chrono::hours(1));
    }
    void TearDown() override {
        waitUntil([this] { return !model.reading(); });
        drainSharedQueue();
        QApplication::closeAllWindows();
        waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000);
        MainWindowView::setTourDelayForTesting(MainWindowView::tourDelay);
        AppLanguage::set("tr");
    }
};

}  // namespace

// Every page of the main window, in both languages: the window is a frame, the current sidebar
// row is the checked one of a group of radio buttons, and no control lacks a name.
TEST_F(Accessibility, EveryPageNamesItsControls) {
    for (const char* language : {"tr", "en"}) {
        AppLanguage::set(language);
        MainWindowFrame frame(model, bridge);
        frame.resize(MainWindow::defaultSize);
        frame.show();
        ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&frame);
        EXPECT_EQ(window->role(), QAccessible::Window);
        for (Page page : allPages()) {
            SCOPED_TRACE(std::string(language) + " " + std::string(rawValue(page)));
            model.setPage(page);
            settle();
            int controls = 0;
            EXPECT_EQ(faultsOf(&frame, &controls), QStringList());
            // The walk reached the page: the sidebar's rows and the page's own controls.
            EXPECT_GT(controls, frame.view()->sidebar()->rows().size());
            SidebarRow* row = frame.view()->sidebar()->row(page);
            if (!row) continue;
            QAccessibleInterface* rowFace = QAccessible::queryAccessibleInterface(row);
            EXPECT_EQ(rowFace->role(), QAccessible::RadioButton);
            EXPECT_TRUE(rowFace->state().checked);
            for (SidebarRow* other : frame.view()->sidebar()->rows()) {
                if (other != row) {
                    EXPECT_FALSE(QAccessible::queryAccessibleInterface(other)->state().checked)
                        << other->title();
                }
            }
        }
    }
}

// The dialogs: each is a modal dialog (modal to the window it was asked from) with every control
// named; the first focus is on a control of the dialog.
TEST_F(Accessibility, EveryDialogIsAModalDialogWithNamedControls) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    activate(&frame);
    struct Case {
        const char* name;
        std::function<QWidget*()> open;
    };
    const std::vector<Case> cases = {
        {"PIN entry",
         [&] {
             return pages::askForPIN({}, model, [] { return std::vector<Pkcs11::CardInfo>{}; });
         }},
        {"PIN change", [] { return pages::openPinChange(); }},
        {"hand signature", [] { return pages::HandSignatureWindow::show({}); }},
        {"local certificate", [] { return TrustPrompt::show([](bool) {}); }},
        {"format choice",
         [] {
             return tools::askChoice("Biçim", "Biçim seçin", {"PNG", "JPG"}, 0,
                                     [](std::optional<int>) {});
         }},
        {"text question",
         [] {
             return tools::askText("Böl", "Kaç sayfada bir?", "1", [](std::optional<QString>) {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(&frame);
        QWidget* dialog = c.open();
        ASSERT_TRUE(dialog);
        activate(dialog);
        settle();
        EXPECT_EQ(dialogFaults(dialog), QStringList());
        // Modal to the window it came from: that window waits for it.
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->parentWidget(), &frame);
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != nullptr; }, 2000));
        EXPECT_EQ(QApplication::focusWidget()->window(), dialog);
        saveScreenshot(dialog,
                       QStringLiteral("dialog-") + QString::fromLatin1(c.name).replace(' ', '-'));
        ui::applyAppearance(ui::Appearance::light);
        dialog->close();
        settle();
    }
}

// The hand-signature pad starts with the focus on the pad, not on Clear: Space types a space
// into the name instead of wiping the drawing, and typing a name writes it; Backspace takes a
// letter back, Return saves.
TEST_F(Accessibility, TheSignaturePadIsSignedWithTheKeyboard) {
    QWidget* window = pages::HandSignatureWindow::show({});
    activate(window);
    auto* view = window->findChild<pages::HandSignatureView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitUntil([&] { return view->pad()->hasFocus(); }, 2000));
    QTest::keyClicks(view->pad(), QStringLiteral("Ayse Y"));
    EXPECT_EQ(view->pad()->typed(), QStringLiteral("Ayse Y"));
    EXPECT_GT(view->pad()->strokes().size(), 5);
    QTest::keyClick(view->pad(), Qt::Key_Backspace);
    QTest::keyClick(view->pad(), Qt::Key_Space);
    EXPECT_EQ(view->pad()->typed(), QStringLiteral("Ayse  "));
    EXPECT_FALSE(view->pad()->strokes().isEmpty());
    // The strokes stay on the pad.
    for (const pages::Stroke& stroke : view->pad()->strokes())
        for (const QPointF& p : stroke)
            EXPECT_TRUE(
                QRectF(0, 0, pages::HandSignature::padWidth, pages::HandSignature::padHeight)
                    .contains(p));
    saveScreenshot(window, QStringLiteral("signature-pad-typed"));
    ui::applyAppearance(ui::Appearance::light);
    window->close();
}

// Return presses the push button that has the focus, everywhere: in the local-certificate
// dialog the focused "Trust" wins over the default "Not now".
TEST_F(Accessibility, ReturnPressesTheFocusedButton) {
    std::optional<bool> answer;
    QWidget* dialog = TrustPrompt::show([&](bool trusted) { answer = trusted; });
    activate(dialog);
    QPushButton* trust = nullptr;
    for (auto* button : dialog->findChildren<QPushButton*>())
        if (!button->isDefault()) trust = button;
    ASSERT_TRUE(trust);
    trust->setFocus(Qt::TabFocusReason);
    QTest::keyClick(trust, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 2000));
    EXPECT_TRUE(*answer);

    // A plain push button that is not a default one.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* plain = new QPushButton(QStringLiteral("Göster"));
    layout->addWidget(plain);
    int clicks = 0;
    QObject::connect(plain, &QPushButton::clicked, [&] { ++clicks; });
    ui::installAccessibility();
    window.show();
    activate(&window);
    plain->setFocus();
    QTest::keyClick(plain, Qt::Key_Return);
    QTest::keyClick(plain, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicks, 2);
}

// The settings page: the appearance and language pickers are groups of radio buttons named by
// their rows; the arrow key moves the appearance, and after the page is built again the focus is
// on the chosen segment still, not on nothing.
TEST_F(Accessibility, PickersAreRadioGroupsAndKeepTheFocus) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    activate(&frame);
    model.setPage(Page::settings);
    settle();
    auto* picker = shown<ui::SegmentedPicker>(&frame, "settings-appearance");
    ASSERT_TRUE(picker);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(picker);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name),
              QString::fromStdString(localizedFormat("settings_appearance")));
    const int before = picker->current();
    QAbstractButton* chosen = picker->segments()[before];
    EXPECT_EQ(QAccessible::queryAccessibleInterface(chosen)->role(), QAccessible::RadioButton);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(chosen)->state().checked);
    chosen->setFocus(Qt::TabFocusReason);
    QTest::keyClick(chosen, before + 1 < picker->segments().size() ? Qt::Key_Right : Qt::Key_Left);
    settle();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_TRUE(focus->isVisible());
    auto* now = shown<ui::SegmentedPicker>(&frame, "settings-appearance");
    ASSERT_TRUE(now);
    EXPECT_NE(now->current(), before);
    QString path;
    for (QWidget* w = focus; w; w = w->parentWidget())
        path += QString::fromLatin1(w->metaObject()->className()) + "#" + w->objectName() + " < ";
    EXPECT_EQ(focus, now->segments()[now->current()]) << path.toStdString();
    saveScreenshot(&frame, QStringLiteral("settings-pickers"));
    ui::applyAppearance(ui::Appearance::light);
}

// Without a card the tray's PIN item is disabled, and every view says the same one statement for
// one state: no reader in the tray, the sidebar and the overview's help alike.
TEST_F(Accessibility, NoCardDisablesTheTraysPinItemAndIsSaidOneWay) {
    bridge.start();
    ASSERT_TRUE(waitUntil([&] { return bridge.checked(); }));
    TrayItem tray(model, bridge);
    tray.refresh();
    QAction* pin = nullptr;
    for (QAction* action : tray.menu().actions())
        if (action->objectName() == QLatin1String("tray-pin")) pin = action;
    ASSERT_TRUE(pin);
    EXPECT_FALSE(pin->isEnabled());
    // A token the driver lists is a card: the item is there to use.
    bridge.setTokens({"Ayşe Yılmaz"});
    tray.refresh();
    for (QAction* action : tray.menu().actions())
        if (action->objectName() == QLatin1String("tray-pin")) pin = action;
    EXPECT_TRUE(pin->isEnabled());
    bridge.setTokens({});

    model.readCard();
    ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
    const QString noReader = QString::fromStdString(localizedFormat("main_no_reader"));
    EXPECT_EQ(bridge.statusLine(), noReader);
    EXPECT_EQ(model.sidebarStatus().text, noReader);
    EXPECT_EQ(pages::CardNotFoundLayout::make({}, nlohmann::json::object(), std::nullopt).title,
              noReader);
    // Readers without a card: "no card inserted", everywhere.
    const std::vector<ReaderState> empty = {ReaderState{"R0", false, {}, false}};
    const QString none = QString::fromStdString(localizedFormat("main_card_not_inserted"));
    EXPECT_EQ(QString::fromStdString(CardMonitor::statusLine(empty, true)), none);
    EXPECT_EQ(pages::CardNotFoundLayout::make(empty, nlohmann::json::object(), std::nullopt).title,
              none);
}

// The dark appearance reaches the menu bar and its menus, also over a platform theme that gave
// them light palettes of their own.
TEST_F(Accessibility, TheMenuBarFollowsTheDarkAppearance) {
    QApplication::setPalette(ui::paletteFor(ui::Appearance::light), "QMenuBar");
    ui::applyAppearance(ui::Appearance::dark);
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    settle();
    QMenuBar* bar = frame.menuBar();
    const QColor window = ui::paletteFor(ui::Appearance::dark).color(QPalette::Window);
    EXPECT_EQ(bar->palette().color(QPalette::Window), window);
    const QImage picture = bar->grab().toImage();
    EXPECT_LT(picture.pixelColor(picture.width() - 4, picture.height() / 2).lightness(), 80);
    EXPECT_GE(ui::contrastRatio(bar->palette().color(QPalette::ButtonText),
                                bar->palette().color(QPalette::Window)),
              4.5);
    saveScreenshot(&frame, QStringLiteral("menu-bar"));
    ui::applyAppearance(ui::Appearance::light);
}

// At the smallest window, in both languages, no text in the sidebar is cut: each row's title fits
// its row, and each row is whole in the visible part of the sidebar or scrolled away entirely
// above the card's line.
TEST_F(Accessibility, TheSmallestWindowCutsNoSidebarText) {
    for (const char* language : {"tr", "en"}) {
        SCOPED_TRACE(language);
        AppLanguage::set(language);
        MainWindowFrame frame(model, bridge);
        frame.resize(MainWindow::minimumSize);
        frame.show();
        ASSERT_TRUE(waitUntil([&] { return !model.reading(); }));
        settle();
        Sidebar* sidebar = frame.view()->sidebar();
        auto* status = shown<QLabel>(&frame, "sidebar-status");
        ASSERT_TRUE(status);
        const int statusTop = status->mapTo(&frame, QPoint(0, 0)).y();
        for (SidebarRow* row : sidebar->rows()) {
            // The title whole in the row, in the font it is drawn in, selected (bold) or not.
            for (Page page : {row->page(), Page::about == row->page() ? Page::help : Page::about}) {
                model.setPage(page);
                EXPECT_LE(QFontMetrics(row->titleFont()).horizontalAdvance(row->title()),
                          row->titleRight() - SidebarRow::titleLeft)
                    << row->title();
            }
            const QRect visible = row->visibleRegion().boundingRect();
            // Whole or not shown at all: never half under the card's line.
            EXPECT_TRUE(visible.isEmpty() || visible == row->rect())
                << row->title() << " " << visible << " of " << row->rect();
            if (!visible.isEmpty()) {
                EXPECT_LE(row->mapTo(&frame, QPoint(0, row->height())).y(), statusTop)
                    << row->title();
            }
        }
        for (QLabel* label : sidebar->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&frame) || label->wordWrap() || label->text().isEmpty())
                continue;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()),
                      label->contentsRect().width())
                << label->text();
        }
        saveScreenshot(&frame, QStringLiteral("smallest-window-") + QString::fromLatin1(language));
        ui::applyAppearance(ui::Appearance::light);
    }
}

// The tour's step counter is text: 4.5:1 against the window in both appearances.
TEST_F(Accessibility, TheToursStepCounterIsReadable) {
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        ui::applyAppearance(appearance);
        TourView view([] {});
        view.resize(560, 470);
        view.show();
        settle();
        auto* counter = view.findChild<QLabel*>(QStringLiteral("tour-counter"));
        ASSERT_TRUE(counter);
        const QColor text = counter->palette().color(QPalette::WindowText);
        const QColor back = ui::paletteFor(appearance).color(QPalette::Window);
        EXPECT_GE(ui::contrastRatio(text, back), 4.5) << text.name(QColor::HexArgb).toStdString();
    }
    ui::applyAppearance(ui::Appearance::light);
}

// Qt's own file dialog in Turkish: the type of a folder is "Klasör", not "Folder", and every
// column is as wide as its title.
TEST_F(Accessibility, QtsFileDialogSpeaksTurkishWithWholeColumnTitles) {
    ASSERT_TRUE(QtTranslations::install("tr"));
    EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"),
              QStringLiteral("Klasör"));
    ui::installAccessibility();
    QFileDialog dialog(nullptr, QStringLiteral("Aç"),
                       QString::fromStdString(config.path().string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.show();
    settle();
    auto* view = dialog.findChild<QTreeView*>();
    ASSERT_TRUE(view);
    QHeaderView* header = view->header();
    for (int i = 0; i < header->count(); ++i) {
        if (header->isSectionHidden(i)) continue;
        const QString title = header->model()->headerData(i, Qt::Horizontal).toString();
        EXPECT_GE(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title) + 8)
            << title;
    }
    dialog.close();
    QtTranslations::install("en");
}

// The main action of a page that opens another page (or a shortcut pressed inside it) takes the
// old page away under the focus: the focus moves on to the new page's first stop, not to nothing.
TEST_F(Accessibility, TheFocusMovesOnWhenItsPageGoes) {
    MainWindowFrame frame(model, bridge);
    frame.resize(MainWindow::defaultSize);
    frame.show();
    activate(&frame);
    model.setPage(Page::history);
    settle();
    PageHost* host = frame.view()->pageHost();
    auto* search = host->pageView()->findChild<QLineEdit*>();
    ASSERT_TRUE(search);
    search->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(search->hasFocus());
    model.setPage(Page::verify);
    settle();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_TRUE(host->pageView()->isAncestorOf(focus))
        << focus->metaObject()->className() << " " << focus->objectName().toStdString();
}

// The buttons at the end of a row say which row they act on (the history's "show in folder" and
// "verify" name their file), and a details toggle says whether its part is open.
TEST_F(Accessibility, RowButtonsNameTheirRowAndTogglesTellTheirState) {
    auto* buttons = new QWidget;
    auto* line = new QHBoxLayout(buttons);
    auto* reveal = new QPushButton(QStringLiteral("Klasörde göster"));
    auto* verify = new QPushButton(QStringLiteral("Doğrula"));
    line->addWidget(reveal);
    line->addWidget(verify);
    ui::RowContent row(nullptr, QStringLiteral("sözleşme.pdf"), QStringLiteral("10:42 · PAdES"),
                       buttons);
    EXPECT_EQ(ui::accessibleNameOf(reveal), QStringLiteral("Klasörde göster: sözleşme.pdf"));
    EXPECT_EQ(ui::accessibleNameOf(verify), QStringLiteral("Doğrula: sözleşme.pdf"));

    pages::Disclosure details(QStringLiteral("Ayrıntılar"), new QLabel(QStringLiteral("…")));
    QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(details.toggle());
    EXPECT_EQ(toggle->text(QAccessible::Name), QStringLiteral("Ayrıntılar"));
    EXPECT_TRUE(toggle->state().expandable);
    EXPECT_FALSE(toggle->state().expanded);
    toggle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(details.isOpen());
    EXPECT_TRUE(toggle->state().expanded);
}
