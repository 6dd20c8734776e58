/*
 * Brings two engine requests to the GUI thread. The reminder is posted and forgotten, while the
 * trust question blocks its worker on a condition variable until an answer arrives. Each Question
 * is held by shared pointer from the waiting worker, the queued call and the registry of open
 * questions, so it outlives whichever lets go first. At quit the registry is closed to new
 * questions and those still open are answered false; the first answer to a question is the one
 * that counts.
 */
#include "app/shell/EngineDialogs.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "app/model/GuiThread.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"

namespace tavremul::app {

namespace {

QString engineDialogsText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

}  // namespace

// MARK: - Certificate reminder

QWidget* ReminderAlert::show(const QString& title, const QString& detail) {
    auto* alert =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavremul"), title, QMessageBox::Ok);
    alert->setTextFormat(Qt::PlainText);
    // Has to come before the loop below: the message box creates the label for this text here, and
    // an earlier loop would miss it.
    alert->setInformativeText(detail);
    // The detail names the certificate's owner: never read as markup.
    for (QLabel* label : alert->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // Wide enough for the sentence to read in a few lines rather than a narrow column.
    if (auto* grid = qobject_cast<QGridLayout*>(alert->layout())) {
        // The spacer goes into a new last row across all columns, adding 380 pixels of minimum
        // width and no height.
        grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();  // not open(): that makes it window-modal
    alert->raise();
    alert->activateWindow();
    return alert;
}

void ReminderAlert::fromEngine(const std::string& title, const std::string& detail) {
    // Both strings are converted and captured by value, because the caller's references may be
    // gone when the queued call runs.
    postToGuiThread([title = QString::fromStdString(title),
                     detail = QString::fromStdString(detail)] { show(title, detail); });
}

// MARK: - Local TLS trust

namespace {

// One question waiting for its answer on an engine worker.
struct Question {
    std::mutex lock;
    std::condition_variable answered;
    // Empty until someone answers; guarded by lock.
    std::optional<bool> answer;

    // Later calls change nothing: if shutDown() has given false, a click on the allow button
    // afterwards does not turn it into true.
    void give(bool value) {
        std::scoped_lock guard(lock);
        if (!answer) answer = value;
        answered.notify_all();
    }
};

// The questions still waiting, and the flag that refuses new ones. Both are guarded by lock, and
// shutDown is never set back to false.
struct Questions {
    std::mutex lock;
    std::set<std::shared_ptr<Question>> open;
    bool shutDown = false;
};

Questions& questions() {
    static Questions* shared = new Questions();  // used by workers until the process ends
    return *shared;
}

}  // namespace

QWidget* TrustPrompt::show(std::function<void(bool)> answer) {
    // The copies of give held by the two buttons and the closing callback share this one function,
    // so using it up in one uses it up in all.
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
    auto give = [once](bool trusted) {
        if (*once) {
            // Emptied before the call, so that a second give() finds nothing to run, even one made
            // from inside f. The explicit null is needed because a moved-from std::function has no
            // guaranteed state.
            auto f = std::move(*once);
            *once = nullptr;
            f(trusted);
        }
    };
    return ui::ModalDialog::show(
        engineDialogsText("srv_tls_trust_title"), 460,
        [give](ui::ModalDialog::CloseFunction close) -> QWidget* {
            auto* trust =
                new ui::DialogButton(engineDialogsText("srv_tls_trust_allow"), [give, close] {
                    // The answer goes before close(): the closing callback answers false, and
                    // would win if it ran first.
                    give(true);
                    close();
                });
            auto* later = new ui::DefaultCancelButton(engineDialogsText("srv_tls_trust_later"),
                                                      [give, close] {
                                                          give(false);
                                                          close();
                                                      });
            return new ui::DialogBody(engineDialogsText("srv_tls_trust_title"),
                                      engineDialogsText("srv_tls_trust_question"), nullptr,
                                      {trust, later});
        },
        [give] { give(false); });
}

bool TrustPrompt::ask(const LocalTLS::Material& /*material*/) {
    if (onGuiThread()) return false;  // the GUI thread never waits for itself
    auto question = std::make_shared<Question>();
    {
        // Checking the flag and adding the question under one lock leaves no gap: shutDown()
        // either finds this question in the set or has already made this call return false.
        Questions& all = questions();
        std::scoped_lock guard(all.lock);
        if (all.shutDown) return false;
        all.open.insert(question);
    }
    const bool queued = postToGuiThread(
        [question] { show([question](bool trusted) { question->give(trusted); }); });
    // With no dialog to come, nobody else would answer and the wait below would not end until
    // shutDown().
    if (!queued) question->give(false);
    bool trusted = false;
    {
        std::unique_lock<std::mutex> guard(question->lock);
        // The predicate covers an answer given before the wait began as well as wake-ups without
        // one.
        question->answered.wait(guard, [&] { return question->answer.has_value(); });
        trusted = *question->answer;
    }
    // Taken after the question's own lock is released, so this function never holds both.
    Questions& all = questions();
    std::scoped_lock guard(all.lock);
    all.open.erase(question);
    return trusted;
}

void TrustPrompt::shutDown() {
    std::set<std::shared_ptr<Question>> open;
    {
        Questions& all = questions();
        std::scoped_lock guard(all.lock);
        all.shutDown = true;
        // Copied so that the answers are given outside the registry lock, which the woken workers
        // need to remove their questions.
        open = all.open;
    }
    for (const auto& question : open) question->give(false);
}

void TrustPrompt::install() {
    LocalTLS::Environment environment;
    // Only this hook is set; the other fields keep the values of a new Environment.
    environment.confirmTrust = &TrustPrompt::ask;
    LocalTLS::setEnvironment(std::move(environment));
}

}  // namespace tavremul::app
