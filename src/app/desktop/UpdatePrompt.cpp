/*
 * Runs the update check and the package download on pool threads and turns their outcomes into
 * dialogs on the GUI thread. check() leads to show() when a release is newer, and show() hosts an
 * UpdateDialogView, whose activate() downloads the package or opens the download page. Both
 * background jobs go through inBackground(), which carries the result back. updates() and
 * desktop() choose between the real object and the test replacement at each use. The dialog may be
 * gone before its download ends, so that callback reaches the view through a guarded pointer.
 */
#include "app/desktop/UpdatePrompt.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/GuiThread.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/Text.h"

namespace tavremul::app {

namespace {

// Not owned: a replacement must outlive the background work started with it, since the worker
// calls updates() as well.
UpdateCheck* testUpdates = nullptr;
std::optional<UpdatePrompt::Desktop> testDesktop;

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// The status line wraps at blanks only; a long unbroken run (a digest, an address) gets break
// opportunities (zero-width spaces) every 16 characters so that it wraps instead of being cut.
QString breakable(const QString& line) {
    // Counts the characters since the last blank. A run of 40 gets a break before its 17th and its
    // 33rd character, where run % 16 is 1; a run of exactly 16 gets none.
    QString out;
    int run = 0;
    for (const QChar c : line) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > 16 && run % 16 == 1) out += QChar(0x200B);
        out += c;
    }
    return out;
}

// Called from the worker and from the GUI thread alike.
UpdateCheck& updates() {
    return testUpdates ? *testUpdates : UpdateCheck::shared();
}

// The functions are given by position, so their order must follow the fields of Desktop:
// openPackage, openPage, alert, failed.
UpdatePrompt::Desktop desktop() {
    if (testDesktop) return *testDesktop;
    return {
        [](const QString& package) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(package));
        },
        [](const QString& address) { QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode)); },
        [](const QString& title, const QString& body) {
            Alert::show(title, body, Alert::Kind::information);
        },
        [](const QString& title, const QString& body) {
            QMessageBox alert(QMessageBox::Warning, title, body);
            // The body carries a failure text from outside this dialog; as plain text, characters
            // such as "<" show as written.
            alert.setTextFormat(Qt::PlainText);
            QPushButton* retry = alert.addButton(text(localizedFormat("app_service_retry")),
                                                 QMessageBox::AcceptRole);
            alert.addButton(QMessageBox::Close);
            alert.setDefaultButton(retry);
            alert.exec();
            // Closing the alert in any other way than by Retry gives false.
            return alert.clickedButton() == retry;
        },
    };
}

// Opens the download page when it is an https address; anything else is skipped silently.
void openDownloadPage() {
    const std::string page = updates().state().downloadPage;
    if (UpdateCheck::isOpenableDownloadPage(page)) desktop().openPage(text(page));
}

// Runs `work` on a worker and hands its result to `done` on the GUI thread.
template <typename Result>
void inBackground(std::function<Result()> work, std::function<void(Result)> done) {
    // `work` must not touch widgets, as it runs off the GUI thread. `done` travels through the
    // worker by copy and is called only after the post back.
    QThreadPool::globalInstance()->start([work = std::move(work), done = std::move(done)] {
        Result result = work();
        postToGuiThread([done, result = std::move(result)] { done(result); });
    });
}

}  // namespace

namespace UpdatePrompt {

void check(bool manual) {
    struct Outcome {
        bool newer = false;
        std::optional<std::string> failure;
    };
    inBackground<Outcome>(
        [] {
            // The failure is fetched in the same job as the check, so the callback gets both
            // values together. It stays empty when a newer release was found.
            const bool newer = updates().check();
            return Outcome{newer, newer ? std::nullopt : updates().lastFailure()};
        },
        [manual](const Outcome& outcome) {
            if (outcome.newer) {
                show();
            } else if (manual && outcome.failure) {
                // Retry calls check(true), which only queues a new job and returns, so repeated
                // retries do not nest alerts.
                if (desktop().failed(
                        text(localizedFormat("app_update_check_failed_title")),
                        text(localizedFormat("app_update_check_failed_body", *outcome.failure))))
                    check(true);
            } else if (manual) {
                desktop().alert(text(localizedFormat("app_update_current_title")),
                                text(localizedFormat("app_update_current_body")));
            }
        });
}

// Title and prompt are made up front and copied into the callback, which builds the view once the
// dialog can supply its close function.
QWidget* show() {
    const QString title = text(localizedFormat("app_update_available_title"));
    const QString prompt = text(localizedFormat(
        "app_update_available_body", updates().state().latestVersion, updates().runningVersion()));
    return ui::ModalDialog::show(title, 420, [title, prompt](ui::ModalDialog::CloseFunction close) {
        return new UpdateDialogView(title, prompt, std::move(close));
    });
}

void setForTesting(UpdateCheck* replacement, std::optional<Desktop> replacementDesktop) {
    testUpdates = replacement;
    testDesktop = std::move(replacementDesktop);
}

}  // namespace UpdatePrompt

UpdateDialogView::UpdateDialogView(const QString& heading, const QString& prompt,
                                   ui::ModalDialog::CloseFunction close, QWidget* parent)
    : QWidget(parent), close_(std::move(close)) {
    status_ = new ui::TextLabel(QString(), {.size = 12, .level = ui::TextLevel::secondary});
    status_->setObjectName(QStringLiteral("updateStatus"));
    status_->setAlignment(Qt::AlignTop | Qt::AlignLeading);
    // The label starts out empty; the minimum height keeps room for the status text from the
    // beginning.
    status_->setMinimumHeight(48);

    later_ = new ui::DialogButton(text(localizedFormat("app_update_later")), [this] { close_(); });
    // Decides only the button's label; activate() asks again when the button is pressed.
    const bool installs = updates().state().canInstallPackage();
    main_ = new ui::DialogButton(text(localizedFormat(installs ? "app_update_download_install"
                                                               : "app_update_open_download_page")),
                                 [this] { activate(); });
    main_->setProminent(true);
    main_->setDefault(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(heading, prompt, status_, {later_, main_}));

    // Escape closes (a running download goes on); Return presses the main button.
    new ui::EscapeKey([this] { close_(); }, this);
    // Qt reports the main Return key and the keypad's Enter as two different keys.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // The shortcut belongs to the view, not to the button, so it still fires while the
            // button is disabled.
            if (main_->isEnabled()) activate();
        });
    }
}

QString UpdateDialogView::status() const {
    return status_->text();
}

// Flag and button change together here, so working() agrees with what the button shows.
void UpdateDialogView::setWorking(bool working) {
    working_ = working;
    main_->setEnabled(!working);
}

void UpdateDialogView::activate() {
    if (working_) return;
    if (!updates().state().canInstallPackage()) {
        openDownloadPage();
        close_();
        return;
    }
    setWorking(true);
    status_->setText(text(localizedFormat("app_update_downloading")));
    using Outcome = std::variant<std::filesystem::path, std::string>;
    // Becomes null when the view is destroyed, which closing the dialog during the download can
    // cause. The callback therefore captures this pointer and not this.
    QPointer<UpdateDialogView> view(this);
    inBackground<Outcome>(
        [] { return updates().downloadAndVerify(); },
        [view](const Outcome& outcome) {
            // Brings two kinds of failure together: a download or verification that returned a
            // text, and a verified package that the desktop did not accept. Both then take the
            // path to the download page.
            std::optional<std::string> failure;
            if (const auto* package = std::get_if<std::filesystem::path>(&outcome)) {
                if (!desktop().openPackage(text(package->string())))
                    failure = localizedFormat("main_url_open_failed");
            } else {
                failure = std::get<std::string>(outcome);
            }
            if (!failure) {
                if (view) view->close_();
                return;
            }
            // The reason is on display before the browser is asked to open. The page itself needs
            // no view, so it is opened even when the dialog has been closed.
            if (view)
                view->status_->setText(
                    breakable(text(localizedFormat("app_update_opening_download_page", *failure))));
            openDownloadPage();
            // Only a failure enables the button again, for another try; success has closed the
            // dialog and returned above.
            if (view) view->setWorking(false);
        });
}

}  // namespace tavremul::app
