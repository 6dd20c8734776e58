// The dialogs the engine asks for from its workers: the certificate reminder shown from a
// worker's call, and the local TLS trust question, whose hook waits on the worker for the
// user's answer in a dialog on the GUI thread. Screenshots of both and of the main window in
// light and dark go to tests/app/screens in the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "QtTestApp.h"
#include "Screenshots.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "app/model/AppearanceMode.h"
#include "app/model/CardMonitorBridge.h"
#include "app/shell/EngineDialogs.h"
#include "app/shell/MainWindowFrame.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"

// Questions and reminders are raised from worker threads while the test body stays on the GUI
// thread, finds the resulting windows by title or type, and clicks or closes them. Each step waits
// with waitUntil for a window or a flag, because the worker and the GUI thread progress
// independently. TrustPrompt carries state from one test to the next: once it is shut down it
// stays so, which makes the order of the tests matter.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
using namespace tavremul::app;
using namespace tavremul::test;

namespace {

QString engineDialogsText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// Hidden windows stay in topLevelWidgets, so visibility is checked as well as the title. A null
// result is itself used by the tests, to show that no question is open.
QWidget* visibleWindow(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == title) return w;
    }
    return nullptr;
}

QMessageBox* visibleAlert() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    }
    return nullptr;
}

// Matches on the localized label, so the caller must pass the text of the same key that the dialog
// uses.
ui::DialogButton* button(QWidget* window, const QString& title) {
    for (auto* b : window->findChildren<ui::DialogButton*>()) {
        if (b->text() == title) return b;
    }
    return nullptr;
}

// Asks the trust question on a worker, as the TLS start does.
struct Asker {
    // Atomic because the worker sets it while the GUI thread polls it. It is set after answer is
    // written, so the plain bool may be read once done is true, and not before.
    std::atomic<bool> done{false};
    // Starts as true so that an expected refusal cannot pass on the initial value.
    bool answer = true;
    std::thread worker;
    Asker() {
        worker = std::thread([this] {
            answer = TrustPrompt::ask(LocalTLS::Material{});
            done = true;
        });
    }
    // Blocks the GUI thread until ask returns, so the question has to be answered before an Asker
    // goes out of scope.
    ~Asker() { worker.join(); }
};

// Reports no readers, so the window can be built without card hardware.
struct NoDialogReaders : ReaderSource {
    std::vector<ReaderSlotEntry> slots() override { return {}; }
};

}  // namespace

TEST(ReminderAlert, ShownOnTheGuiThreadFromAWorkersCall) {
    std::thread engine([] {
        ReminderAlert::fromEngine("Sertifikanızın süresi doluyor",
                                  "Ayşe <b>Yılmaz</b> sertifikası 12.03.2027 tarihinde bitiyor.");
    });
    // Joining on the GUI thread before looking for the alert shows that fromEngine does not wait
    // for the user: if it did, this join would never end.
    engine.join();
    ASSERT_TRUE(waitUntil([] { return visibleAlert() != nullptr; }));
    QMessageBox* alert = visibleAlert();
    EXPECT_EQ(alert->text(), "Sertifikanızın süresi doluyor");
    EXPECT_EQ(alert->informativeText(),
              "Ayşe <b>Yılmaz</b> sertifikası 12.03.2027 tarihinde bitiyor.");
    // The text holds markup characters that must appear literally. text() returns the same string
    // in either format, so the format is checked separately.
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    // The informative text sits in a label of its own, so that label is found by its content and
    // its format is checked too.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (label->text() == alert->informativeText()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
    saveScreenshot(alert, "certificate-reminder");
    // QPointer turns null when the box is destroyed, so the wait below proves that the alert is
    // deleted after OK and not merely hidden.
    QPointer<QMessageBox> gone(alert);
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(waitUntil([&] { return gone.isNull(); }));
}

TEST(TrustPrompt, TheWorkerWaitsForTheAnswer) {
    const QString title = engineDialogsText("srv_tls_trust_title");
    struct Case {
        const char* how;
        bool expected;
    } cases[] = {{"trust", true}, {"later", false}, {"closed", false}};
    for (const Case& c : cases) {
        Asker asker;
        ASSERT_TRUE(waitUntil([&] { return visibleWindow(title) != nullptr; })) << c.how;
        QWidget* dialog = visibleWindow(title);
        EXPECT_FALSE(asker.done) << c.how;  // still waiting for the person
        if (std::string(c.how) == "trust") {
            saveScreenshot(dialog, "tls-trust-question");
            button(dialog, engineDialogsText("srv_tls_trust_allow"))->click();
        } else if (std::string(c.how) == "later") {
            button(dialog, engineDialogsText("srv_tls_trust_later"))->click();
        } else {
            // Closing the window without choosing a button must count as a refusal.
            dialog->close();
        }
        ASSERT_TRUE(waitUntil([&] { return asker.done.load(); })) << c.how;
        EXPECT_EQ(asker.answer, c.expected) << c.how;
        // The old dialog has to be gone before the next round, or visibleWindow could return it
        // instead of the new one.
        ASSERT_TRUE(waitUntil([&] { return visibleWindow(title) == nullptr; })) << c.how;
    }
    // Asked on the GUI thread itself it cannot wait: "not now" at once.
    EXPECT_FALSE(TrustPrompt::ask(LocalTLS::Material{}));
    EXPECT_EQ(visibleWindow(title), nullptr);
}

TEST(MainWindowScreens, PlaceholderPageLightAndDark) {
    CardMonitor monitor(std::make_shared<NoDialogReaders>());
    CardMonitorBridge bridge(monitor);
    // Stands for a machine without a card: the lists are empty and reading the certificate throws
    // NO_TOKEN.
    AppModel model(CardAccess{
        [] { return std::vector<ReaderState>{}; }, [] { return nlohmann::json::object(); },
        [] { return std::vector<Pkcs11::CardInfo>{}; },
        []() -> CardCertificate { throw CardError("none", "NO_TOKEN"); }, [] {}});
    MainWindowFrame frame(model, bridge);
    frame.resize(1100, 880);
    for (Page page : {Page::overview, Page::deskAwaiting}) {
        model.setPage(page);
        frame.show();
        // Lets pending layout and paint events run before the picture is taken.
        QCoreApplication::processEvents();
        saveScreenshot(&frame, "main-window-" + QString::fromLatin1(rawValue(page).data()));
    }
    frame.close();
}

// Last: after the shut-down no question is asked any more.
TEST(TrustPrompt, ShutDownAnswersTheWaitingQuestion) {
    const QString title = engineDialogsText("srv_tls_trust_title");
    {
        Asker asker;
        ASSERT_TRUE(waitUntil([&] { return visibleWindow(title) != nullptr; }));
        // Releases the waiting worker with a refusal but leaves the dialog on screen, which is why
        // it is closed by hand below.
        TrustPrompt::shutDown();
        ASSERT_TRUE(waitUntil([&] { return asker.done.load(); }));
        EXPECT_FALSE(asker.answer);
        visibleWindow(title)->close();
    }
    Asker later;
    ASSERT_TRUE(waitUntil([&] { return later.done.load(); }));
    EXPECT_FALSE(later.answer);
    // Gives a dialog that might have been queued the chance to appear, so the check for none means
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleWindow(title), nullptr);
}
