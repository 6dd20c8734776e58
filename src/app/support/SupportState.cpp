/*
 * Carries the support form and the ticket list through slow desk calls without blocking the
 * interface. Each desk call goes into run() with a completion: the call is made on a worker, the
 * completion is posted back, so the fields change on one thread and need no locks. A send chains
 * such steps: an optional upload, openTicket, then sent or sendFailed, which both clear sending_
 * and call readTickets. Loads remember the account_ number they started under, and a completion
 * that finds another number leaves the state alone. Threads, dialogs and context data come in
 * through Environment.
 */
#include "app/support/SupportState.h"

#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QThreadPool>

#include "app/desk/manager/DeskManager.h"
#include "app/model/CardMonitorBridge.h"
#include "app/model/GuiThread.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "localservices/LocalServicesStatus.h"
#include "net/BlockingHttp.h"
#include "support/TextClip.h"

namespace tavremul::app {

namespace {

QString textOf(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// Without white space and line breaks at either end.
std::string trimmed(const std::string& value) {
    // QString::trimmed also removes Unicode spaces such as the no-break space, so a subject made
    // of those alone counts as empty in send.
    return QString::fromStdString(value).trimmed().toStdString();
}

}  // namespace

SupportState::Environment SupportState::Environment::product() {
    Environment environment;
    environment.background = [](std::function<void()> work) {
        DeskManager::workers().start(std::move(work));
    };
    environment.toGui = [](std::function<void()> work) { postToGuiThread(std::move(work)); };
    environment.alert = [](const QString& title, const QString& message) {
        Alert::show(title, message);
    };
    environment.pickFile = []() -> std::optional<std::filesystem::path> {
        const QString title = textOf("support_attach");
        // The filter names each extension in both cases, since a dialog that matches case would
        // otherwise hide a file such as SCAN.JPG.
        const QString path = QFileDialog::getOpenFileName(
            nullptr, title, QString(),
            title + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.heic *.heif *.PNG *.JPG *.JPEG "
                                   "*.WEBP *.HEIC *.HEIF)"));
        // The dialog returns an empty path when the user cancels.
        if (path.isEmpty()) return std::nullopt;
        return std::filesystem::path(path.toStdString());
    };
    environment.technicalSummary = [] {
        return SupportContext::technicalSummary(CardMonitorBridge::shared().readers(),
                                                LocalServicesStatus::current());
    };
    environment.clientContext = [] { return SupportContext::clientContext(); };
    environment.language = [] { return AppLanguage::resolved().code; };
    return environment;
}

SupportState& SupportState::shared() {
    // The initializer runs once, so the account watcher below is connected once however often
    // shared() is called.
    static SupportState* state = [] {
        auto* made = new SupportState();  // lives as long as the process
        // The tickets belong to the linked account: when it is unlinked, they go.
        DeskManager& desk = DeskManager::shared();
        // The signal reports desk changes in general, so the lambda keeps the last link state and
        // acts only on the step from linked to unlinked: true then false clears the account's
        // data, false then false does nothing. Having made as context runs it in that object's
        // thread.
        QObject::connect(&desk, &DeskManager::revisionChanged, made,
                         [made, &desk, linked = desk.isConnected(DeskSource::tavremul)]() mutable {
                             const bool now = desk.isConnected(DeskSource::tavremul);
                             if (linked && !now) made->forgetAccount();
                             linked = now;
                         });
        return made;
    }();
    return *state;
}

SupportState::SupportState(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

// ---- the form ----

void SupportState::choose(Kind kind) {
    kind_ = kind;
    if (kind == Kind::problem) includeTechnical_ = true;
    Q_EMIT formChanged();
}

// Emits formChanged even when the text stays the same, so a slot that answers it by calling this
// setter again would loop.
void SupportState::setSubject(const std::string& text) {
    subject_ = TextClip::characters(text, subjectLimit);
    Q_EMIT formChanged();
}

void SupportState::setBody(const std::string& text) {
    body_ = TextClip::characters(text, bodyLimit);
    Q_EMIT formChanged();
}

void SupportState::setIncludeTechnical(bool on) {
    includeTechnical_ = on;
    Q_EMIT formChanged();
}

void SupportState::removeImage() {
    image_.reset();
    Q_EMIT formChanged();
}

// Both fields have to go, because readTickets refuses to load while either one is set. A load
// already running is not cancelled, and its answer still fills the list.
void SupportState::forgetList() {
    tickets_.reset();
    listError_.reset();
    Q_EMIT listChanged();
}

void SupportState::closeDetail() {
    detail_.reset();
    Q_EMIT detailChanged();
}

// The form is left alone: what the user has typed does not belong to the account.
void SupportState::forgetAccount() {
    // Loads in flight captured the old number, so their completions no longer match and return
    // early.
    ++account_;
    // The dropped completion returns before it would clear this flag; left set, it would block
    // every later readTickets.
    reading_ = false;
    tickets_.reset();
    listError_.reset();
    detail_.reset();
    result_.reset();
    // Signals go out after all fields are cleared, so no listener sees a mix of old and new
    // account data.
    Q_EMIT listChanged();
    Q_EMIT detailChanged();
    Q_EMIT resultChanged();
}

// ---- sending ----

std::string SupportState::messageText() const {
    std::string message = trimmed(body_);
    if (includeTechnical_) {
        message += "\n\n\xE2\x80\x94 " + localizedFormat("support_tech_header") +
                   " \xE2\x80\x94\n" + environment_.technicalSummary();
    }
    // The cut takes the end of the text, which is the note when there is one. A full message of
    // 4000 characters leaves 1000 for the heading and the note, so the user's own words are never
    // shortened here.
    return TextClip::characters(message, sentBodyLimit);
}

void SupportState::send(std::shared_ptr<DeskClient> client) {
    if (trimmed(subject_).empty() || trimmed(body_).empty()) {
        alert("support_title", localizedFormat("support_required"));
        return;
    }
    // From here each outcome ends in sent or sendFailed, and those two clear the flag again.
    sending_ = true;
    Q_EMIT sendingChanged();
    if (!image_) {
        openTicket(client, std::nullopt);
        return;
    }
    // No ticket goes without its screenshot: the upload comes first.
    run<std::string>(
        [client, image = *image_] {
            // Works on its own copy of the screenshot, since the worker must not read image_ while
            // the GUI thread may change it.
            return client->uploadSupportImage(image.data, image.type, image.name);
        },
        [this, client](std::optional<std::string> mediaId, std::exception_ptr error) {
            // An error here means mediaId is empty; returning keeps openTicket from running.
            if (error) return sendFailed(client, error);
            openTicket(client, mediaId);
        });
}

void SupportState::openTicket(const std::shared_ptr<DeskClient>& client,
                              const std::optional<std::string>& mediaId) {
    SupportRequest request;
    request.subject = trimmed(subject_);
    request.body = messageText();
    request.category = SupportContext::serverCategory(kind_);
    request.attachmentMediaId = mediaId;
    // The same switch governs the note in the text and the structured context, so a user who turns
    // it off sends neither.
    if (includeTechnical_) request.clientContext = environment_.clientContext();
    request.lang = environment_.language();
    using Answer = std::optional<SupportTicketDetail>;
    // The request is captured by value: the worker never reads the form fields.
    run<Answer>([client, request] { return client->openSupportTicket(request); },
                [this, client](std::optional<Answer> answer, std::exception_ptr error) {
                    if (error) return sendFailed(client, error);
                    // Two layers of optional meet here: the outer one is empty when the call
                    // threw, the inner one when the client returned no detail. Both become a
                    // single empty answer for sent.
                    sent(client, answer ? *answer : std::nullopt);
                });
}

void SupportState::sent(const std::shared_ptr<DeskClient>& client,
                        const std::optional<SupportTicketDetail>& answer) {
    // A reply without a ticket or without an id still counts as sent; the text is then formatted
    // with an empty id.
    result_ = localizedFormat("support_sent", answer && answer->id ? *answer->id : std::string());
    Q_EMIT resultChanged();
    subject_.clear();
    body_.clear();
    image_.reset();
    includeTechnical_ = false;
    kind_ = Kind::question;
    Q_EMIT formChanged();
    // Needed before readTickets below, which would otherwise find the old list held and return
    // without fetching the new ticket.
    forgetList();
    sending_ = false;
    Q_EMIT sendingChanged();
    readTickets(client);
}

void SupportState::sendFailed(const std::shared_ptr<DeskClient>& client,
                              const std::exception_ptr& error) {
    // sending_ stays set until the alert call has returned.
    alert("support_send_failed", text(error));
    sending_ = false;
    Q_EMIT sendingChanged();
    // The list is not forgotten first, so this loads only when no list is held, no error is shown
    // and no load runs.
    readTickets(client);
}

// ---- the list and one ticket ----

void SupportState::readTickets(std::shared_ptr<DeskClient> client) {
    // A stored error blocks as well, so a failed load is not repeated on each call; forgetList
    // clears the way for another try.
    if (tickets_ || listError_ || reading_) return;
    reading_ = true;
    using Answer = std::optional<std::vector<SupportTicketRow>>;
    run<Answer>([client] { return client->supportTickets(); },
                [this, account = account_](std::optional<Answer> answer, std::exception_ptr error) {
                    // Leaves before touching reading_: forgetAccount has already reset it, and it
                    // may by now belong to a load for the next account.
                    if (account != account_) return;
                    reading_ = false;
                    if (error) {
                        listError_ = text(error);
                    } else {
                        // No list in the answer is stored as an empty vector, which marks the list
                        // as loaded; an unset tickets_ would mean it still has to be fetched.
                        tickets_ = answer && *answer ? std::move(**answer)
                                                     : std::vector<SupportTicketRow>{};
                        listError_.reset();
                    }
                    Q_EMIT listChanged();
                });
}

void SupportState::open(std::shared_ptr<DeskClient> client, const std::optional<std::string>& id) {
    if (!id) return;
    using Answer = std::optional<SupportTicketDetail>;
    run<Answer>([client, id = *id] { return client->supportTicket(id); },
                [this, account = account_](std::optional<Answer> answer, std::exception_ptr error) {
                    if (account != account_) return;
                    // On an error the ticket shown before stays open, whereas an answer without a
                    // ticket clears detail_.
                    if (error) return alert("support_list_failed", text(error));
                    detail_ = answer ? *answer : std::nullopt;
                    Q_EMIT detailChanged();
                });
}

// ---- the screenshot ----

void SupportState::chooseImage() {
    if (!environment_.pickFile) return;
    if (const auto file = environment_.pickFile()) takeImage(*file);
}

void SupportState::takeImage(const std::filesystem::path& file) {
    const auto tooLarge = [this] {
        alert("support_screenshot", localizedFormat("errors_media_too_large"));
    };
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file, sizeError);
    // The error is tested first because file_size yields the largest possible number on failure,
    // which would pass for a file that is too large.
    if (!sizeError && size > imageLimit) return tooLarge();
    // The size on disk may be unknown (a device, a pipe) or change under us: the read itself is
    // bounded, one byte past the limit tells a file that is too large.
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly)) {
        return alert("support_screenshot", input.errorString().toStdString());
    }
    const QByteArray bytes = input.read(static_cast<qint64>(imageLimit) + 1);
    // read() returns a plain byte array, so a failure part way shows only in error(); without this
    // test a truncated picture would be taken.
    if (input.error() != QFileDevice::NoError) {
        return alert("support_screenshot", input.errorString().toStdString());
    }
    if (static_cast<std::size_t>(bytes.size()) > imageLimit) return tooLarge();
    std::string extension = file.extension().string();
    // The path's extension comes with its dot: ".png" becomes "png" for imageType.
    if (!extension.empty()) extension.erase(0, 1);
    // Reached only after every check, so a refused file never disturbs the image held before.
    image_ = Image{Bytes(bytes.begin(), bytes.end()), SupportContext::imageType(extension),
                   file.filename().string()};
    Q_EMIT formChanged();
}

// ---- helpers ----

std::string SupportState::text(const std::exception_ptr& error) {
    // Rethrowing is the way to see the type inside an exception_ptr. The pointer must not be null,
    // so callers test the error first. Transport errors other than a time-out and all other types
    // drop out of the handlers to DeskError::text.
    try {
        std::rethrow_exception(error);
    } catch (const HttpTransportError& e) {
        if (e.code() == HttpTransportError::Code::timedOut)
            return localizedFormat("support_timeout");
    } catch (...) {
    }
    return DeskError::text(error);
}

void SupportState::alert(const char* titleKey, const std::string& message) const {
    if (environment_.alert) environment_.alert(textOf(titleKey), QString::fromStdString(message));
}

// Exactly one of the two arguments given to done is set: the value when work returned, the
// exception when it threw.
template <class T>
void SupportState::run(std::function<T()> work,
                       std::function<void(std::optional<T>, std::exception_ptr)> done) {
    QPointer<SupportState> self(this);
    // Copied because the worker may outlive this object and so must not reach for environment_.
    auto toGui = environment_.toGui;
    environment_.background([work = std::move(work), done = std::move(done), self, toGui] {
        std::optional<T> value;
        std::exception_ptr error;
        // Nothing may escape into the worker thread, so any exception is stored and travels to
        // done as data.
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        // self is tested only in the posted work, on the thread where the state lives, so the
        // object cannot vanish between the test and the call.
        toGui([self, done, value = std::move(value), error]() mutable {
            if (self) done(std::move(value), error);
        });
    });
}

}  // namespace tavremul::app
