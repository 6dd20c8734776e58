// The desk's groups on the settings page, over hubs of the fake desk: nothing without a
// configured source, the accounts summary in source order, the notification switches only while
// a source is linked, each switch saving exactly its own flag, and the accounts row opening the
// connected-accounts page; screenshots in light and dark.

#include <QAbstractButton>
#include <QBoxLayout>
#include <QMouseEvent>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskSettingsGroups.h"
#include "foundation/Localization.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using app::Page;

QString settingsText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

class DeskSettingsGroupsTest : public test::FakeDeskTest {
protected:
    void makeHub(std::set<DeskSource> linked,
                 std::set<DeskSource> configured = {DeskSource::tavremul, DeskSource::marovelt}) {
        view.reset();
        hub.reset();
        std::map<DeskSource, DeskSourceConfig> configs;
        for (DeskSource source : configured)
            configs[source] = test::FakeDesk::shared().config(source);
        test::DeskTestHub made(state.path(), std::move(linked), {}, {}, std::move(configs));
        hub = std::move(made.hub);
        view = std::make_unique<DeskSettingsGroups>(*hub, model);
        settle();  // rows added to a shown widget show on the next turn of the event loop
        view->resize(640, view->sizeHint().height());
    }
    QList<ui::SettingsGroup*> groups() const {
        QList<ui::SettingsGroup*> shown;
        for (auto* group : view->findChildren<ui::SettingsGroup*>())
            if (group->isVisibleTo(view.get())) shown << group;
        return shown;
    }
    ui::ToggleSwitch* toggle(const char* name) const {
        return view->findChild<ui::ToggleSwitch*>(QString::fromLatin1(name));
    }
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    test::TempDir state;
    app::AppModel model;
    std::unique_ptr<DeskManager> hub;
    std::unique_ptr<DeskSettingsGroups> view;
};

TEST_F(DeskSettingsGroupsTest, GroupsFollowTheConfiguredAndLinkedSources) {
    makeHub({}, {});
    EXPECT_TRUE(view->isHidden());
    EXPECT_TRUE(groups().isEmpty());

    // One source configured and not linked: the accounts group alone.
    makeHub({}, {DeskSource::tavremul});
    ASSERT_EQ(groups().size(), 1);
    EXPECT_EQ(toggle("desk-pref-new"), nullptr);

    // Both configured, the own one linked: both groups, five switches all on by default.
    makeHub({DeskSource::tavremul});
    ASSERT_EQ(groups().size(), 2);
    for (const char* name : {"desk-pref-new", "desk-pref-completed", "desk-pref-declined",
                             "desk-pref-due", "desk-pref-menu-count"}) {
        ASSERT_NE(toggle(name), nullptr) << name;
        EXPECT_TRUE(toggle(name)->isChecked()) << name;
    }
    const QString expected = QString::fromStdString(deskSiteLabel(DeskSource::tavremul)) + ": " +
                             settingsText("desk_connected").toLower() + " · " +
                             QString::fromStdString(deskSiteLabel(DeskSource::marovelt)) + ": " +
                             settingsText("desk_not_connected_short").toLower();
    EXPECT_EQ(DeskSettingsGroups::accountsSummary(*hub), expected);
    auto* accounts = view->findChild<ui::ClickRow*>("desk-settings-accounts");
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(accounts->accessibleDescription(), expected);
    {
        // Pictured as the settings page holds it: in a column that gives each group its height.
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        column->addWidget(view.get());
        column->addStretch();
        page.resize(640, 560);
        page.show();
        settle();
        test::saveScreenshot(&page, "desk-settings");
        view->setParent(nullptr);
    }

    // The last link gone: the notifications group goes, the stored preferences stay.
    hub->savePreferences({.newRequest = false});
    makeHub({}, {DeskSource::tavremul});
    EXPECT_EQ(groups().size(), 1);
    EXPECT_FALSE(hub->preferences().newRequest);
}

TEST_F(DeskSettingsGroupsTest, EachSwitchSavesExactlyItsOwnFlag) {
    struct Case {
        const char* name;
        bool NotificationPreferences::*flag;
    } cases[] = {
        {"desk-pref-new", &NotificationPreferences::newRequest},
        {"desk-pref-completed", &NotificationPreferences::completed},
        {"desk-pref-declined", &NotificationPreferences::declined},
        {"desk-pref-due", &NotificationPreferences::dueSoon},
        {"desk-pref-menu-count", &NotificationPreferences::menuCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHub({DeskSource::tavremul});
        // One other flag already off, so a switch that saved a stale copy would show.
        NotificationPreferences before;
        before.completed = c.flag == &NotificationPreferences::completed;
        hub->savePreferences(before);
        settle();
        ui::ToggleSwitch* control = toggle(c.name);
        ASSERT_NE(control, nullptr);
        control->click();
        settle();
        NotificationPreferences expected = before;
        expected.*c.flag = !(before.*c.flag);
        EXPECT_EQ(hub->preferences(), expected);
        EXPECT_EQ(DeskFiles::loadPreferences(hub->preferencesFile()), expected);
        // Drawn again from the hub: the new switch shows the saved value.
        ASSERT_NE(toggle(c.name), nullptr);
        EXPECT_EQ(toggle(c.name)->isChecked(), expected.*c.flag);
    }
}

TEST_F(DeskSettingsGroupsTest, TheAccountsRowOpensTheConnectedAccountsPage) {
    makeHub({DeskSource::tavremul});
    model.setPage(Page::settings);
    auto* accounts = view->findChild<ui::ClickRow*>("desk-settings-accounts");
    ASSERT_NE(accounts, nullptr);
    accounts->click();
    EXPECT_EQ(model.page(), Page::connectedAccounts);
}

}  // namespace
}  // namespace tavremul
