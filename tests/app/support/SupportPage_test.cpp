// The support page over a desk hub on the fake desk: its three states (no product desk source,
// not linked, linked) and the move from the second to the third on linking; the form's limits,
// placeholder and send button; the ticket rows, the ticket card and server text shown as plain
// text; pictures of each state in light and dark.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../QtTestApp.h"
#include "../Screenshots.h"
#include "../desk/DeskTestHub.h"
#include "SupportTesting.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/support/SupportPage.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

// Drives the support page through its widgets, found by object name, and compares what they show
// with localized texts, the form state and the fake desk's records. The fixture builds the state
// in SetUp from the test hooks; a test then calls showPage, which puts a hub with the chosen
// sources under a new page. The page takes its mode from the hub and shares the form, the ticket
// list and the opened ticket with the state, so a test can act on either side. Answers of the desk
// arrive later, which is why checks that depend on them sit behind waitUntil.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = SupportState::Kind;

// Expected texts come through the same localization call as the application's, so the checks hold
// for whatever language is active and break only when a key is swapped.
QString supportText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Holds all that a page needs for one test. The two references at the end bind to members of
// hooks, so hooks has to stay declared before them. The page is built on the hub and the state and
// must be gone before either of them is.
class SupportPageTest : public test::FakeDeskTest {
protected:
    void SetUp() override {
        FakeDeskTest::SetUp();
        // A fixed note in place of one read from the machine, so that the preview label can be
        // compared as a whole and the pictures do not vary with the system.
        hooks.summary =
            "Tavremul 13.0.9 · Linux · 6.1.0-28-amd64 · Debian GNU/Linux 12 · X64\n"
            "Language: en · en-US · Europe/Istanbul\n"
            "Reader: No card reader\n"
            "Local services: 5050 ✓ · 3063 ✓ · 5051 ✓";
        state = std::make_unique<SupportState>(hooks.environment());
    }
    void TearDown() override {
        // The page goes first because it refers to the state and the hub. After that the wait lets
        // a running send or list load end while the state still exists.
        page.reset();
        // The check for null covers a SetUp that stopped before creating the state, since gtest
        // runs TearDown even then. A wait that times out is not reported here.
        if (state) test::waitUntil([&] { return !state->sending() && !state->reading(); });
    }

    // A page over a hub of `configs`, with the product source linked when asked, shown.
    void showPage(std::set<DeskSource> linked,
                  std::map<DeskSource, DeskSourceConfig> configs = {
                      {DeskSource::tavremul,
                       test::FakeDesk::shared().config(DeskSource::tavremul)}}) {
        // Replaces the hub at once, so a page from an earlier call must be reset before this is
        // called again; otherwise it would be left referring to a destroyed hub. The clock and the
        // work are passed as defaults only to reach the configs.
        hub = std::make_unique<test::DeskTestHub>(folder.path(), linked, WallClock{},
                                                  test::DeskTestHub::Work{}, configs);
        page = std::make_unique<SupportPage>(*hub->hub, *state);
        // A fixed size, so the layout and the saved pictures do not depend on the default window
        // size.
        page->resize(900, 1400);
        page->show();
    }
    // Gives null when no descendant has both this name and this type, which the tests use to prove
    // that a part is absent. Hidden widgets are found as well, so visibility needs its own check.
    template <class T>
    T* find(const char* name) const {
        return page->findChild<T*>(QString::fromLatin1(name));
    }
    // The client that the page itself picks from the hub, so a token written or a ticket sent by a
    // test goes through the same source as the page's own calls.
    std::shared_ptr<DeskClient> client() const { return SupportPage::supportClient(*hub->hub); }
    // Unlike the wait in TearDown this one reports its outcome: false means that a send or a list
    // load was still running when the wait ended.
    bool settled() {
        return test::waitUntil([&] { return !state->sending() && !state->reading(); });
    }

    test::TempDir folder;
    std::unique_ptr<SupportState> state;
    std::unique_ptr<test::DeskTestHub> hub;
    std::unique_ptr<SupportPage> page;
    test::SupportHooks hooks;
    std::vector<std::pair<QString, QString>>& alerts = hooks.alerts;
    std::optional<fs::path>& picked = hooks.picked;
};

// Checks the first state twice: with only another source configured, and with the right source
// configured but unusable.
TEST_F(SupportPageTest, WithoutTheProductSourceOnlyTheWebSiteIsOffered) {
    showPage({}, {{DeskSource::marovelt, test::FakeDesk::shared().config(DeskSource::marovelt)}});
    EXPECT_EQ(page->mode(), SupportPage::Mode::unavailable);
    const QStringList shown = test::shownTexts(page.get());
    // The key is streamed into the failure message, because the check alone would not tell which
    // of the texts is missing.
    for (const char* key : {"support_title", "support_group_new", "support_not_available",
                            "support_not_available_desc", "site_support_title"})
        EXPECT_TRUE(shown.contains(supportText(key))) << key;
    // Neither the form nor the connect button may be built, not even hidden: the lookup would find
    // a hidden one.
    EXPECT_EQ(find<QLineEdit>("support-subject"), nullptr);
    EXPECT_EQ(find<QWidget>("support-connect"), nullptr);
    // Text and address are joined per link, so one comparison covers the number of links, their
    // order and that each label leads to its own page.
    QStringList addresses;
    for (const SiteLinkButton* link : page->findChildren<SiteLinkButton*>())
        addresses << link->text() + " " + link->address();
    // The addresses depend on the language, so they are built with the resolved code and not with
    // a fixed one.
    const std::string language = AppLanguage::resolved().code;
    EXPECT_EQ(addresses, QStringList({supportText("site_menu_support") + " " +
                                          SiteLinks::url(SiteLinks::Page::support, language),
                                      supportText("site_menu_faq") + " " +
                                          SiteLinks::url(SiteLinks::Page::faq, language)}));
    test::saveScreenshot(page.get(), QStringLiteral("support-unavailable"),
                         test::Background::followsAppearance);

    // A source whose web root is no valid address counts as none.
    DeskSourceConfig broken = test::FakeDesk::shared().config();
    // The web root is the only field changed from the working config, so it alone must make the
    // source count as none.
    broken.webRoot = "http://example.org/web";
    // The first page still refers to the hub that the next showPage replaces.
    page.reset();
    showPage({}, {{DeskSource::tavremul, broken}});
    EXPECT_EQ(page->mode(), SupportPage::Mode::unavailable);
}

// The page object stays the same throughout: linking must change its mode and its widgets without
// a new page being made.
TEST_F(SupportPageTest, NotLinkedOffersTheLinkAndTurnsIntoTheFormOnceLinked) {
    showPage({});
    EXPECT_EQ(page->mode(), SupportPage::Mode::notLinked);
    auto* connect = find<ui::DialogButton>("support-connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_TRUE(connect->isProminent());
    EXPECT_EQ(connect->text(), supportText("desk_connect"));
    const QStringList shown = test::shownTexts(page.get());
    EXPECT_TRUE(shown.contains(supportText("support_connect_title")));
    EXPECT_TRUE(shown.contains(supportText("site_support_title")));
    test::saveScreenshot(page.get(), QStringLiteral("support-not-linked"),
                         test::Background::followsAppearance);

    // Linking redraws the page into the form; the web-site row goes.
    hub->vault->write(client()->refreshItem(), fake().newSession().refreshToken);
    // The refresh token was written to the vault first, so the client already has a session when
    // this call makes the page switch to the form and read the tickets.
    hub->hub->connected(DeskSource::tavremul, std::nullopt);
    // The mode and the form are waited for separately, because the new mode can be visible before
    // the widgets have been rebuilt.
    ASSERT_TRUE(test::waitUntil([&] { return page->mode() == SupportPage::Mode::connected; }));
    ASSERT_TRUE(test::waitUntil([&] { return find<QLineEdit>("support-subject") != nullptr; }));
    EXPECT_FALSE(test::shownTexts(page.get()).contains(supportText("site_support_title")));
    EXPECT_EQ(find<QWidget>("support-connect"), nullptr);
}

TEST_F(SupportPageTest, TheFormKeepsItsLimitsAndItsButtonOnlyWaitsForASend) {
    showPage({DeskSource::tavremul});
    ASSERT_EQ(page->mode(), SupportPage::Mode::connected);
    auto* subject = find<QLineEdit>("support-subject");
    auto* body = find<QPlainTextEdit>("support-body");
    auto* send = find<ui::DialogButton>("support-send");
    // These three pointers are used until the end of the test, across changes of kind and a send,
    // so the page must update the form in place and not recreate it.
    ASSERT_TRUE(subject && body && send);

    // Pasting beyond the limits keeps the first 200 and 4000 characters.
    QApplication::clipboard()->setText(QString(300, QChar(u'ş')));
    subject->paste();
    // The letter takes two bytes in UTF-8, so this also shows that characters are counted: 300
    // pasted become 200, which is 400 bytes in the state. A limit in bytes would have kept only
    // 100.
    EXPECT_EQ(subject->text(), QString(200, QChar(u'ş')));
    EXPECT_EQ(state->subject(), QString(200, QChar(u'ş')).toStdString());
    QApplication::clipboard()->setText(QString(5000, QChar(u'a')));
    body->paste();
    // State and editor are both checked, since cutting only one of them would leave the user
    // seeing a different text from the one sent.
    EXPECT_EQ(state->body(), std::string(4000, 'a'));
    EXPECT_EQ(body->toPlainText().size(), 4000);

    // The placeholder follows the kind; choosing a problem shows the technical note.
    body->clear();
    EXPECT_EQ(state->body(), "");
    // The problem comes first on purpose: choosing it turns the technical note on, and the checks
    // after the loop rely on the later kinds leaving it on.
    struct {
        const char* button;
        const char* hint;
    } kinds[] = {{"support-kind-problem", "support_body_hint_problem"},
                 {"support-kind-idea", "support_body_hint_idea"},
                 {"support-kind-question", "support_body_hint_question"}};
    for (const auto& k : kinds) {
        find<ui::DialogButton>(k.button)->click();
        EXPECT_EQ(body->placeholderText(), supportText(k.hint));
        EXPECT_TRUE(find<ui::DialogButton>(k.button)->isProminent());
    }
    EXPECT_TRUE(find<QCheckBox>("support-include-tech")->isChecked());
    // isVisibleTo asks whether the widget would show if the page did, so the answer does not
    // depend on how the platform treats the window.
    EXPECT_TRUE(find<QWidget>("support-tech-preview")->isVisibleTo(page.get()));
    EXPECT_EQ(find<QLabel>("support-tech-preview")->text(), QString::fromStdString(hooks.summary));
    find<QCheckBox>("support-include-tech")->click();
    EXPECT_FALSE(state->includeTechnical());
    EXPECT_FALSE(find<QWidget>("support-tech-preview")->isVisibleTo(page.get()));

    // Empty fields leave the button enabled; a click only gives the alert.
    subject->clear();
    // The body has been empty since it was cleared above, so now both required fields are empty.
    state->setSubject("");
    EXPECT_TRUE(send->isEnabled());
    send->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].second, supportText("support_required"));
    // The linked page has already read its list from this same path, so requests are expected
    // here; only one that is not a GET would mean that a ticket was sent.
    for (const auto& request : fake().requests("/api/support/tickets"))
        EXPECT_EQ(request.method, "GET");

    // While a send runs the button waits and the progress shows.
    fake().script({{"path", "/api/support/tickets"}, {"method", "POST"}, {"delay_ms", 400}});
    // The 400 ms delay on the answer keeps the send open long enough to look at the page in
    // between. Typing through key events also tests the way from the widgets to the state.
    QTest::keyClicks(subject, QStringLiteral("Printer"));
    QTest::keyClicks(body, QStringLiteral("It stops"));
    send->click();
    // Checked right after the click with no wait, so the button has to be disabled before the
    // click handler returns. A second click could otherwise send the ticket twice.
    EXPECT_FALSE(send->isEnabled());
    EXPECT_TRUE(find<QProgressBar>("support-progress")->isVisibleTo(page.get()));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(send->isEnabled());
    EXPECT_FALSE(find<QProgressBar>("support-progress")->isVisibleTo(page.get()));
    // The result strip names the ticket; the form is empty again.
    ASSERT_TRUE(test::waitUntil([&] { return find<DeskStrip>("support-result") != nullptr; }));
    // The id is taken from the desk's own record. It is the first entry because the click with
    // empty fields opened no ticket.
    const std::string id = fake().records()["tickets"][0]["id"];
    EXPECT_EQ(find<DeskStrip>("support-result")->text(),
              QString::fromStdString(localizedFormat("support_sent", id)));
    EXPECT_EQ(subject->text(), "");
    EXPECT_EQ(body->toPlainText(), "");
}

TEST_F(SupportPageTest, TicketsShowTheirStateAndServerTextAsPlainText) {
    // Tags, an ampersand and a link in one subject: if any label treated it as rich text, the
    // visible text would differ from this string.
    const std::string html = "<b>Kalın</b> & <a href=\"https://example.org\">bağlantı</a>";
    // This answer has to serve more than one read, because the send further down reloads the list
    // and three rows are still expected at the end. T2 has no date, and T3 has neither date,
    // category nor reply flag, to cover missing fields.
    fake().script(
        {{"path", "/api/support/tickets"},
         {"method", "GET"},
         {"times", 0},
         {"status", 200},
         {"json", Json::array({{{"id", "T1"},
                                {"subject", html},
                                {"status", "in_progress"},
                                {"category", "technical"},
                                {"created_at", "2026-12-16T09:30:00Z"},
                                {"has_reply", true}},
                               {{"id", "T2"},
                                {"subject", "Çözüldü"},
                                {"status", "resolved"},
                                {"category", "feedback"},
                                {"has_reply", true}},
                               {{"id", "T3"}, {"subject", "Açık"}, {"status", "open"}}})}});
    // The list says that T1 has a reply, yet the ticket itself carries only blanks, so the row and
    // the card are expected to differ.
    fake().script({{"path", "/api/support/tickets/T1"},
                   {"method", "GET"},
                   {"status", 200},
                   {"json",
                    {{"id", "T1"},
                     {"subject", html},
                     {"body", "<i>gövde</i>"},
                     {"status", "in_progress"},
                     {"category", "technical"},
                     {"admin_reply", "   \n "}}}});
    fake().script({{"path", "/api/support/tickets/T2"},
                   {"method", "GET"},
                   {"status", 200},
                   {"json",
                    {{"id", "T2"},
                     {"subject", "Çözüldü"},
                     {"body", "Soru"},
                     {"status", "resolved"},
                     {"category", "feedback"},
                     {"admin_reply", "<b>Yanıt</b> burada."}}}});
    showPage({DeskSource::tavremul});
    ASSERT_TRUE(test::waitUntil([&] { return page->findChildren<ui::ClickRow*>().size() == 3; }));
    // The same row pointers are clicked again after the card has opened, so opening a ticket must
    // not rebuild the list.
    const QList<ui::ClickRow*> rows = page->findChildren<ui::ClickRow*>();
    // The colours are resolved against the page, so the comparison holds in light and in dark.
    const QColor orange = ui::UI::orange.resolve(page.get());
    const QColor green = ui::UI::green.resolve(page.get());
    const QColor gray = ui::UI::gray.resolve(page.get());
    // The category technical reads as a problem and feedback as an idea; a missing one falls back
    // to a question. The place of the date is kept when it is empty: T2 gets two separators in a
    // row, and T3, with no reply part after it, ends in a separator.
    const struct {
        QString title;
        QString detail;
        QColor dot;
    } expected[] = {
        {QString::fromStdString(html),
         supportText("support_status_in_progress") + " · " + supportText("support_kind_problem") +
             " · 2026-12-16T09:30:00Z · " + supportText("support_has_reply"),
         orange},
        {"Çözüldü",
         supportText("support_status_resolved") + " · " + supportText("support_kind_idea") +
             " ·  · " + supportText("support_has_reply"),
         green},
        {"Açık",
         supportText("support_status_open") + " · " + supportText("support_kind_question") + " · ",
         gray},
    };
    for (int i = 0; i < 3; ++i) {
        const ui::RowContent* row = rows[i]->content();
        EXPECT_EQ(row->titleLabel()->text(), expected[i].title);
        // A QLabel left on its default format guesses from the content and would render the tags,
        // so the format must be set explicitly.
        EXPECT_EQ(row->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(row->detailLabel()->text(), expected[i].detail);
        EXPECT_EQ(row->findChild<ui::StatusDot*>()->color(), expected[i].dot);
    }

    // The card: the subject literally, a reply of blanks counts as none.
    rows[0]->click();
    ASSERT_TRUE(test::waitUntil([&] { return find<QWidget>("support-ticket-card") != nullptr; }));
    auto* subject = find<QLabel>("support-ticket-subject");
    EXPECT_EQ(subject->text(), QString::fromStdString(html));
    EXPECT_EQ(subject->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>("support-ticket-body")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(test::shownTexts(page.get()).contains(supportText("support_no_reply_yet")));
    // A blank reply must not leave an empty strip beside the text that says there is no reply yet.
    EXPECT_EQ(find<DeskStrip>("support-ticket-reply"), nullptr);

    // The card of T1 had no reply strip, so waiting for one proves that the card of T2 has taken
    // its place.
    rows[1]->click();
    ASSERT_TRUE(
        test::waitUntil([&] { return find<DeskStrip>("support-ticket-reply") != nullptr; }));
    EXPECT_EQ(find<DeskStrip>("support-ticket-reply")->text(), "<b>Yanıt</b> burada.");
    EXPECT_FALSE(test::shownTexts(page.get()).contains(supportText("support_no_reply_yet")));

    // The linked page with a result, the note, a screenshot and the card, in pictures.
    state->setSubject("Yazıcı");
    state->setBody("Sorun");
    // Only the list and the two tickets are scripted, so the fake desk handles this POST itself
    // and the result strip can appear.
    state->send(client());
    ASSERT_TRUE(settled());
    ASSERT_TRUE(test::waitUntil([&] { return find<DeskStrip>("support-result") != nullptr; }));
    const fs::path shot = folder.path() / "ekran-goruntusu.png";
    test::writeFile(shot, std::string(120000, 'p'));
    // The hook hands this path back when the attach button asks for a file, so no dialog opens.
    // The content is no real picture; the row needs just the name and the size.
    picked = shot;
    find<ui::DialogButton>("support-attach")->click();
    EXPECT_EQ(find<QLabel>("support-image")->text(),
              QStringLiteral("ekran-goruntusu.png · ") + DeskFormat::size(120000));
    EXPECT_EQ(find<ui::DialogButton>("support-attach")->text(),
              supportText("support_attach_change"));
    // Choosing the problem turns the technical note on, which brings its preview into the picture.
    state->choose(Kind::problem);
    test::saveScreenshot(page.get(), QStringLiteral("support-linked"),
                         test::Background::followsAppearance);

    // Closing the card leaves the list as it was.
    find<ui::DialogButton>("support-ticket-close")->click();
    ASSERT_TRUE(test::waitUntil([&] { return find<QWidget>("support-ticket-card") == nullptr; }));
    EXPECT_EQ(page->findChildren<ui::ClickRow*>().size(), 3);
}

// Goes from a failed load to a working one, with the refresh button as the only way between them.
TEST_F(SupportPageTest, AFailedListIsARowUntilRefreshed) {
    fake().answer("/api/support/tickets", 500, {{"code", "INTERNAL"}});
    showPage({DeskSource::tavremul});
    // The state is waited for first, which also makes it valid to read the error text below; the
    // page is waited for next, as its redraw may come later.
    ASSERT_TRUE(test::waitUntil([&] { return state->listError().has_value(); }));
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::shownTexts(page.get()).contains(supportText("support_list_failed")); }));
    EXPECT_TRUE(test::shownTexts(page.get()).contains(QString::fromStdString(*state->listError())));
    // The scripted failure was used up by the first load, so this one gets the desk's real and
    // still empty list. The error row must then be replaced, not kept beside it.
    find<ui::DialogButton>("support-refresh")->click();
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::shownTexts(page.get()).contains(supportText("support_none")); }));
    EXPECT_FALSE(test::shownTexts(page.get()).contains(supportText("support_list_failed")));
}

}  // namespace
}  // namespace tavremul::app
