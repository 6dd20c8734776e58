// The connected-accounts page over hubs of the fake desk, with a SoftHSM2 token as the card of
// the card lookup: the groups per configured source, every link state of both sources (not
// linked, linked with its account and organisations, unreachable, the card lookup and the
// account it found), the card lookup's alerts and PIN dialog, disconnecting after a
// confirmation that can be cancelled, the connect buttons, the site rows and plain server text;
// screenshots of every state in light and dark.

#include <QAbstractButton>
#include <QTest>
#include <deque>
#include <fstream>

#include "../../QtTestApp.h"
#include "../../Screenshots.h"
#include "../DeskTestHub.h"
#include "FakeDesk.h"
#include "SoftHsmToken.h"
#include "TestSupport.h"
#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/ConnectedAccountsPage.h"
#include "app/desk/pages/DeskConnect.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskUI.h"
#include "app/model/AppModel.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

// Builds the page over a real hub and drives it through its own widgets. A test first calls
// makeHub, which lays out the state directory and builds the hub and the lists, then showPage,
// which hands raw pointers to them and to the model to a new page. The page's way out is a set of
// callbacks that only record what they were asked into events, linkDialogs, opened and
// sitesOpened. The clock, the card's presence, the PIN and holdWork are fixture members read at
// the moment of use, so a test can change them after the hub exists. Widgets are looked up by
// object name and should be looked up again after each click, since the page may have been
// redrawn.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = MaroveltCheckResult::Kind;

// Expected texts come from the same localisation lookup the page's texts are compared with, so the
// tests do not depend on one interface language. It suits only keys without arguments; those with
// arguments call localizedFormat directly.
QString text(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

const std::set<DeskSource> both{DeskSource::tavremul, DeskSource::marovelt};

// The hub's jobs run inside the call that starts them unless holdWork is set. After an ordinary
// hub call a test can therefore check the result at once, without waiting for a thread.
class ConnectedAccounts : public test::FakeDeskTest {
protected:
    // The token is made once and shared by the whole suite. It is a raw pointer so that
    // TearDownTestSuite decides when it goes, rather than the destruction of statics at exit.
    static void SetUpTestSuite() { cards = new test::SignerCards(); }
    static void TearDownTestSuite() {
        // The selected serial and the loaded PKCS#11 module both refer to the token, so they are
        // let go before it is deleted.
        CardSelection::setSelectedSerial(std::nullopt);
        Pkcs11::unloadForTesting();
        delete cards;
    }

    void SetUp() override {
        FakeDeskTest::SetUp();
        // The serial is chosen and the module unloaded before each test, so no test starts with
        // the selection or the loaded module of the one before.
        CardSelection::setSelectedSerial(cards->rsa);
        Pkcs11::unloadForTesting();
    }
    void TearDown() override {
        // The page goes first because it holds raw pointers to the lists and the hub. For the same
        // reason the lists, which hold the hub, go before the hub further down.
        page.reset();
        // A failed ASSERT leaves a test at once and can leave its dialog open, so whatever is
        // still visible is closed here and cannot disturb the next test's count of open dialogs.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) window->close();
        // The wait lasts at most two seconds and its result is not checked, so a dialog that stays
        // open does not fail the test here.
        test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000);
        lists.reset();
        hub.reset();
    }

    // A hub over the configured sources, the linked ones with a session and, when given, the
    // cached state of each (account, last update) and the card records; the card is the token.
    void makeHub(std::set<DeskSource> configured, std::set<DeskSource> linked,
                 std::map<std::string, DeskSourceState> cache = {},
                 const std::string& cardRecords = {}) {
        // Taken down from user to used: page, lists, hub. The state directory is replaced only
        // after the old hub that was given its path is gone, and each call starts with an empty
        // one.
        page.reset();
        lists.reset();
        hub.reset();
        state = std::make_unique<test::TempDir>();
        // The cache and the card records are written before the hub is constructed, so they are
        // already there whenever it first reads them. With both arguments left out the directory
        // stays empty.
        if (!cache.empty()) {
            DeskFiles::write(DeskFiles::encodeCache(cache), state->path() / DeskFiles::cacheName);
        }
        if (!cardRecords.empty()) {
            std::ofstream(state->path() / MaroveltCard::fileName) << cardRecords;
        }
        std::map<DeskSource, DeskSourceConfig> configs;
        // A source missing from this map is not configured at all, which is different from one
        // that is configured but not in linked.
        for (DeskSource source : configured) configs[source] = fake().config(source);
        MaroveltCardAccess card;
        // Presence and PIN are answered from the fixture, while the certificate and the signature
        // come from the token itself. A wrong PIN is therefore refused by the token and not by a
        // stub.
        card.cardPresent = [this] { return cardPresent; };
        card.sessionPin = [this] { return pin; };
        card.certificate = [] { return Pkcs11::certificate(); };
        card.signHash = [](ByteView digest, const std::string& withPin) {
            return Pkcs11::signHash(digest, withPin);
        };
        card.cardInserted = [] {};
        test::DeskTestHub made(
            state->path(), std::move(linked), [this] { return now; },
            [this](std::function<void()> job) {
                // holdWork is looked at for each job, not once for the hub. Turning it on before
                // makeHub also holds back the jobs that the hub starts while it is being built.
                if (holdWork) {
                    held.push_back(std::move(job));
                } else {
                    job();
                }
            },
            std::move(configs), std::move(card));
        hub = std::move(made.hub);

        DeskUI::Environment listEnvironment;
        listEnvironment.hub = hub.get();
        // The lists run both kinds of job in place, whatever holdWork says. Only the hub's own
        // jobs can be held back.
        listEnvironment.background = [](std::function<void()> job) { job(); };
        listEnvironment.toGui = [](std::function<void()> job) { job(); };
        lists = std::make_unique<DeskUI>(listEnvironment);
    }

    // Needs a hub and lists from makeHub. It can be called again on the same hub to see a fresh
    // page over the present state.
    void showPage() {
        page.reset();
        ConnectedAccountsPage::Environment environment;
        environment.hub = hub.get();
        environment.model = &model;
        environment.lists = lists.get();
        // Alerts and PIN dialogs go into one list, so a test can check their order as well as
        // their number. An entry reads "alert: title / explanation" or "pin dialog".
        environment.alert = [this](const QString& message, const QString& informative) {
            events.push_back("alert: " + message + " / " + informative);
        };
        environment.askForPin = [this] { events.push_back("pin dialog"); };
        // No dialog is shown. The closed callback is kept so that a test can decide when the
        // dialog counts as closed.
        environment.linkDialog = [this](DeskSource source, std::function<void()> closed) {
            linkDialogs.emplace_back(source, std::move(closed));
        };
        environment.openAddress = [this](const std::string& address) { opened.push_back(address); };
        environment.openDeskSite = [this](DeskSource source,
                                          const std::optional<std::string>& address) {
            sitesOpened.emplace_back(source, address);
        };
        page = std::make_unique<ConnectedAccountsPage>(environment);
        page->resize(760, 820);
        page->show();
        settle();
    }

    // Lets the page finish redrawing. Widgets passed to deleteLater stay children of the page
    // until their DeferredDelete event is delivered, and processEvents alone does not deliver it
    // outside a running event loop, so it is sent explicitly. Four rounds are made because
    // handling one event can post further ones.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    // The shown groups, top to bottom, by name.
    QStringList groups() const {
        // findChildren follows the object tree and not the layout, so the groups are sorted by
        // their vertical position in the page. Hidden groups are left out first, as their position
        // says nothing.
        QList<ui::SettingsGroup*> shown;
        for (auto* group : page->findChildren<ui::SettingsGroup*>())
            if (group->isVisibleTo(page.get())) shown << group;
        std::sort(shown.begin(), shown.end(), [this](QWidget* a, QWidget* b) {
            return a->mapTo(page.get(), QPoint()).y() < b->mapTo(page.get(), QPoint()).y();
        });
        QStringList names;
        for (auto* group : shown) names << group->objectName();
        return names;
    }
    // The object name is "source-" and the source's key, for example "source-marovelt". The result
    // is null when the page has no group for that source.
    QWidget* group(DeskSource source) const {
        return page->findChild<QWidget*>(QStringLiteral("source-") +
                                         QString::fromLatin1(deskSourceKey(source).data()));
    }
    // A named child of a source's group (null when the group has none shown).
    template <typename T = QWidget>
    T* in(DeskSource source, const char* name) const {
        // Returns the first match that is visible within the page and passes over hidden ones. A
        // null therefore means either that the widget does not exist or that it is hidden.
        QWidget* box = group(source);
        if (!box) return nullptr;
        for (T* found : box->findChildren<T*>(QString::fromLatin1(name)))
            if (found->isVisibleTo(page.get())) return found;
        return nullptr;
    }
    ui::RowContent* row(DeskSource source, const char* name) const {
        return in<ui::RowContent>(source, name);
    }
    // A missing row gives an empty string, so an expected empty title also passes when the row is
    // absent. Tests that need the row itself check row() as well.
    QString title(DeskSource source, const char* name) const {
        auto* found = row(source, name);
        return found ? found->titleLabel()->text() : QString();
    }
    QString detail(DeskSource source, const char* name) const {
        auto* found = row(source, name);
        // A row may have no detail label, and this too gives an empty string.
        return found && found->detailLabel() ? found->detailLabel()->text() : QString();
    }
    QAbstractButton* button(DeskSource source, const char* row, const char* name) const {
        // The parameter hides the method of the same name, hence this->. Only the row has to be
        // visible; the button inside it is returned without a check of its own visibility.
        auto* found = this->row(source, row);
        if (!found) return nullptr;
        return found->findChild<QAbstractButton*>(QString::fromLatin1(name));
    }
    ui::ColorDot* dot(DeskSource source, const char* row) const {
        auto* found = this->row(source, row);
        return found ? found->findChild<ui::ColorDot*>() : nullptr;
    }
    static bool dotIs(ui::ColorDot* dot, const ui::DynamicColor& color) {
        // The expected colour is resolved for the very dot it is compared with, so both sides use
        // the same appearance. A missing dot gives false and does not crash.
        return dot && dot->color() == color.resolve(dot);
    }
    void click(QAbstractButton* target) {
        // An ASSERT in a helper leaves only the helper: the calling test goes on with the failure
        // recorded. The enabled check matters because QAbstractButton::click does nothing on a
        // disabled button, and the test would then fail later for a less obvious reason.
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isEnabled());
        target->click();
        settle();
    }

    // The card in use as the application model knows it.
    void readCardCertificate() {
        // Puts the token's certificate into the model as a card read would. Until this is called
        // the model holds no certificate, even though the hub can already reach the card.
        app::AppModel::CardReadResult read;
        read.x509 = X509Cert(Pkcs11::certificate().der());
        model.apply(read);
    }
    std::string cardKey() {
        // Uses the production key function on the token's serial number, so the records a test
        // writes and those the hub writes are found under the same key.
        return MaroveltCard::cardKey(X509Cert(Pkcs11::certificate().der()).serialMagnitude);
    }
    // The second source knows an account for the card.
    void knowCard() {
        // The account is registered under the Base64 of the exact certificate bytes. A later
        // fake().reset() is meant to start the desk afresh, so call this after it and before the
        // lookup.
        fake().setState({{"esign_accounts",
                          {{XmlSupport::base64(Pkcs11::certificate().der()), {{"id", "a-1"}}}}}},
                        DeskSource::marovelt);
    }

    // An account of nullopt means the source is linked but its account is not known, and no
    // lastUpdate means it was never updated.
    static DeskSourceState cached(DeskSource source, std::optional<AccountInfo> account,
                                  std::optional<DeskJSON::TimePoint> lastUpdate = {}) {
        DeskSourceState state = DeskSourceState::empty(source, std::move(account));
        state.lastUpdate = lastUpdate;
        return state;
    }
    void makeUnreachable(DeskSource source) {
        fake().script(
            {{"path", "*"}, {"times", 0}, {"status", 503}, {"json", {{"detail", "down"}}}}, source);
        // The refresh must run in place for the assertion after it to hold. With holdWork set the
        // job would only wait in held and the source would not yet count as unreachable.
        hub->refresh(source);
        ASSERT_TRUE(hub->unreachable().contains(source));
    }

    static test::SignerCards* cards;
    // Members are destroyed in reverse order of declaration, so the page goes before the lists,
    // the hub, the model and the state directory it depends on, even if TearDown is cut short.
    std::unique_ptr<test::TempDir> state;
    // The model runs on the real clock and is not rebuilt by makeHub, so a certificate read
    // earlier in a test is still known to later pages. The hub uses the fixed time below.
    app::AppModel model{app::CardAccess{}, [] { return std::chrono::system_clock::now(); }};
    std::unique_ptr<DeskManager> hub;
    std::unique_ptr<DeskUI> lists;
    std::unique_ptr<ConnectedAccountsPage> page;
    // 17 December 2026, 08:00 UTC. Dates and times expected on the page are worked out from this
    // value.
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::December / 17 / 2026} + 8h;
    bool cardPresent = true;
    std::string pin = test::SignerCards::pin;
    bool holdWork = false;
    // Jobs kept back while holdWork is set, oldest first. A test takes them out and runs them
    // itself.
    std::deque<std::function<void()>> held;
    QStringList events;
    // One entry for each link dialog asked for, with the callback that tells the page it was
    // closed.
    std::vector<std::pair<DeskSource, std::function<void()>>> linkDialogs;
    std::vector<std::string> opened;
    std::vector<std::pair<DeskSource, std::optional<std::string>>> sitesOpened;
};

test::SignerCards* ConnectedAccounts::cards = nullptr;

TEST_F(ConnectedAccounts, GroupsFollowTheConfiguredSources) {
    // The product site normally has its row inside the own source's group. Without that source it
    // moves to a group of its own, so the first two cases end in productSiteGroup and the last two
    // do not. Storage appears as soon as one source is configured. The name also serves as the
    // screenshot's file name.
    struct Case {
        const char* name;
        std::set<DeskSource> configured;
        std::set<DeskSource> linked;
        QStringList groups;
    } cases[] = {
        {"accounts-none", {}, {}, {"productSiteGroup"}},
        {"accounts-marovelt-only",
         {DeskSource::marovelt},
         {},
         {"source-marovelt", "storage", "productSiteGroup"}},
        {"accounts-not-linked", both, {}, {"source-tavremul", "source-marovelt", "storage"}},
        {"accounts-own-linked",
         both,
         {DeskSource::tavremul},
         {"source-tavremul", "source-marovelt", "storage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHub(c.configured, c.linked);
        showPage();
        EXPECT_EQ(groups(), c.groups);
        test::saveScreenshot(page.get(), c.name, test::Background::followsAppearance);
    }

    // Not linked: the grey status row with the connect button, then the product site row on the
    // own source and the card lookup row on the second.
    makeHub(both, {});
    showPage();
    for (DeskSource source : both) {
        SCOPED_TRACE(deskSourceKey(source));
        EXPECT_EQ(title(source, "status"), text("desk_not_connected_short"));
        EXPECT_TRUE(dotIs(dot(source, "status"), ui::UI::gray));
        // Asserted, not expected, because the next line dereferences the button.
        ASSERT_TRUE(button(source, "status", "connect"));
        EXPECT_TRUE(button(source, "status", "connect")->isEnabled());
        EXPECT_EQ(button(source, "status", "disconnect"), nullptr);
    }
    EXPECT_EQ(detail(DeskSource::tavremul, "status"), text("desk_source_desc_tavremul"));
    EXPECT_EQ(detail(DeskSource::marovelt, "status"), text("desk_source_desc_marovelt"));
    EXPECT_TRUE(in(DeskSource::tavremul, "productSite"));
    EXPECT_FALSE(in(DeskSource::tavremul, "cardLookup"));
    EXPECT_TRUE(row(DeskSource::marovelt, "cardLookup"));
    EXPECT_FALSE(in(DeskSource::marovelt, "productSite"));

    // The product site row opens the site's start page in the interface language.
    click(in<QAbstractButton>(DeskSource::tavremul, "productSite"));
    ASSERT_EQ(opened.size(), 1u);
    // The address is built for the resolved language in the same way as the page should do it, so
    // the check holds in whichever language the tests run.
    EXPECT_EQ(opened[0],
              app::SiteLinks::url(app::SiteLinks::Page::index, AppLanguage::resolved().code)
                  .toStdString());
}

TEST_F(ConnectedAccounts, LinkedSourcesShowTheirAccountAsPlainText) {
    // 90 minutes before 08:00 UTC, that is 06:30 UTC. Only the own source gets this time; the
    // second source is cached without one, which the unreachable check at the end relies on.
    const auto lastUpdate = now - 90min;
    // The e-mail address wins over the name, and the name is used when there is no address.
    // Organisations without a name are dropped: of t-1, t-2 and t-3 in the first case only t-1 is
    // named, so one name appears with no separator. When none is named the whole row is missing.
    // Tags in names must appear as typed.
    struct Case {
        const char* name;
        std::optional<AccountInfo> account;
        QString title;
        QString tenants;  // empty: no organisations row
    } cases[] = {
        {"email and name",
         AccountInfo{"Test Kullanıcı", "test@example.com",
                     std::vector<Tenant>{{"t-1", "Örnek Hukuk Bürosu"}, {"t-2", ""}, {"t-3", {}}}},
         text("desk_connected") + " · test@example.com", "Örnek Hukuk Bürosu"},
        {"name only", AccountInfo{"<b>Ayşe</b> & Co", {}, std::vector<Tenant>{{"t-1", {}}}},
         text("desk_connected") + " · <b>Ayşe</b> & Co", ""},
        {"neither", AccountInfo{{}, {}, {}}, text("desk_connected"), ""},
        {"no account", std::nullopt, text("desk_connected"), ""},
        {"two organisations",
         AccountInfo{{},
                     "x@example.com",
                     std::vector<Tenant>{{"t-1", "<i>Birinci</i>"}, {"t-2", "İkinci"}}},
         text("desk_connected") + " · x@example.com", "<i>Birinci</i> · İkinci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHub(both, both,
                {{"tavremul", cached(DeskSource::tavremul, c.account, lastUpdate)},
                 {"marovelt", cached(DeskSource::marovelt, c.account)}});
        showPage();
        EXPECT_EQ(title(DeskSource::tavremul, "status"), c.title);
        EXPECT_EQ(row(DeskSource::tavremul, "status")->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(dotIs(dot(DeskSource::tavremul, "status"), ui::UI::green));
        EXPECT_EQ(detail(DeskSource::tavremul, "status"), text("desk_source_desc_tavremul"));
        // Compares presence with presence: the organisations row has a title exactly when the case
        // expects organisation names.
        EXPECT_EQ(title(DeskSource::tavremul, "tenants").isEmpty(), c.tenants.isEmpty());
        EXPECT_EQ(detail(DeskSource::tavremul, "tenants"), c.tenants);
        // The row is missing in the cases without names, so its text format is checked only where
        // it exists.
        if (auto* tenants = row(DeskSource::tavremul, "tenants")) {
            EXPECT_EQ(tenants->detailLabel()->textFormat(), Qt::PlainText);
        }
        EXPECT_TRUE(button(DeskSource::tavremul, "status", "disconnect"));
        EXPECT_FALSE(button(DeskSource::tavremul, "status", "connect"));
        EXPECT_FALSE(in(DeskSource::tavremul, "productSite"));
        EXPECT_FALSE(in(DeskSource::marovelt, "cardLookup"));
        EXPECT_EQ(groups(), QStringList({"source-tavremul", "source-marovelt", "storage"}));
        // One picture is enough, so only the first case is saved. The page of the last case stays
        // up and is used by the checks after the loop.
        if (c.account && c.account->email == "test@example.com")
            test::saveScreenshot(page.get(), "accounts-linked");
    }

    // The manage row opens the source's web root through the site guard.
    click(in<QAbstractButton>(DeskSource::marovelt, "manage"));
    ASSERT_EQ(sitesOpened.size(), 1u);
    EXPECT_EQ(sitesOpened[0].first, DeskSource::marovelt);
    EXPECT_EQ(sitesOpened[0].second, fake().config(DeskSource::marovelt).webRoot);

    // Unreachable: an orange dot and the time of the last update, "—" without one.
    makeUnreachable(DeskSource::tavremul);
    makeUnreachable(DeskSource::marovelt);
    // The page is not built again by the test here. It has to pick up the failed refreshes from
    // the hub by itself.
    settle();
    for (DeskSource source : both) {
        EXPECT_TRUE(dotIs(dot(source, "status"), ui::UI::orange));
        EXPECT_TRUE(button(source, "status", "disconnect"));
        EXPECT_TRUE(in(source, "manage"));
    }
    // The failed refresh does not count as an update, so the cached time still shows. It is
    // formatted with the page's own helper, which keeps the check independent of the machine's
    // time zone.
    EXPECT_EQ(detail(DeskSource::tavremul, "status"),
              QString::fromStdString(
                  localizedFormat("desk_source_unreachable", "Tavremul",
                                  DeskFormat::formatted(lastUpdate, "HH:mm").toStdString())));
    EXPECT_EQ(
        detail(DeskSource::marovelt, "status"),
        QString::fromStdString(localizedFormat("desk_source_unreachable", "Marovelt", "\u2014")));
    test::saveScreenshot(page.get(), "accounts-unreachable");
}

TEST_F(ConnectedAccounts, DisconnectAsksFirstAndCutsOnlyThatSource) {
    makeHub(both, both);
    // Two lists and an open detail are set up so that the test can tell a cancelled disconnect,
    // which leaves them alone, from a confirmed one, which clears them.
    lists->ensureLoaded(app::Page::deskSent);
    lists->openDetail(DeskSource::marovelt, "s-1");
    ASSERT_EQ(lists->lists().size(), 2u);
    ASSERT_TRUE(lists->detail());
    showPage();

    // Counts the DELETE requests that reached one source, so that both a missing and a repeated
    // disconnect would show.
    const auto disconnects = [this](DeskSource source) {
        std::size_t count = 0;
        for (const auto& request : fake().requests(source))
            if (request.method == "DELETE") ++count;
        return count;
    };
    const auto openDialog = [this] {
        click(button(DeskSource::marovelt, "status", "disconnect"));
        // EXPECT and not ASSERT, because the fatal form can be used only in functions that return
        // void. Callers assert that the returned dialog is not null.
        EXPECT_EQ(ui::ModalDialog::openCount(), 1);
        QWidget* dialog = nullptr;
        // The window that holds the question itself (the page's window may own the dialog).
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // findChild searches the whole tree, so a page window that owns the dialog would match
            // too. Comparing the question's own window with the candidate leaves only the dialog
            // itself.
            auto* question = window->findChild<QWidget*>("confirmDisconnect");
            if (window->isVisible() && question && question->window() == window) dialog = window;
        }
        return dialog;
    };

    // Cancelled by its button, by Escape and by the close box: nothing changes.
    QWidget* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(),
              QString::fromStdString(localizedFormat("desk_disconnect_confirm_title", "Marovelt")));
    test::saveScreenshot(dialog, "accounts-disconnect-confirm");
    click(dialog->findChild<QAbstractButton*>("cancelDisconnect"));
    ASSERT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000));
    dialog = openDialog();
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000));
    dialog = openDialog();
    ASSERT_TRUE(dialog);
    dialog->close();
    ASSERT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000));
    // Checked once after all three ways of cancelling, since a disconnect in any of them would
    // still show here.
    EXPECT_TRUE(hub->isConnected(DeskSource::marovelt));
    EXPECT_EQ(disconnects(DeskSource::marovelt), 0u);
    EXPECT_EQ(lists->lists().size(), 2u);
    EXPECT_TRUE(lists->detail());

    // Confirmed with Return: exactly that source goes, and every loaded list and the detail.
    dialog = openDialog();
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }, 2000));
    settle();
    EXPECT_FALSE(hub->isConnected(DeskSource::marovelt));
    EXPECT_TRUE(hub->isConnected(DeskSource::tavremul));
    EXPECT_EQ(disconnects(DeskSource::marovelt), 1u);
    EXPECT_EQ(disconnects(DeskSource::tavremul), 0u);
    // The lists of the source that is still linked are dropped as well, not only those of the one
    // that was cut.
    EXPECT_TRUE(lists->lists().empty());
    EXPECT_FALSE(lists->detail());
    EXPECT_EQ(title(DeskSource::marovelt, "status"), text("desk_not_connected_short"));
    EXPECT_TRUE(row(DeskSource::marovelt, "cardLookup"));
    EXPECT_TRUE(button(DeskSource::tavremul, "status", "disconnect"));
}

TEST_F(ConnectedAccounts, ConnectOpensTheLinkDialogAndWaitsForItToClose) {
    makeHub(both, {});
    showPage();
    for (DeskSource source : both) {
        SCOPED_TRACE(deskSourceKey(source));
        // Cleared in each round so that index 0 is the dialog of the source being tested.
        linkDialogs.clear();
        click(button(source, "status", "connect"));
        ASSERT_EQ(linkDialogs.size(), 1u);
        EXPECT_EQ(linkDialogs[0].first, source);
        EXPECT_TRUE(page->isConnecting(source));
        EXPECT_FALSE(button(source, "status", "connect")->isEnabled());
        // Drawn again meanwhile (a hub change): still held.
        hub->savePreferences(hub->preferences());
        hub->refreshAll();
        // Neither the hub's change nor an explicit rebuild may free the button. The connecting
        // state has to live outside the row widgets, which are made anew.
        page->rebuild();
        settle();
        EXPECT_FALSE(button(source, "status", "connect")->isEnabled());
        if (source == DeskSource::marovelt) test::saveScreenshot(page.get(), "accounts-connecting");
        // Plays the dialog being closed without a link. The source is still not linked, so the
        // same connect button has to become usable again.
        linkDialogs[0].second();
        settle();
        EXPECT_TRUE(button(source, "status", "connect")->isEnabled());
    }
    // Closing the dialog without linking is no error, so neither source may have raised an alert.
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(ConnectedAccounts, CardLookupTellsItsResult) {
    // The cases differ in what stops the lookup: no card, no PIN, or a card the desk does not
    // know. A missing PIN first gives an alert and then the PIN dialog, in this order. A found
    // account gives no event at all and shows only in the rows.
    struct Case {
        const char* name;
        bool card, withPin, known;
        QStringList events;  // alerts and PIN dialogs, in order
        bool foundRow;
    } cases[] = {
        {"no card",
         false,
         true,
         false,
         {"alert: " + text("desk_marovelt_check_title") + " / " + text("desk_marovelt_need_card")},
         false},
        {"no PIN",
         true,
         false,
         false,
         {"alert: " + text("desk_marovelt_check_title") + " / " + text("desk_marovelt_need_pin"),
          "pin dialog"},
         false},
        {"no account",
         true,
         true,
         false,
         {"alert: " + text("desk_marovelt_check_title") + " / " +
          text("desk_marovelt_not_found_now")},
         false},
        {"account found", true, true, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cardPresent = c.card;
        pin = c.withPin ? test::SignerCards::pin : "";
        events.clear();
        // The fake is reset before the hub is built and the account is added after that, so each
        // case sees just the accounts it asks for.
        fake().reset();
        makeHub(both, {});
        if (c.known) knowCard();
        showPage();
        click(button(DeskSource::marovelt, "cardLookup", "checkNow"));
        // For the found account no event is expected, so this wait ends at once. That works
        // because the jobs run in place and the lookup is over when click returns.
        ASSERT_TRUE(test::waitUntil([&] { return events.size() >= c.events.size(); }, 5000));
        settle();
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(page->isChecking());
        // The found row takes the place of the lookup row; the two are never expected together.
        EXPECT_EQ(row(DeskSource::marovelt, "cardFound") != nullptr, c.foundRow);
        EXPECT_EQ(row(DeskSource::marovelt, "cardLookup") == nullptr, c.foundRow);
        if (!c.foundRow) {
            EXPECT_TRUE(button(DeskSource::marovelt, "cardLookup", "checkNow")->isEnabled());
        }
    }
    test::saveScreenshot(page.get(), "accounts-card-found");
    EXPECT_EQ(title(DeskSource::marovelt, "cardFound"), text("desk_marovelt_found"));
    EXPECT_TRUE(dotIs(dot(DeskSource::marovelt, "cardFound"), ui::UI::orange));

    // A PIN the card refuses: the card's own message, and no PIN dialog.
    events.clear();
    fake().reset();
    makeHub(both, {});
    // Set after the hub was built, which is enough because the hub asks for the PIN through a
    // callback that reads this member.
    pin = "000000";
    showPage();
    click(button(DeskSource::marovelt, "cardLookup", "checkNow"));
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }, 5000));
    settle();
    // Exactly one event means the PIN dialog did not follow the alert.
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].startsWith("alert: " + text("desk_marovelt_check_title") + " / "));
    // The explanation comes from the card layer and its wording is not fixed here, so only its
    // presence after the known prefix is checked.
    EXPECT_GT(events[0].size(), ("alert: " + text("desk_marovelt_check_title") + " / ").size());
}

TEST_F(ConnectedAccounts, CardLookupRowFollowsTheCardsRecord) {
    makeHub(both, {});
    showPage();
    // No certificate read yet: the hint, whatever the records hold.
    EXPECT_EQ(detail(DeskSource::marovelt, "cardLookup"), text("desk_marovelt_card_hint"));
    readCardCertificate();
    settle();
    // The certificate is known now but this card has no record yet, so the hint stays.
    EXPECT_EQ(detail(DeskSource::marovelt, "cardLookup"), text("desk_marovelt_card_hint"));

    // A lookup that found no account: its date.
    click(button(DeskSource::marovelt, "cardLookup", "checkNow"));
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }, 5000));
    // The lookup must have been stored under this card's key, because the row's text is chosen by
    // that record.
    ASSERT_TRUE(hub->maroveltCard().last(cardKey()));
    // The date is that of the lookup by the hub's clock, in the form 17.12.2026.
    EXPECT_EQ(
        detail(DeskSource::marovelt, "cardLookup"),
        QString::fromStdString(localizedFormat(
            "desk_marovelt_not_found", DeskFormat::formatted(now, "dd.MM.yyyy").toStdString())));
    test::saveScreenshot(page.get(), "accounts-card-not-found");

    // A record that found one (the login since gone): the found text.
    makeHub(both, {}, {},
            Json{{cardKey(), {{"bulundu", true}, {"zaman", "2026-12-10T08:00:00.000Z"}}}}.dump());
    // The model still holds the certificate read above, so the new page can find the record. There
    // is no pending login in this hub, so the text appears in the lookup row and not in a found
    // row.
    showPage();
    EXPECT_EQ(detail(DeskSource::marovelt, "cardLookup"), text("desk_marovelt_found_desc"));

    // While any check runs, the page's own or the hub's automatic one, the button waits.
    holdWork = true;
    makeHub(both, {});
    // Drops, without running them, the jobs the hub queued while it was built. What is in held
    // afterwards comes from the check alone.
    held.clear();
    showPage();
    hub->checkMaroveltWithCard(false);
    settle();
    ASSERT_TRUE(hub->maroveltChecking());
    // The hub's check and the page's own have separate flags. This one was started on the hub
    // directly, so only the hub's flag is set, yet the button has to wait for either.
    EXPECT_FALSE(page->isChecking());
    EXPECT_FALSE(button(DeskSource::marovelt, "cardLookup", "checkNow")->isEnabled());
    test::saveScreenshot(page.get(), "accounts-card-checking");
    // Each job is moved out and removed from the queue before it runs, because it may queue
    // another one. The loop goes on until these are done too.
    while (!held.empty()) {
        auto job = std::move(held.front());
        held.pop_front();
        job();
    }
    settle();
    EXPECT_TRUE(button(DeskSource::marovelt, "cardLookup", "checkNow")->isEnabled());
    click(button(DeskSource::marovelt, "cardLookup", "checkNow"));
    // The page marks its own check as running at the click, while the job is still waiting in
    // held.
    EXPECT_TRUE(page->isChecking());
    EXPECT_FALSE(button(DeskSource::marovelt, "cardLookup", "checkNow")->isEnabled());
    ASSERT_FALSE(held.empty());
    while (!held.empty()) {
        auto job = std::move(held.front());
        held.pop_front();
        job();
    }
    settle();
    EXPECT_FALSE(page->isChecking());
    EXPECT_TRUE(button(DeskSource::marovelt, "cardLookup", "checkNow")->isEnabled());
}

TEST_F(ConnectedAccounts, FoundAccountIsLinkedWithoutTheBrowser) {
    makeHub(both, {});
    knowCard();
    std::optional<MaroveltCheckResult> result;
    hub->checkMaroveltWithCard(true, [&](MaroveltCheckResult r) { result = r; });
    // The callback has already run, since jobs are not held here. The hub now keeps the login that
    // was found, and the page built next starts with the found row.
    ASSERT_TRUE(result && result->kind == Kind::found);
    showPage();

    // Linking fails: the alert with the desk's text; the login stays for another try.
    fake().script({{"path", "/api/device-link/from-esign"},
                   {"status", 500},
                   {"json", {{"detail", "errors_desk_server"}, {"code", "SERVER"}}}},
                  DeskSource::marovelt);
    // Only this first attempt meets the scripted error; the second one further down reaches the
    // normal answer.
    click(button(DeskSource::marovelt, "cardFound", "connect"));
    ASSERT_TRUE(test::waitUntil([&] { return !events.isEmpty(); }, 5000));
    settle();
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].startsWith("alert: " + text("desk_connect_failed") + " / "));
    EXPECT_TRUE(linkDialogs.empty());
    // The login survives the failure, so another attempt needs no new card lookup.
    EXPECT_TRUE(hub->pendingMaroveltSession());
    EXPECT_TRUE(button(DeskSource::marovelt, "cardFound", "connect")->isEnabled());

    // Either connect button links the found login directly: no dialog opens.
    click(button(DeskSource::marovelt, "status", "connect"));
    settle();
    EXPECT_TRUE(linkDialogs.empty());
    // Still the single alert of the failed attempt; the successful one adds none.
    EXPECT_EQ(events.size(), 1);
    EXPECT_TRUE(hub->isConnected(DeskSource::marovelt));
    // Linking uses the login up, so it is no longer pending.
    EXPECT_FALSE(hub->pendingMaroveltSession());
    EXPECT_TRUE(button(DeskSource::marovelt, "status", "disconnect"));
    EXPECT_FALSE(page->isConnecting(DeskSource::marovelt));
}

}  // namespace
}  // namespace tavremul
