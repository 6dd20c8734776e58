/*
 * Asks the user to approve signing requests that arrive on request threads. medula() and digest()
 * block their caller in runAlert(), which lets one alert show at a time, posts the code that
 * builds it to the GUI thread and sleeps until a shared Pending holds the answer. Buttons, closing
 * the window, the time limit, a withdrawn request and shutDown() all end in Pending::finish(),
 * where the first answer counts. medula() can remember an approved source in memory, while
 * digest() returns the PIN to use, taken from the session or typed into the alert.
 */
#include "app/shell/SigningApproval.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "app/model/GuiThread.h"
#include "foundation/Localization.h"
#include "foundation/Wipe.h"
#include "localservices/AppServices.h"
#include "localservices/LocalSigningService.h"
#include "localservices/RequestLanes.h"
#include "secrets/PinSession.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/PinField.h"
#include "ui/SecretText.h"
#include "ui/Text.h"

namespace tavremul::app::SigningApproval {

namespace {

using std::chrono::milliseconds;

// One alert's answer, handed from the GUI thread to the request thread that waits for it.
struct Pending {
    // Guards done, approved, remember and pin, which pass between the two threads. The window
    // pointer is outside it and is touched on the GUI thread alone.
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    bool approved = false;
    bool remember = false;
    ui::SecretText pin;        // the PIN typed into the alert, trimmed
    QPointer<QWidget> window;  // GUI thread only

    // The first answer wins and later calls change nothing. Sign, for example, calls finish(true)
    // and then closes the window; a finish(false) caused by that closing finds done already set,
    // so the approval stands.
    void finish(bool allowed) {
        std::scoped_lock guard(lock);
        if (done) return;
        done = true;
        approved = allowed;
        answered.notify_all();
    }
    bool isDone() {
        std::scoped_lock guard(lock);
        return done;
    }
    // Has no time limit of its own: whoever shows the alert must make sure that finish() is called
    // in the end. The predicate covers an answer given before the wait starts as well as spurious
    // wake-ups.
    bool wait() {
        std::unique_lock<std::mutex> guard(lock);
        answered.wait(guard, [this] { return done; });
        return approved;
    }
};

struct State {
    std::mutex lock;  // guards the members below
    std::set<QString> approvedSources;
    bool shutDown = false;
    // The request whose turn it is. It is set before its window exists, so a holder must expect a
    // null window; sharing it lets shutDown() use it after releasing the lock.
    std::shared_ptr<Pending> open;
    milliseconds medulaTimeout{60000};
    milliseconds digestTimeout{120000};
    // One alert at a time: the others wait for `turn` (or for their request to be withdrawn).
    bool alertShown = false;
    std::condition_variable turn;
};

State& state() {
    static State* shared = new State();  // request threads may use it until the process ends
    return *shared;
}

// Copies one of the two limits under the lock. The mutex is not recursive, so the caller must not
// hold the state lock.
milliseconds timeoutOf(milliseconds State::*which) {
    std::scoped_lock guard(state().lock);
    return state().*which;
}

QString signingApprovalText(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

// Waits for its turn, then runs `show` on the GUI thread and waits for the alert's answer.
// False without an alert on the GUI thread itself, after shutDown(), when the GUI thread is
// gone, or when the request is withdrawn (its caller hung up) before or while it shows: then
// its alert never shows, or closes.
bool runAlert(const std::shared_ptr<Pending>& pending, std::function<void()> show) {
    if (onGuiThread()) return false;  // the GUI thread never waits for itself
    State& s = state();
    if (auto withdrawal = ConsentWithdrawal::current()) {
        // The callback holds the Pending by shared pointer, so it may still run after runAlert()
        // has returned; finish() then has no effect. The window is closed through the GUI thread
        // because its pointer may not be read elsewhere.
        withdrawal->onWithdraw([pending] {
            pending->finish(false);
            { std::scoped_lock guard(state().lock); }
            // The empty locked block before this closes a gap: a waiter that has just found its
            // request still open holds the state lock until it sleeps. Without passing through
            // that lock, the notification could fall between its check and its sleep and be lost.
            state().turn.notify_all();
            postToGuiThread([pending] {
                if (pending->window) pending->window->close();
            });
        });
    }
    {
        std::unique_lock guard(s.lock);
        // The predicate takes the Pending's lock while the state lock is held. This fixes the lock
        // order: code holding a Pending's lock must never ask for the state lock, or the two
        // threads could block each other.
        s.turn.wait(guard, [&] { return !s.alertShown || s.shutDown || pending->isDone(); });
        // Checked again because the wait also ends for shutdown and withdrawal. Returning here
        // leaves alertShown alone, as it may belong to another request's alert.
        if (s.shutDown || pending->isDone()) return false;
        s.alertShown = true;
        s.open = pending;
    }
    // When the alert cannot be posted, nobody else would answer, so the refusal is recorded here
    // and the wait below returns at once.
    if (!postToGuiThread(std::move(show))) pending->finish(false);
    const bool approved = pending->wait();
    {
        std::scoped_lock guard(s.lock);
        if (s.open == pending) s.open.reset();
        s.alertShown = false;
    }
    // Wakes all waiters, since each tests its own request too. One takes the turn by setting
    // alertShown under the lock and the others go back to sleep.
    s.turn.notify_all();
    return approved;
}

// Brings the alert above everything and gives it the keyboard, and ends it as a refusal when
// the time is up (at least one second).
void present(QWidget* window, const std::shared_ptr<Pending>& pending, milliseconds timeout) {
    pending->window = window;
    window->raise();
    window->activateWindow();
    // The window is the timer's context, so the timer dies with it and never uses a deleted
    // window. A limit of 200 ms is raised to 1000 ms, while 60000 ms stays as it is.
    QTimer::singleShot(std::max(timeout, milliseconds(1000)), window, [pending, window] {
        pending->finish(false);
        window->close();
    });
}

// The two buttons: the first is the default (Return), the second answers Escape.
QList<QWidget*> buttons(const QString& signTitle, std::function<void()> sign,
                        std::function<void()> reject) {
    auto* signButton = new ui::DialogButton(signTitle, std::move(sign));
    signButton->setProminent(true);
    signButton->setObjectName(QStringLiteral("sign"));
    // Qt has separate key codes for the main Return key and the keypad's Enter, so each needs its
    // own shortcut.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), signButton);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, signButton, [signButton] {
            if (signButton->isEnabled()) signButton->click();
        });
    }
    auto* rejectButton =
        new ui::DialogButton(signingApprovalText("app_sign_consent_reject"), reject);
    rejectButton->setObjectName(QStringLiteral("reject"));
    // The callback is moved only here, after the button above has taken its copy; the other way
    // round the button would get an empty function.
    new ui::EscapeKey(std::move(reject), rejectButton);
    return {rejectButton, signButton};
}

// The PIN typed into the hash alert lives exactly as long as the field that edits it: a base
// made before the field and destroyed after it.
struct TypedPin {
    ui::SecretText typed;
};

class AlertPinField : private TypedPin, public ui::PinField {
public:
    AlertPinField() : ui::PinField(TypedPin::typed) {}
    ui::SecretText& pin() { return TypedPin::typed; }
    // The text is cleared directly and not through the field's editing, so refresh() has to bring
    // the field in line with it.
    void clearPin() {
        pin().clear();
        refresh();
    }
};

// Covers control characters, line breaks and tabs included, and the marks that set text direction.
// In a name supplied by the requester these could reorder or break up what the user reads before
// approving.
bool isHidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void showMedula(const std::shared_ptr<Pending>& pending, const QString& requester,
                milliseconds timeout) {
    if (pending->isDone()) return;  // refused before its turn came (at quit)
    QWidget* window = ui::ModalDialog::show(
        QStringLiteral("Tavremul"), 488,
        [pending, requester](ui::ModalDialog::CloseFunction close) -> QWidget* {
            auto* remember = new QCheckBox(signingApprovalText("app_sign_consent_remember"));
            remember->setObjectName(QStringLiteral("remember"));
            auto sign = [pending, remember, close] {
                {
                    // Stored before finish(), because the request thread may read it as soon as it
                    // wakes. The block ends the lock first: finish() takes the same mutex and
                    // would otherwise deadlock.
                    std::scoped_lock guard(pending->lock);
                    pending->remember = remember->isChecked();
                }
                pending->finish(true);
                close();
            };
            auto reject = [pending, close] {
                pending->finish(false);
                close();
            };
            const QString heading = QString::fromStdString(
                localizedFormat("app_sign_consent_heading", requester.toStdString()));
            return new ui::DialogBody(
                heading, signingApprovalText("app_sign_consent_body"), remember,
                buttons(signingApprovalText("app_sign_consent_sign"), sign, reject));
        },
        [pending] { pending->finish(false); });
    present(window, pending, timeout);
}

void showDigest(const std::shared_ptr<Pending>& pending, const DigestApprovalRequest& request,
                bool sessionPin, milliseconds timeout) {
    if (pending->isDone()) return;  // refused before its turn came (at quit)
    QWidget* window = ui::ModalDialog::show(
        QStringLiteral("Tavremul"), 488,
        [pending, request, sessionPin](ui::ModalDialog::CloseFunction close) -> QWidget* {
            AlertPinField* field = nullptr;
            // With a PIN from the session there is no field, and the null pointer is what tells
            // the sign and reject actions and digestAccessory() so.
            if (!sessionPin) {
                field = new AlertPinField;
                field->setObjectName(QStringLiteral("pin"));
                field->setPlaceholderText(signingApprovalText("app_sign_hash_pin"));
                field->setAccessibleName(signingApprovalText("app_sign_hash_pin"));
                field->setFixedSize(440, 24);
            }
            const std::size_t count = request.documents.size();
            const std::string origin = shownText(request.origin).toStdString();
            // A count below 2 takes the singular wording, so an empty list does too; with 3
            // documents both the heading and the button carry the number 3.
            const QString heading = QString::fromStdString(
                count < 2
                    ? localizedFormat("app_sign_hash_heading_one", origin)
                    : localizedFormat("app_sign_hash_heading_many", origin, std::to_string(count)));
            const QString signTitle = count < 2
                                          ? signingApprovalText("app_sign_consent_sign")
                                          : QString::fromStdString(localizedFormat(
                                                "app_sign_hash_sign_n", std::to_string(count)));
            auto sign = [pending, field, close] {
                if (field) {
                    // Blanks around the PIN are typing slips: the card gets the PIN without
                    // them, and never a try for blanks alone.
                    ui::SecretText pin = field->pin().trimmed();
                    // The field is emptied on every try, also when the alert stays open. Typing "
                    // 1234 " hands over "1234"; blanks alone give an empty PIN, and the request
                    // remains unanswered with its timer still running.
                    field->clearPin();
                    if (pin.empty()) {
                        // Nothing typed: the alert stays, with the same field, while time is left.
                        field->setFocus();
                        return;
                    }
                    // Held only to the end of this if block, so finish() below can take the lock.
                    // The PIN is in place before the request thread is woken.
                    std::scoped_lock guard(pending->lock);
                    pending->pin = std::move(pin);
                }
                pending->finish(true);
                close();
            };
            auto reject = [pending, field, close] {
                if (field) field->clearPin();
                pending->finish(false);
                close();
            };
            auto* body = new ui::DialogBody(heading, signingApprovalText("app_sign_hash_body"),
                                            digestAccessory(request, field),
                                            buttons(signTitle, sign, reject));
            // The field has no window yet while the body is being built, so the focus is set once
            // control is back in the event loop.
            if (field) QTimer::singleShot(0, field, [field] { field->setFocus(); });
            return body;
        },
        [pending] { pending->finish(false); });
    present(window, pending, timeout);
}

}  // namespace

QString shownText(const std::string& raw) {
    // This local hides the function of the same name for the rest of the body.
    const QString signingApprovalText = QString::fromStdString(raw);
    QString out;
    out.reserve(signingApprovalText.size());
    for (qsizetype i = 0; i < signingApprovalText.size(); ++i) {
        char32_t c = signingApprovalText.at(i).unicode();
        qsizetype units = 1;
        // Characters beyond U+FFFF take two UTF-16 units and are tested as one code point. U+1F600
        // is stored as D83D DE00: units becomes 2, both are copied together, and the extra step at
        // the end of the loop skips the second.
        if (signingApprovalText.at(i).isHighSurrogate() && i + 1 < signingApprovalText.size() &&
            signingApprovalText.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(signingApprovalText.at(i), signingApprovalText.at(i + 1));
            units = 2;
        }
        if (!isHidden(c)) out += signingApprovalText.mid(i, units);
        i += units - 1;
    }
    return out;
}

// Returns a widget without a parent, for the caller to place. A null pinField means that the
// session's PIN will be used, and a note takes the field's place.
QWidget* digestAccessory(const DigestApprovalRequest& request, QWidget* pinField) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("digestAccessory"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* list = new QWidget;
    auto* groups = new QVBoxLayout(list);
    groups->setContentsMargins(0, 0, 0, 0);
    groups->setSpacing(10);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    // Every label gets the height its signingApprovalText needs at 420 pixels, so that the list's
    // height is known before it is laid out: as high as the documents, at most 260 pixels, then it
    // scrolls.
    auto fit = [](QLabel* label) {
        label->setFixedWidth(420);
        label->setFixedHeight(label->heightForWidth(420));
        return label->height();
    };
    int full = 0;
    for (const DigestRequest::Item& item : request.documents) {
        auto* group = new QVBoxLayout;
        group->setSpacing(2);
        auto* name = new ui::TextLabel(shownText(item.documentName), {.weight = QFont::DemiBold});
        name->setObjectName(QStringLiteral("documentName"));
        auto* hash = new ui::TextLabel(
            QStringLiteral("SHA-256 ") +
                QString::fromStdString(DigestRequest::grouped(item.documentHashHex)),
            {.size = 11, .level = ui::TextLevel::secondary});
        // The font has to be set before fit() measures the label, because the height depends on
        // it.
        hash->setFont(mono);
        hash->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The 10 and the 2 repeat the spacings of the two layouts and must change with them. Two
        // documents with a name 16 high and a hash 14 high give 32, then 32 + 10 + 32 = 74.
        full += (full > 0 ? 10 : 0) + fit(name) + 2 + fit(hash);
        group->addWidget(name);
        group->addWidget(hash);
        groups->addLayout(group);
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("documents"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(full > 260 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(false);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    list->setFixedSize(420, full);
    scroll->setWidget(list);
    // The area is 20 pixels wider than the list, which leaves room for the scroll bar. A list 300
    // high gets an area of 260 and the bar; one of 74 gets exactly 74 and none.
    scroll->setFixedSize(440, std::min(full, 260));
    column->addWidget(scroll);

    // The expiry is shown as a day in the computer's local time zone, such as 31.12.2030.
    const QString notAfter =
        QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(
                                          request.certificateNotAfter.time_since_epoch())
                                          .count())
            .toString(QStringLiteral("dd.MM.yyyy"));
    auto small = [](const QString& line) {
        auto* label = new ui::TextLabel(line, {.size = 11});
        label->setFixedWidth(440);
        return label;
    };
    auto* signer = small(QString::fromStdString(localizedFormat(
        "app_sign_hash_signer", shownText(request.certificateName).toStdString(),
        shownText(request.certificateIssuer).toStdString(), notAfter.toStdString())));
    signer->setObjectName(QStringLiteral("signer"));
    column->addWidget(signer);
    column->addWidget(small(signingApprovalText("app_sign_hash_compare")));
    if (pinField) {
        column->addWidget(pinField);
    } else {
        auto* saved = small(signingApprovalText("app_sign_hash_saved_pin"));
        saved->setObjectName(QStringLiteral("savedPin"));
        column->addWidget(saved);
    }
    view->setFixedWidth(440);
    return view;
}

bool medula(const std::optional<std::string>& requester) {
    const bool named = requester && !requester->empty();
    // The key is lower case, so "Example.com" and "EXAMPLE.COM" share one remembered approval. The
    // alert shows the requester's own spelling, passed through shownText().
    const QString key =
        named ? QString::fromStdString(*requester).toLower() : QStringLiteral("local");
    State& s = state();
    {
        std::scoped_lock guard(s.lock);
        if (s.approvedSources.count(key)) return true;
    }
    const QString shown =
        named ? shownText(*requester) : signingApprovalText("app_requester_local");
    auto pending = std::make_shared<Pending>();
    const bool approved = runAlert(pending, [pending, shown] {
        // The limit is read and starts to run when the alert is shown, so time spent waiting
        // behind another alert does not count against the user.
        showMedula(pending, shown, timeoutOf(&State::medulaTimeout));
    });
    bool remember;
    {
        std::scoped_lock guard(pending->lock);
        remember = pending->remember;
    }
    // A ticked box counts only together with an approval. A refusal is not stored, so the next
    // request from that source asks again.
    if (approved && remember) {
        std::scoped_lock guard(s.lock);
        s.approvedSources.insert(key);
    }
    return approved;
}

std::optional<std::string> digest(const DigestApprovalRequest& request) {
    WipedText session;
    {
        PinSession::Value value = PinSession::current();
        // Swapping takes over the PIN without leaving a second copy, and whatever the swap left in
        // value is wiped. Only when the session has none is it loaded for the active card and read
        // once more.
        session.text.swap(value.pin);
        wipeString(value.pin);
        if (session.text.empty()) {
            PinSession::loadForActiveCard();
            value = PinSession::current();
            session.text.swap(value.pin);
            wipeString(value.pin);
        }
    }
    // Decided before the alert is built and used again after it, so the PIN comes from the same
    // source that the alert told the user about.
    const bool sessionPin = !session.text.empty();
    auto pending = std::make_shared<Pending>();
    const bool approved = runAlert(pending, [pending, request, sessionPin] {
        showDigest(pending, request, sessionPin, timeoutOf(&State::digestTimeout));
    });
    if (!approved) return std::nullopt;
    std::optional<std::string> pin(std::in_place);
    std::scoped_lock guard(pending->lock);
    const std::string& source = sessionPin ? session.text : pending->pin.text();
    if (source.empty()) return std::nullopt;
    // A short PIN would otherwise sit in the string's internal buffer, and a move would copy its
    // characters. Room for 32 normally forces a heap block, so a move passes on the pointer.
    pin->reserve(std::max<std::size_t>(source.size(), 32));  // on the heap: moved, never copied
    pin->assign(source);
    return pin;
}

// Both hooks block the thread that calls them. On the GUI thread a request that needs an alert is
// refused, since runAlert() will not wait there.
void installHooks() {
    LocalSigningService::digestApproval = &SigningApproval::digest;
    AppServices::medulaApproval = &SigningApproval::medula;
}

// Must run on the GUI thread, as it reads the window pointer. The flag turns away waiting and
// later requests; the open alert is answered after the state lock is released and then closed.
void shutDown() {
    std::shared_ptr<Pending> open;
    {
        State& s = state();
        std::scoped_lock guard(s.lock);
        s.shutDown = true;
        open = s.open;
    }
    state().turn.notify_all();
    if (!open) return;
    open->finish(false);
    if (open->window) open->window->close();
}

// For the GUI thread. Null when no request has its turn, and also while the alert is posted but
// its window has not been made.
QWidget* openAlert() {
    std::shared_ptr<Pending> open;
    {
        std::scoped_lock guard(state().lock);
        open = state().open;
    }
    return open ? open->window.data() : nullptr;
}

void setTimeoutsForTesting(milliseconds medulaTimeout, milliseconds digestTimeout) {
    std::scoped_lock guard(state().lock);
    state().medulaTimeout = medulaTimeout;
    state().digestTimeout = digestTimeout;
}

// Leaves open and alertShown alone: they belong to a runAlert() call in progress, which clears
// them itself.
void resetForTesting() {
    std::scoped_lock guard(state().lock);
    state().approvedSources.clear();
    state().shutDown = false;
    state().medulaTimeout = milliseconds(60000);
    state().digestTimeout = milliseconds(120000);
}

}  // namespace tavremul::app::SigningApproval
