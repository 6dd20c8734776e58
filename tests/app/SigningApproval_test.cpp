// The consent alerts without a display: the remembered e-prescription requesters, the hash
// approval with a PIN held for the session, with a typed PIN and with 50 documents, and screenshots
// of the alerts in light and dark for people to look at (build/tests/app/screens/consent-*.png).

#include "app/shell/SigningApproval.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <future>

#include "QtTestApp.h"
#include "Screenshots.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "localservices/RequestLanes.h"
#include "secrets/PinSession.h"
#include "ui/ModalDialog.h"

// Each consent request runs on a worker thread started with std::async, while the test's own
// thread finds the alert, presses its buttons and then takes the answer from the future. The
// medula call answers with a bool; the digest call answers with the PIN to use, or with no value
// when refused. The remembered requesters, the session PIN and the open alert are shared by the
// whole process, so the fixture resets or closes them around each case. A request has to be
// answered or withdrawn before its test ends, because the future's destructor waits for the
// worker.
TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

namespace SigningApproval = app::SigningApproval;

// Expected texts come from the same localisation keys as the alert's, so the comparisons don't
// depend on the interface language.
QString text(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// The documents are numbered from 1, so request(2) holds "Sözleşme 1.pdf" and "Sözleşme 2.pdf".
// With no file behind them, each digest is taken over the name, which still makes the digests
// differ.
DigestApprovalRequest request(int documents) {
    DigestApprovalRequest r;
    r.origin = "https://app.tavremul.com.tr";
    for (int i = 0; i < documents; ++i) {
        const std::string name = "S\xC3\xB6zle\xC5\x9Fme " + std::to_string(i + 1) + ".pdf";
        const Bytes digest = Digest::sha256(toBytes(name));
        r.documents.push_back({digest, name, hexString(digest)});
    }
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x9E
    // and the next E would be read as one number. The issuer below is split before its "c" for the
    // same reason.
    r.certificateName =
        "AY\xC5\x9E"
        "E YILMAZ";
    r.certificateIssuer =
        "Test Nitelikli Elektronik Sertifika Hizmet Sa\xC4\x9Flay\xC4\xB1"
        "c\xC4\xB1s\xC4\xB1";
    // Midnight UTC; the session PIN test looks for this day in the signer line as 01.01.2030.
    r.certificateNotAfter = std::chrono::system_clock::from_time_t(1893456000);  // 2030-01-01
    return r;
}

class SigningApprovalTest : public ::testing::Test {
protected:
    // With no session PIN, a digest alert offers its PIN field; a test that wants the other form
    // sets a PIN before it asks.
    void SetUp() override {
        SigningApproval::resetForTesting();
        PinSession::set("", std::nullopt);
    }
    // Waits for the dialog count to reach zero, so the next case's alert() can't pick up a window
    // left from this one.
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        test::waitUntil([] { return ui::ModalDialog::openCount() == 0; });
        PinSession::set("", std::nullopt);
    }
    // The worker may not have opened its alert yet, so this waits until one is visible. The result
    // is still null if the wait runs out, which is why callers assert on it first.
    static QWidget* alert() {
        test::waitUntil([] {
            QWidget* w = SigningApproval::openAlert();
            return w && w->isVisible();
        });
        return SigningApproval::openAlert();
    }
    // Polls with a zero timeout instead of going straight to get(), which would block the thread
    // the alert's widgets live on. get() empties the future, so each one can be waited for once.
    template <typename T>
    static T wait(std::future<T>& f) {
        test::waitUntil(
            [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return f.get();
    }
    static QAbstractButton* button(QWidget* window, const char* name) {
        return window->findChild<QAbstractButton*>(QString::fromLatin1(name));
    }
};

TEST_F(SigningApprovalTest, ARememberedRequesterIsNotAskedAgainInAnyLetterCase) {
    // The requester is captured by value because the worker outlives this call. std::launch::async
    // is needed: a deferred task would start only at get(), and no alert would appear to be
    // answered.
    auto ask = [](std::optional<std::string> requester) {
        return std::async(std::launch::async,
                          [requester] { return SigningApproval::medula(requester); });
    };
    auto first = ask("https://Eczane.example");
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    auto* heading = window->findChildren<QLabel*>().value(0);
    EXPECT_TRUE(window->findChild<QLabel*>() != nullptr);
    // The heading is looked for among all labels, so the test doesn't depend on their order in the
    // window.
    bool named = false;
    for (QLabel* label : window->findChildren<QLabel*>())
        named =
            named || label->text() == QString::fromStdString(localizedFormat(
                                          "app_sign_consent_heading", "https://Eczane.example"));
    EXPECT_TRUE(named);
    (void)heading;
    test::saveScreenshot(window, QStringLiteral("consent-medula"));
    // Ticked before the click, since the click ends the alert and takes the answer with it.
    window->findChild<QCheckBox*>(QStringLiteral("remember"))->setChecked(true);
    button(window, "sign")->click();
    EXPECT_TRUE(wait(first));

    // Same requester in other letters: no alert at all.
    auto again = ask("HTTPS://ECZANE.EXAMPLE");
    // No button is pressed here, so the answer can only come from the remembered requester.
    EXPECT_TRUE(wait(again));
    EXPECT_EQ(ui::ModalDialog::openCount(), 0);

    // Another requester, and one without an origin, are asked; refusing gives false.
    auto other = ask("https://baska.example");
    window = alert();
    ASSERT_NE(window, nullptr);
    button(window, "reject")->click();
    EXPECT_FALSE(wait(other));
    auto local = ask(std::nullopt);
    window = alert();
    ASSERT_NE(window, nullptr);
    // Without an origin, the heading carries the localised name for a local requester in its
    // place.
    bool localNamed = false;
    for (QLabel* label : window->findChildren<QLabel*>())
        localNamed = localNamed || label->text() == QString::fromStdString(localizedFormat(
                                                        "app_sign_consent_heading",
                                                        localizedFormat("app_requester_local")));
    EXPECT_TRUE(localNamed);
    window->findChild<QCheckBox*>(QStringLiteral("remember"))->setChecked(true);
    button(window, "sign")->click();
    EXPECT_TRUE(wait(local));
    auto localAgain = ask(std::string());  // an empty origin is no origin
    EXPECT_TRUE(wait(localAgain));
    EXPECT_EQ(ui::ModalDialog::openCount(), 0);
}

// A request whose caller hung up: its open alert closes as a refusal, and a request that
// waited behind it for its turn never shows one.
TEST_F(SigningApprovalTest, AWithdrawnRequestClosesItsAlertOrNeverShowsOne) {
    auto first = std::make_shared<ConsentWithdrawal>();
    auto second = std::make_shared<ConsentWithdrawal>();
    // The scope is opened on the worker, around the digest call it applies to, while the shared
    // pointer leaves the test thread a handle to withdraw with.
    auto ask = [](std::shared_ptr<ConsentWithdrawal> withdrawal) {
        return std::async(std::launch::async, [withdrawal] {
            const ConsentWithdrawal::Scope scope(withdrawal);
            return SigningApproval::digest(request(1));
        });
    };
    auto shown = ask(first);
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    auto waiting = ask(second);
    // This may run before or after the worker has reached digest(); the refusal is expected either
    // way.
    second->withdraw();  // hung up while in line
    EXPECT_FALSE(wait(waiting).has_value());
    // The same window is still open, so withdrawing the waiting request did not touch the one
    // being shown.
    EXPECT_EQ(SigningApproval::openAlert(), window);

    first->withdraw();  // hung up while its alert shows
    EXPECT_FALSE(wait(shown).has_value());
    test::waitUntil([] { return ui::ModalDialog::openCount() == 0; });
    EXPECT_EQ(ui::ModalDialog::openCount(), 0);
    EXPECT_EQ(SigningApproval::openAlert(), nullptr);
}

TEST_F(SigningApprovalTest, ASessionPinIsUsedWithoutAField) {
    PinSession::set("135790", std::string("KART0001"));
    auto pending =
        std::async(std::launch::async, [] { return SigningApproval::digest(request(1)); });
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    // With a PIN held for the session, a label stands where the field would be, and signing
    // returns the held PIN itself.
    EXPECT_EQ(window->findChild<QLineEdit*>(QStringLiteral("pin")), nullptr);
    auto* saved = window->findChild<QLabel*>(QStringLiteral("savedPin"));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->text(), text("app_sign_hash_saved_pin"));
    EXPECT_EQ(button(window, "sign")->text(), text("app_sign_consent_sign"));
    auto* signer = window->findChild<QLabel*>(QStringLiteral("signer"));
    ASSERT_NE(signer, nullptr);
    EXPECT_TRUE(signer->text().contains(QStringLiteral("01.01.2030")));
    button(window, "sign")->click();
    EXPECT_EQ(wait(pending), std::optional<std::string>("135790"));
}

TEST_F(SigningApprovalTest, FiftyDocumentsScrollWithinTheAlert) {
    auto pending =
        std::async(std::launch::async, [] { return SigningApproval::digest(request(50)); });
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(button(window, "sign")->text(),
              QString::fromStdString(localizedFormat("app_sign_hash_sign_n", "50")));
    bool headed = false;
    for (QLabel* label : window->findChildren<QLabel*>())
        headed = headed || label->text() == QString::fromStdString(localizedFormat(
                                                "app_sign_hash_heading_many",
                                                "https://app.tavremul.com.tr", "50"));
    EXPECT_TRUE(headed);
    auto* list = window->findChild<QScrollArea*>(QStringLiteral("documents"));
    ASSERT_NE(list, nullptr);
    EXPECT_LE(list->height(), 260);
    // A maximum above zero means the list is taller than its visible part; zero would mean that
    // everything fits.
    EXPECT_GT(list->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(window->findChildren<QLabel*>(QStringLiteral("documentName")).size(), 50);
    // The field has the keyboard; nothing typed keeps the alert.
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("pin"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), text("app_sign_hash_pin"));
    test::saveScreenshot(window, QStringLiteral("consent-hash-many"));
    button(window, "sign")->click();
    // Lets anything the click has posted run first, so the alert is seen to stay open after the
    // press was handled.
    QApplication::processEvents();
    EXPECT_EQ(SigningApproval::openAlert(), window);
    // The worker is still waiting for an answer, and the test could not end without one.
    button(window, "reject")->click();
    EXPECT_EQ(wait(pending), std::nullopt);
}

TEST_F(SigningApprovalTest, TheTypedPinGoesWithoutBlanksAndBlanksAloneAreNoPin) {
    auto pending =
        std::async(std::launch::async, [] { return SigningApproval::digest(request(1)); });
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    auto* field = window->findChild<QLineEdit*>(QStringLiteral("pin"));
    ASSERT_NE(field, nullptr);
    // Blanks alone: no card try, the alert stays with an empty field.
    QTest::keyClicks(field, QStringLiteral("   "));
    // Three typed blanks show as three placeholders, so the PIN can't be read from the field's
    // text.
    EXPECT_EQ(field->text(), QStringLiteral("xxx"));  // placeholders only, never the PIN
    button(window, "sign")->click();
    QApplication::processEvents();
    EXPECT_EQ(SigningApproval::openAlert(), window);
    EXPECT_TRUE(field->text().isEmpty());
    // A PIN with a stray blank on each side reaches the card without them.
    QTest::keyClicks(field, QStringLiteral(" 4321 "));
    // The earlier press emptied the field, so only these six characters count: " 4321 " is
    // returned as "4321".
    button(window, "sign")->click();
    EXPECT_EQ(wait(pending), std::optional<std::string>("4321"));
}

TEST_F(SigningApprovalTest, OneDocumentScreenshotsAndShutDownRefuses) {
    auto pending =
        std::async(std::launch::async, [] { return SigningApproval::digest(request(1)); });
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    test::saveScreenshot(window, QStringLiteral("consent-hash-one"));
    // At quit the open alert ends as a refusal and later requests are refused at once.
    SigningApproval::shutDown();
    EXPECT_EQ(wait(pending), std::nullopt);
    // No requester is remembered in this case and no button is pressed, so the false comes from
    // the shutdown alone.
    auto later =
        std::async(std::launch::async, [] { return SigningApproval::medula(std::nullopt); });
    EXPECT_FALSE(wait(later));
    EXPECT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
}

TEST(SigningApprovalText, CallerTextLosesControlAndDirectionCharacters) {
    // The control character, the line break, U+202E and U+2066 go, while "<b>" stays as plain
    // characters. The pieces are split so that b, c and d aren't read as part of the escapes
    // before them.
    EXPECT_EQ(SigningApproval::shownText("a\x01"
                                         "b\n\xE2\x80\xAE"
                                         "c\xE2\x81\xA6"
                                         "d<b>"),
              QStringLiteral("abcd<b>"));
    // Letters outside ASCII and an emoji, which takes two UTF-16 units in a QString, must come
    // through whole.
    EXPECT_EQ(SigningApproval::shownText("\xC3\x87i\xC4\x9F"
                                         "dem \xF0\x9F\x98\x80"),
              QStringLiteral("\u00C7i\u011Fdem \U0001F600"));
}

}  // namespace
}  // namespace tavremul
