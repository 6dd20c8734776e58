/*
 * Runs the link as a series of numbered attempts. start() hands the blocking work to a worker,
 * which posts started(), then ended() or failed(), to the GUI thread; each of them first compares
 * its attempt number with attempt_, which cancel() advances. The run's fields are touched on the
 * GUI thread alone, and changed() tells the view to read them again. DeskConnectWindow::show()
 * creates the run, the view adopts it and starts it when first shown, and closing the dialog
 * cancels it.
 */
#include "app/desk/pages/DeskConnect.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/desk/manager/DeskManager.h"
#include "desk/client/DeskError.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul {

namespace {

QString text(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

QString withSite(std::string_view key, DeskSource source) {
    return QString::fromStdString(localizedFormat(key, deskSiteLabel(source)));
}

// An exception_ptr can be examined only by throwing it again. Anything other than a transport
// error with the cancelled code, including other exception types, counts as a real failure.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpTransportError& e) {
        return e.code() == HttpTransportError::Code::cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

const QString DeskConnectRun::noCodeYet = QStringLiteral("\u00B7\u00B7");
const QString DeskConnectRun::noCode = QStringLiteral("\u2014");

// Leaves hub null, which hub() resolves to the shared manager, and linkTime at its default.
DeskConnectRun::Environment DeskConnectRun::productEnvironment() {
    Environment environment;
    environment.openAddress = [](const std::string& address) {
        ui::openAddress(QString::fromStdString(address));
    };
    // The hub's own workers, as the other desk pages use.
    const DeskManager::Environment desk = DeskManager::productEnvironment();
    environment.background = desk.background;
    environment.toGui = desk.toGui;
    return environment;
}

DeskConnectRun::DeskConnectRun(DeskSource source, Environment environment, QObject* parent)
    : QObject(parent), source_(source), environment_(std::move(environment)) {
    // A link may wait for minutes; at quit its worker must not hold the process back.
    if (auto* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &DeskConnectRun::cancel);
}

// The worker holds its own share of the link, so destroying the run alone would leave it waiting.
DeskConnectRun::~DeskConnectRun() {
    cancel();
}

DeskManager& DeskConnectRun::hub() const {
    return environment_.hub ? *environment_.hub : DeskManager::shared();
}

void DeskConnectRun::cancel() {
    // Outcomes already queued for the GUI thread can't be recalled; advancing the number makes
    // them stale, so they are dropped on arrival.
    ++attempt_;
    running_ = false;
    // Cancelled before the run lets go of it. The reset drops the run's share only; the worker's
    // copy keeps the link alive until its closure is done.
    if (link_) link_->cancel();
    link_.reset();
}

void DeskConnectRun::start() {
    // Comes first, because it also gives the new attempt its number: the first start() goes from 0
    // to 1 and a retry to 2, after which a late outcome carrying 1 is ignored.
    cancel();
    number_ = noCodeYet;
    status_ = text("desk_connect_starting");
    approveURL_.reset();
    finished_ = false;
    Q_EMIT changed();

    // Without a client no worker is started: the attempt ends here with its reason, and running_
    // stays false as cancel() left it.
    const auto client = hub().client(source_);
    if (!client) {
        finish(text("errors_desk_not_configured"));
        return;
    }
    const std::uint64_t attempt = attempt_;
    link_ = std::make_shared<DeskLink>(client, environment_.linkTime);
    running_ = true;
    // The run may be destroyed while the worker is busy. The worker therefore uses its own copies
    // of the link, toGui and the number, and self is tested only inside the closures that run on
    // the GUI thread, where the run lives.
    QPointer<DeskConnectRun> self(this);
    auto toGui = environment_.toGui;
    environment_.background([link = link_, self, toGui, attempt] {
        try {
            // The response is posted before wait() blocks, so the code and the browser page appear
            // while the worker is still waiting for the approval.
            const LinkStartResponse response = link->start();
            toGui([self, attempt, response] {
                if (self) self->started(attempt, response);
            });
            const LinkStatus status = link->wait();
            toGui([self, attempt, status] {
                if (self) self->ended(attempt, status);
            });
        } catch (...) {
            // Covers a failure of start() as well as of wait(). The exception is carried over as a
            // pointer, since it can't leave the worker's thread by being thrown.
            toGui([self, attempt, error = std::current_exception()] {
                if (self) self->failed(attempt, error);
            });
        }
    });
}

// A response without a match code shows an empty number. The approval page opens by itself once
// per attempt; the dialog's button serves for opening it again.
void DeskConnectRun::started(std::uint64_t attempt, const LinkStartResponse& response) {
    if (attempt != attempt_) return;
    approveURL_ = response.approveUrl;
    number_ = QString::fromStdString(response.matchCode.value_or(""));
    status_ = text("desk_connect_waiting");
    Q_EMIT changed();
    if (approveURL_) openApprovalPage();
}

void DeskConnectRun::ended(std::uint64_t attempt, const LinkStatus& status) {
    if (attempt != attempt_) return;
    running_ = false;
    link_.reset();
    const std::string word = status.status.value_or("");
    if (word == "approved") {
        // finished_ stays false on approval, so no retry is offered while the hub records the
        // account. The number is checked again in the callback, as the user may have cancelled or
        // retried in the meantime.
        QPointer<DeskConnectRun> self(this);
        hub().connected(source_, status.account, [self, attempt] {
            if (self && attempt == self->attempt_ && self->close) self->close();
        });
    } else if (word == "rejected") {
        finish(text("desk_connect_rejected"));
    } else {
        // Every word other than the two above, a missing one included, is reported as expired.
        finish(text("desk_connect_expired"));
    }
}

void DeskConnectRun::failed(std::uint64_t attempt, const std::exception_ptr& error) {
    if (attempt != attempt_ || isCancellation(error)) return;
    running_ = false;
    link_.reset();
    finish(QString::fromStdString(DeskError::text(error)));
}

// Ends an attempt without approval. Clearing the address hides the browser button and finished_
// brings up the retry button, both through changed().
void DeskConnectRun::finish(const QString& reason) {
    number_ = noCode;
    status_ = reason;
    approveURL_.reset();
    finished_ = true;
    Q_EMIT changed();
}

void DeskConnectRun::openApprovalPage() const {
    if (approveURL_ && environment_.openAddress) environment_.openAddress(*approveURL_);
}

// ---- the dialog ----

DeskConnectView::DeskConnectView(DeskConnectRun* run, std::function<void()> close, QWidget* parent)
    : QWidget(parent), run_(run), close_(std::move(close)) {
    // The view takes ownership, so the run is destroyed along with the dialog's content.
    run_->setParent(this);

    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    number_ = new QLabel();
    number_->setObjectName(QStringLiteral("deskConnectNumber"));
    number_->setTextFormat(Qt::PlainText);
    number_->setAlignment(Qt::AlignCenter);
    QFont numberFont = ui::systemFont(56, QFont::Bold);
    numberFont.setFamily(QStringLiteral("monospace"));
    numberFont.setStyleHint(QFont::Monospace);
    number_->setFont(numberFont);
    number_->setAccessibleDescription(QStringLiteral("live"));
    status_ = new ui::TextLabel(QString(), {.size = 13, .level = ui::TextLevel::secondary});
    status_->setObjectName(QStringLiteral("deskConnectStatus"));
    status_->setAlignment(Qt::AlignCenter);
    column->addWidget(number_);
    column->addWidget(status_);

    auto* cancel = new ui::DialogButton(text("win_cancel"), [this] {
        if (close_) close_();
    });
    cancel->setObjectName(QStringLiteral("deskConnectCancel"));
    retry_ = new ui::DialogButton(text("desk_connect_retry"), [this] { run_->start(); });
    retry_->setObjectName(QStringLiteral("deskConnectRetry"));
    openBrowser_ = new ui::DialogButton(text("desk_connect_open_browser"),
                                        [this] { run_->openApprovalPage(); });
    openBrowser_->setObjectName(QStringLiteral("deskConnectOpenBrowser"));
    openBrowser_->setProminent(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::DialogBody(withSite("desk_connect_title", run_->source()),
                                         withSite("desk_connect_body", run_->source()), content,
                                         {cancel, retry_, openBrowser_}));
    new ui::EscapeKey(
        [this] {
            if (close_) close_();
        },
        this);
    // Return and the keypad's Enter are separate keys. They act only while the browser button is
    // visible, that is while an approval address is known; before started() and after finish()
    // they do nothing.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (openBrowser_->isVisible()) openBrowser_->click();
        });
    }
    connect(run_, &DeskConnectRun::changed, this, [this] { showRun(); });
    // The run emits nothing until it is started, so its initial state is drawn here.
    showRun();
}

void DeskConnectView::showRun() {
    number_->setText(run_->number());
    status_->setText(run_->status());
    status_->setVisible(!run_->status().isEmpty());
    retry_->setVisible(run_->finished());
    openBrowser_->setVisible(run_->approveURL().has_value());
}

void DeskConnectView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget gets a show event each time it is shown again; without this flag that would abandon
    // the attempt under way and begin a new one.
    if (shown_) return;
    shown_ = true;
    // Set before start(), so that an approval finds a way to close the dialog.
    run_->close = close_;
    run_->start();
}

namespace DeskConnectWindow {

QWidget* show(DeskSource source, std::function<void()> onClose,
              DeskConnectRun::Environment environment) {
    auto* run = new DeskConnectRun(source, std::move(environment));
    QPointer<DeskConnectRun> runPointer(run);
    return ui::ModalDialog::show(
        withSite("desk_connect_title", source), 440,
        [run](ui::ModalDialog::CloseFunction close) {
            return new DeskConnectView(run, std::move(close));
        },
        [runPointer, onClose] {
            // The run belongs to the view and may already be gone when the dialog reports its
            // closing, hence the guarded pointer.
            if (runPointer) runPointer->cancel();
            if (onClose) onClose();
        });
}

}  // namespace DeskConnectWindow

}  // namespace tavremul
