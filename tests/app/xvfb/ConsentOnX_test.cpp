// The consent alerts on a real X server, answered with xdotool as a user would: the hash-signing
// alert comes up above another program's window with the keyboard in its PIN field, typing the
// PIN signs with the card (our fake PKCS#11 module), Escape refuses, two requests are shown one
// after the other, the time-outs refuse, and a caller's markup is shown as text.

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <future>
#include <sstream>

#include "QtTestApp.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "XDisplay.h"
#include "app/shell/SigningApproval.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"
#include "localservices/OriginAllowlist.h"
#include "signature/XmlSupport.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "ui/ModalDialog.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace tavremul {
namespace {

using nlohmann::ordered_json;
namespace SigningApproval = app::SigningApproval;
const std::string rightPin = "4321";

class ConsentOnX : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        const auto& id = test::TestPki::shared().rsaSigner;
        test::writeFile(dir.path() / "fake.conf",
                        "key=" + id.keyPem.string() + "\ncert=" + id.certDer.string() + "\nlog=" +
                            (dir.path() / "calls.log").string() + "\npin=" + rightPin + "\n");
        Pkcs11::unloadForTesting();
        CardSelection::resetBindingsForTesting();
        SigningApproval::resetForTesting();
        SigningApproval::installHooks();
    }
    void TearDown() override {
        SigningApproval::resetForTesting();
        Pkcs11::unloadForTesting();
    }

    using Answer = std::pair<int, ordered_json>;
    // A request under way. A key that went astray or a failed assertion must fail the test, not
    // hang it: a request dropped unanswered is refused (with every later one, until the next
    // test) before its thread is joined.
    struct Pending {
        std::future<Answer> f;
        bool ready() const {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
        void closeAlertsUntilAnswered() {
            for (int i = 0; i < 20 && !ready(); ++i) {
                SigningApproval::shutDown();  // refuses what is open and what comes
                test::waitUntil([&] { return ready(); }, 1000);
            }
        }
        ~Pending() {
            if (f.valid()) closeAlertsUntilAnswered();
        }
    };

    // POST "/api/sign-hash" with one document per name, answered on a request thread.
    Pending request(const std::vector<std::string>& names,
                    const std::string& origin = "https://app.tavremul.com.tr") {
        ordered_json items = ordered_json::array();
        for (const auto& name : names) {
            const Bytes digest = Digest::sha256(toBytes(name));
            items.push_back({{"digest_b64", XmlSupport::base64(ByteView(digest))},
                             {"document_name", name},
                             {"document_sha256", hexString(digest)}});
        }
        ServerRequest r;
        r.method = "POST";
        r.path = "/api/sign-hash";
        r.headers = {
            {"host", "127.0.0.1:5050"}, {"origin", origin}, {"content-type", "application/json"}};
        r.body = toBytes(ordered_json{{"items", items}}.dump());
        return Pending{std::async(std::launch::async, [service = service, r] {
            const auto answer = service->handle(r);
            return std::make_pair(answer.status, ordered_json::parse(toString(answer.body)));
        })};
    }

    // The alert once it is up (null after 10 s).
    static QWidget* alert() {
        test::waitUntil([] {
            QWidget* w = SigningApproval::openAlert();
            return w && w->isVisible();
        });
        return SigningApproval::openAlert();
    }
    static QString documentName(QWidget* window) {
        auto* label = window->findChild<QLabel*>(QStringLiteral("documentName"));
        return label ? label->text() : QString();
    }
    static void xdotool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::runOk(argv);
    }
    // Waits for the answer while the event loop turns; after 20 s without one the test fails and
    // the request is refused.
    static Answer answer(Pending& p) {
        if (!test::waitUntil([&] { return p.ready(); }, 20000)) {
            ADD_FAILURE() << "no answer within 20 s";
            p.closeAlertsUntilAnswered();
        }
        return p.f.get();
    }
    xcb_window_t focus() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t id = reply ? reply->focus : 0;
        free(reply);
        xcb_disconnect(c);
        return id;
    }

    test::TempDir dir;
    test::ScopedEnv lib{"EIMZA_PKCS11_LIB", std::string(TAVREMUL_FAKEP11_PATH)};
    test::ScopedEnv conf{"TAVREMUL_FAKEP11_CONFIG", (dir.path() / "fake.conf").string()};
    std::shared_ptr<LocalSigningService> service = LocalSigningService::make();
    test::XDisplay x;
};

TEST_F(ConsentOnX, TheAlertComesUpAboveOtherWindowsAndTypingThePinSigns) {
    // Another program's window covers the screen's middle.
    const xcb_window_t other = x.cover(200, 150, 900, 700);
    auto pending = request({"s\xC3\xB6zle\xC5\x9Fme.pdf"});
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::waitUntil([&] {
        return x.stackIndex(window->winId()) > x.stackIndex(other) &&
               focus() == static_cast<xcb_window_t>(window->winId());
    })) << "the alert is not above the other window with the keyboard";
    EXPECT_EQ(documentName(window), QStringLiteral("s\u00F6zle\u015Fme.pdf"));

    xdotool({"type", "--delay", "30", rightPin});
    ASSERT_TRUE(test::waitUntil([&] {
        auto* field = window->findChild<QLineEdit*>(QStringLiteral("pin"));
        return field && field->text().size() == 4;
    }));
    // The field holds placeholders only, never the PIN.
    EXPECT_EQ(window->findChild<QLineEdit*>(QStringLiteral("pin"))->text(), QStringLiteral("xxxx"));
    xdotool({"key", "Return"});
    const auto [status, object] = answer(pending);
    EXPECT_EQ(status, 200) << object.dump();
    EXPECT_EQ(object["items"].size(), 1u);
    EXPECT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));
}

TEST_F(ConsentOnX, EscapeRefusesAndAnEmptyPinKeepsTheAlert) {
    auto pending = request({"a.pdf"});
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(
        test::waitUntil([&] { return focus() == static_cast<xcb_window_t>(window->winId()); }));
    // Return with nothing typed: the same alert stays, with its field.
    xdotool({"key", "Return"});
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(SigningApproval::openAlert(), window);
    EXPECT_TRUE(window->isVisible());

    xdotool({"key", "Escape"});
    const auto [status, object] = answer(pending);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(object["code"], "USER_DECLINED");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "calls.log") &&
                 test::readText(dir.path() / "calls.log").find("C_Login") != std::string::npos);
}

TEST_F(ConsentOnX, TwoRequestsAreShownOneAfterTheOther) {
    auto first = request({"bir.pdf"});
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    const QString firstName = documentName(window);
    // A page waits for one consent at a time: its second request is refused at once.
    auto again = request({"yine.pdf"});
    const auto [busy, refusal] = again.f.get();
    EXPECT_EQ(busy, 429);
    EXPECT_EQ(refusal["code"], "TOO_MANY_REQUESTS");
    // Another page's request waits for its turn.
    OriginAllowlist::allow("https://eczane.example");
    auto second = request({"iki.pdf"}, "https://eczane.example");
    // The second waits while the first is open.
    test::waitUntil([] { return false; }, 500);
    EXPECT_EQ(ui::ModalDialog::openCount(), 1);
    EXPECT_EQ(SigningApproval::openAlert(), window);
    xdotool({"key", "Escape"});

    ASSERT_TRUE(test::waitUntil([&] {
        QWidget* next = SigningApproval::openAlert();
        return next && next != window && next->isVisible();
    }));
    QWidget* next = SigningApproval::openAlert();
    EXPECT_NE(documentName(next), firstName);
    EXPECT_EQ(ui::ModalDialog::openCount(), 1);
    ASSERT_TRUE(
        test::waitUntil([&] { return focus() == static_cast<xcb_window_t>(next->winId()); }));
    xdotool({"type", "--delay", "30", rightPin});
    xdotool({"key", "Return"});
    const auto a = answer(first);
    const auto b = answer(second);
    EXPECT_EQ(a.first + b.first, 403 + 200);
    EXPECT_EQ((a.first == 403 ? a : b).second["code"], "USER_DECLINED");
}

TEST_F(ConsentOnX, TheTimeOutsRefuse) {
    SigningApproval::setTimeoutsForTesting(std::chrono::milliseconds(1200),
                                           std::chrono::milliseconds(1200));
    auto pending = request({"a.pdf"});
    ASSERT_NE(alert(), nullptr);
    const auto [status, object] = answer(pending);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(object["code"], "USER_DECLINED");
    EXPECT_TRUE(test::waitUntil([] { return ui::ModalDialog::openCount() == 0; }));

    // The e-prescription consent likewise.
    auto medula = std::async(std::launch::async, [] {
        return SigningApproval::medula(std::string("https://eczane.example"));
    });
    ASSERT_NE(alert(), nullptr);
    test::waitUntil(
        [&] { return medula.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000);
    EXPECT_FALSE(medula.get());
}

TEST_F(ConsentOnX, MarkupInADocumentNameIsShownLiterally) {
    auto pending =
        request({"<b>x</b>\xE2\x80\xAE"
                 "fdp.exe"});
    QWidget* window = alert();
    ASSERT_NE(window, nullptr);
    auto* label = window->findChild<QLabel*>(QStringLiteral("documentName"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The direction override is dropped, the markup stays as typed.
    EXPECT_EQ(label->text(), QStringLiteral("<b>x</b>fdp.exe"));
    const QImage shot = window->grab().toImage();
    shot.save(QString::fromStdString(
        (std::filesystem::path(TAVREMUL_BINARY_DIR) / "consent-markup-x11.png").string()));
    ASSERT_TRUE(
        test::waitUntil([&] { return focus() == static_cast<xcb_window_t>(window->winId()); }));
    xdotool({"key", "Escape"});
    EXPECT_EQ(answer(pending).first, 403);
}

}  // namespace
}  // namespace tavremul
