/*
 * Builds and refreshes the support page from two sources, the desk hub and the support state. The
 * hub decides the mode: a change of mode or client makes rebuild() throw the content away and
 * build it again, while state signals go to small show methods that update one part each. User
 * input travels the other way, from the widgets into the state, and comes back through those same
 * signals. Widget pointers are null whenever the linked content is absent, and the show methods
 * test them, so a signal may arrive in any mode. A flag marks updates made by the page itself, so
 * they are not written back as typing.
 */
#include "app/support/SupportPage.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/desk/pages/DeskConnect.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/model/CardMonitorBridge.h"
#include "app/window/SiteLinkButton.h"
#include "app/window/SiteLinks.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Shapes.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::app {

namespace {

using Kind = SupportContext::Kind;
using ui::UI::gray;
using ui::UI::green;
using ui::UI::orange;
using ui::UI::red;

QString qs(const std::string& value) {
    return QString::fromStdString(value);
}

// An absent value becomes an empty string, so callers need not test for one first.
QString qs(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// Gives the localization key of the editor's placeholder. The question case leaves the switch for
// the final return, which also gives a value outside the enum a usable key.
const char* bodyHint(Kind kind) {
    switch (kind) {
        case Kind::problem:
            return "support_body_hint_problem";
        case Kind::idea:
            return "support_body_hint_idea";
        case Kind::question:
            break;
    }
    return "support_body_hint_question";
}

// Installs the layout on `owner` at once, so the owner also owns it. Margins are zeroed because
// the callers nest these columns and set their own padding where they want it.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Unlike column(), the layout returned here has no owner yet: the caller has to hand it over with
// setLayout() or addLayout().
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// A caption (12, secondary) over its content, which carries the caption as its accessible name.
QWidget* labelled(const QString& caption, QWidget* content) {
    auto* block = new QWidget;
    auto* layout = column(block, 6);
    layout->addWidget(new ui::TextLabel(caption, {.size = 12, .level = ui::TextLevel::secondary}));
    layout->addWidget(content);
    content->setAccessibleName(caption);
    return block;
}

// The message editor's frame: the text background inside a hairline outline, radius 6.
class EditorFrame : public QWidget {
public:
    explicit EditorFrame(QWidget* editor) {
        auto* layout = column(this, 0);
        // One pixel is left free on each side so the editor does not cover the outline drawn in
        // paintEvent().
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(editor);
        setMinimumHeight(120);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The half-pixel inset puts the centre of the one-pixel pen on pixel centres, which keeps
        // the straight edges sharp and the whole stroke inside the widget.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(shape, palette().color(QPalette::Base));
        painter.setPen(QPen(ui::UI::hairline.resolve(this), 1));
        painter.drawPath(shape);
    }
};

// Takes a widget out of sight and out of its layout at once; it is deleted later.
void discard(QWidget*& widget) {
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
    widget = nullptr;
}

// The status is tested before the reply: a resolved ticket with a reply is green, an open one with
// a reply orange, an open one without a reply gray.
ui::DynamicColor dotColor(const SupportTicketRow& ticket) {
    if (ticket.status == "resolved" || ticket.status == "closed") return green;
    return ticket.hasReply ? orange : gray;
}

}  // namespace

// The column inside the page shell is created first because rebuild() adds the content to it. The
// state may already hold a draft, a list or a result, so the closing rebuild() draws what is there
// instead of waiting for a signal.
SupportPage::SupportPage(DeskManager& desk, SupportState& state, QWidget* parent)
    : QWidget(parent), desk_(desk), state_(state) {
    setObjectName(QStringLiteral("support"));
    auto* holder = new QWidget;
    column_ = column(holder, 16);
    auto* layout = column(this, 0);
    layout->addWidget(new ui::PageShell(ui::localizedText("support_title"),
                                        ui::localizedText("support_desc"), holder, true));
    connect(&desk_, &DeskManager::revisionChanged, this, [this] {
        // The hub's revision can change for reasons that do not concern this page. Rebuilding only
        // for another mode or another client object keeps the form's widgets, with their focus and
        // cursor, through all other changes.
        if (modeOf(desk_) != mode_ || supportClient(desk_) != client_) rebuild();
    });
    connect(&state_, &SupportState::formChanged, this, &SupportPage::showForm);
    connect(&state_, &SupportState::listChanged, this, &SupportPage::showList);
    connect(&state_, &SupportState::detailChanged, this, &SupportPage::showDetail);
    connect(&state_, &SupportState::resultChanged, this, &SupportPage::showResult);
    connect(&state_, &SupportState::sendingChanged, this, &SupportPage::showSending);
    // The technical note names the readers: it follows them while it is shown.
    connect(&CardMonitorBridge::shared(), &CardMonitorBridge::readersChanged, this,
            &SupportPage::showTechnicalNote);
    rebuild();
}

// A client that fails the address rule is treated like a missing one, so callers have a single
// null test for both.
std::shared_ptr<DeskClient> SupportPage::supportClient(const DeskManager& desk) {
    auto client = desk.client(DeskSource::tavremul);
    if (!client || !DeskManager::passesAddressRule(client->config())) return nullptr;
    return client;
}

// The client is tested before the link: a source reported as connected still gives `unavailable`
// when it has no usable client.
SupportPage::Mode SupportPage::modeOf(const DeskManager& desk) {
    if (!supportClient(desk)) return Mode::unavailable;
    return desk.isConnected(DeskSource::tavremul) ? Mode::connected : Mode::notLinked;
}

// The constructor's rebuild() runs before the page is visible and so skips the list. This is where
// the first read starts, and showing the page again also renews the technical note.
void SupportPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    showTechnicalNote();
    // The list loads when it comes on screen (nothing while one is held).
    if (mode_ == Mode::connected) state_.readTickets(client_);
}

// Starts over for the current mode. Mode and client are stored first because the content built
// below depends on them, and client_ shares ownership, so the client lives at least as long as the
// page uses it.
void SupportPage::rebuild() {
    mode_ = modeOf(desk_);
    client_ = supportClient(desk_);
    discard(content_);
    // These all point into the content just discarded, which is deleted later. They must be
    // cleared before anything new is built: the show methods take non-null to mean usable, and a
    // stale card_ or resultStrip_ would be discarded a second time.
    connectedLayout_ = nullptr;
    resultStrip_ = nullptr;
    card_ = nullptr;
    mine_ = nullptr;
    for (auto*& button : kindButtons_) button = nullptr;
    subject_ = nullptr;
    body_ = nullptr;
    attach_ = removeImage_ = send_ = nullptr;
    imageLabel_ = technicalPreview_ = nullptr;
    technical_ = nullptr;
    technicalBlock_ = nullptr;
    progress_ = nullptr;

    switch (mode_) {
        case Mode::connected:
            content_ = connectedContent();
            break;
        case Mode::notLinked:
            content_ = new ui::SettingsGroup(
                ui::localizedText("support_group_new"),
                {new ui::RowContent(new ui::StatusDot(orange),
                                    ui::localizedText("support_connect_title"),
                                    ui::localizedText("support_connect_desc"), connectButton()),
                 siteSupportRow()});
            break;
        case Mode::unavailable:
            content_ = new ui::SettingsGroup(
                ui::localizedText("support_group_new"),
                {new ui::RowContent(new ui::StatusDot(gray),
                                    ui::localizedText("support_not_available"),
                                    ui::localizedText("support_not_available_desc")),
                 siteSupportRow()});
            break;
    }
    content_->setObjectName(QStringLiteral("support-content"));
    column_->addWidget(content_);
    // Covers a link made while the page is on screen, when no show event follows. A hidden page
    // leaves the read to showEvent().
    if (mode_ == Mode::connected && isVisible()) state_.readTickets(client_);
}

// Shared by the two modes without a form, so the web site stays reachable there. The language is
// resolved when the row is built, and the links keep it until the next rebuild.
QWidget* SupportPage::siteSupportRow() const {
    auto* links = new QWidget;
    auto* layout = row(14);
    links->setLayout(layout);
    const std::string language = AppLanguage::resolved().code;
    layout->addWidget(new SiteLinkButton(ui::localizedText("site_menu_support"),
                                         SiteLinks::url(SiteLinks::Page::support, language)));
    layout->addWidget(new SiteLinkButton(ui::localizedText("site_menu_faq"),
                                         SiteLinks::url(SiteLinks::Page::faq, language)));
    return new ui::RowContent(new ui::StatusDot(gray), ui::localizedText("site_support_title"),
                              ui::localizedText("site_support_desc"), links);
}

QWidget* SupportPage::connectButton() {
    // The action is left empty because the handler needs a pointer to the button itself, which
    // exists only after construction.
    auto* button = new ui::DialogButton(ui::localizedText("desk_connect"), {});
    button->setObjectName(QStringLiteral("support-connect"));
    button->setProminent(true);
    QPointer<ui::DialogButton> guard(button);
    connect(button, &QPushButton::clicked, button, [guard] {
        // Busy while its dialog is open; the hub's change redraws the page once linked.
        guard->setEnabled(false);
        // The callback can run after a rebuild has deleted this button, hence the guarded pointer
        // and the test. The line above needs no test, since the button is alive while its own
        // click is handled.
        DeskConnectWindow::show(DeskSource::tavremul, [guard] {
            if (guard) guard->setEnabled(true);
        });
    });
    return button;
}

// Builds the linked content in two steps: first the fixed frame of form and list, then the show
// methods fill it from the state. They come last because they use the pointers set here and in
// form(). The resulting order is result strip, form, list, opened ticket.
QWidget* SupportPage::connectedContent() {
    auto* content = new QWidget;
    connectedLayout_ = column(content, 16);
    auto* formRow = new QWidget;
    auto* formLayout = column(formRow, 12);
    formLayout->setContentsMargins(16, 14, 16, 14);
    formLayout->addWidget(form());
    connectedLayout_->addWidget(
        new ui::SettingsGroup(ui::localizedText("support_group_new"), {formRow}));

    auto* refresh = new ui::DialogButton(ui::localizedText("main_refresh"), [this] {
        // The held list has to be forgotten first, because a read does nothing while one is held.
        state_.forgetList();
        state_.readTickets(client_);
    });
    refresh->setObjectName(QStringLiteral("support-refresh"));
    mine_ = new ui::SettingsGroup(ui::localizedText("support_group_mine"), {}, refresh);
    connectedLayout_->addWidget(mine_);
    showResult();
    showList();
    showDetail();
    showForm();
    showSending();
    return content;
}

// Creates the form's widgets and wires them to the state but leaves them without values;
// showForm() must follow to fill them in.
QWidget* SupportPage::form() {
    auto* form = new QWidget;
    auto* layout = column(form, 12);

    auto* kinds = row(6);
    int index = 0;
    // showForm() walks allKinds() in the same order and relies on each button's index matching.
    // kindButtons_ has three slots, so a further kind needs a larger array.
    for (Kind kind : SupportContext::allKinds()) {
        auto* button = new ui::DialogButton(qs(localizedFormat(SupportContext::labelKey(kind))),
                                            [this, kind] { state_.choose(kind); });
        button->setObjectName(QStringLiteral("support-kind-") + qs(SupportContext::rawValue(kind)));
        kinds->addWidget(button);
        kindButtons_[index++] = button;
    }
    kinds->addStretch(1);
    layout->addLayout(kinds);

    subject_ = new QLineEdit;
    subject_->setObjectName(QStringLiteral("support-subject"));
    subject_->setPlaceholderText(ui::localizedText("support_subject_hint"));
    // textEdited is emitted for the user's edits only, not for setText(), so this handler needs no
    // updating_ test, unlike the body and the checkbox below.
    connect(subject_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { state_.setSubject(typed.toStdString()); });
    layout->addWidget(labelled(ui::localizedText("support_subject"), subject_));

    body_ = new QPlainTextEdit;
    body_->setObjectName(QStringLiteral("support-body"));
    body_->setFont(ui::systemFont(13));
    body_->setFrameShape(QFrame::NoFrame);
    // The frame paints the background; only the base colour is set here, so every other colour
    // (text, placeholder) keeps following the appearance.
    QPalette clear;
    clear.setColor(QPalette::Base, Qt::transparent);
    body_->setPalette(clear);
    body_->viewport()->setAutoFillBackground(false);
    body_->document()->setDocumentMargin(4);
    // textChanged also fires when showForm() calls setPlainText(). The flag keeps that text from
    // being sent back to the state as if it had been typed.
    connect(body_, &QPlainTextEdit::textChanged, this, [this] {
        if (!updating_) state_.setBody(body_->toPlainText().toStdString());
    });
    layout->addWidget(labelled(ui::localizedText("support_body"), new EditorFrame(body_)));

    auto* shot = new QWidget;
    auto* shotRow = row(10);
    shot->setLayout(shotRow);
    attach_ =
        new ui::DialogButton(ui::localizedText("support_attach"), [this] { state_.chooseImage(); });
    attach_->setObjectName(QStringLiteral("support-attach"));
    imageLabel_ = new ui::TextLabel(QString(), {.level = ui::TextLevel::secondary, .wraps = false});
    imageLabel_->setObjectName(QStringLiteral("support-image"));
    removeImage_ = new ui::DialogButton(ui::localizedText("support_attach_remove"),
                                        [this] { state_.removeImage(); });
    removeImage_->setObjectName(QStringLiteral("support-attach-remove"));
    shotRow->addWidget(attach_);
    shotRow->addWidget(imageLabel_);
    shotRow->addWidget(removeImage_);
    shotRow->addStretch(1);
    layout->addWidget(labelled(ui::localizedText("support_screenshot"), shot));

    technical_ = new QCheckBox(ui::localizedText("support_include_tech"));
    technical_->setObjectName(QStringLiteral("support-include-tech"));
    // toggled also fires for setChecked(), so the same flag is needed here.
    connect(technical_, &QCheckBox::toggled, this, [this](bool on) {
        if (!updating_) state_.setIncludeTechnical(on);
    });
    layout->addWidget(technical_);

    technicalBlock_ = new QWidget;
    // An explicit hide also keeps the block hidden when its parent is shown, and lets the first
    // showForm() with the option on see it as newly revealed and fill in the note.
    technicalBlock_->hide();  // until the note is chosen
    auto* technicalLayout = column(technicalBlock_, 6);
    auto* preview = new ui::CardSurface(8);
    auto* previewLayout = column(preview, 0);
    previewLayout->setContentsMargins(12, 8, 12, 8);
    technicalPreview_ =
        new ui::TextLabel(QString(), {.size = 11, .level = ui::TextLevel::secondary});
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    technicalPreview_->setFont(mono);
    technicalPreview_->setObjectName(QStringLiteral("support-tech-preview"));
    technicalPreview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    previewLayout->addWidget(technicalPreview_);
    technicalLayout->addWidget(preview);
    technicalLayout->addWidget(new ui::TextLabel(ui::localizedText("support_tech_note"),
                                                 {.size = 12, .level = ui::TextLevel::secondary}));
    layout->addWidget(technicalBlock_);

    auto* sendRow = row(12);
    sendRow->addStretch(1);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("support-progress"));
    // An equal minimum and maximum of 0 turn the bar into a busy indicator, as no progress figure
    // is available.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(64, 8);
    sendRow->addWidget(progress_);
    // client_ is read at the moment of the click, not captured when the button is made.
    send_ =
        new ui::DialogButton(ui::localizedText("support_send"), [this] { state_.send(client_); });
    send_->setObjectName(QStringLiteral("support-send"));
    send_->setProminent(true);
    send_->setMinimumWidth(96);
    sendRow->addWidget(send_);
    layout->addLayout(sendRow);
    return form;
}

// Runs after each form change, including those caused by typing here. updating_ is set only after
// the early return and cleared at the end, so it cannot stay on; a new return in between would
// have to clear it, or body and checkbox input would be ignored from then on.
void SupportPage::showForm() {
    if (!subject_) return;
    updating_ = true;
    int index = 0;
    for (Kind kind : SupportContext::allKinds())
        kindButtons_[index++]->setProminent(kind == state_.kind());
    // After a keystroke the state already equals the field, so nothing is set. Setting the text
    // regardless would move the cursor while the user types.
    if (subject_->text().toStdString() != state_.subject()) subject_->setText(qs(state_.subject()));
    if (body_->toPlainText().toStdString() != state_.body()) {
        body_->setPlainText(qs(state_.body()));
        // setPlainText() leaves the cursor at the start; moving it to the end lets the user
        // continue after the text put in.
        body_->moveCursor(QTextCursor::End);
    }
    body_->setPlaceholderText(ui::localizedText(bodyHint(state_.kind())));
    const auto& image = state_.image();
    attach_->setText(ui::localizedText(image ? "support_attach_change" : "support_attach"));
    imageLabel_->setVisible(image.has_value());
    removeImage_->setVisible(image.has_value());
    // Without an image the label keeps its old text, which does not matter because it has just
    // been hidden.
    if (image) {
        imageLabel_->setText(qs(image->name) + QStringLiteral(" · ") +
                             DeskFormat::size(static_cast<std::int64_t>(image->data.size())));
    }
    technical_->setChecked(state_.includeTechnical());
    // The note is worked out when it comes into view; the readers and the page's showing
    // bring it up to date (not every keystroke: it reads the process list).
    const bool wasShown = !technicalBlock_->isHidden();
    technicalBlock_->setVisible(state_.includeTechnical());
    if (state_.includeTechnical() && !wasShown) showTechnicalNote();
    updating_ = false;
}

// Does nothing outside the linked mode or while the option is off. The preview may then hold an
// old text, but showForm() renews it as soon as the block is revealed.
void SupportPage::showTechnicalNote() {
    if (technicalPreview_ && state_.includeTechnical())
        technicalPreview_->setText(qs(state_.technicalSummary()));
}

// The button is disabled while a message is on its way, so a second click cannot send it again.
void SupportPage::showSending() {
    if (!send_) return;
    send_->setEnabled(!state_.sending());
    progress_->setVisible(state_.sending());
}

// The old strip goes first in every case, so a result that has been cleared leaves no strip
// behind. Position 0 puts the new one above the form.
void SupportPage::showResult() {
    if (!connectedLayout_) return;
    discard(resultStrip_);
    if (!state_.result()) return;
    resultStrip_ = new DeskStrip(green, qs(*state_.result()));
    resultStrip_->setObjectName(QStringLiteral("support-result"));
    connectedLayout_->insertWidget(0, resultStrip_);
}

void SupportPage::showList() {
    if (mine_) mine_->setRows(ticketRows());
}

// Makes the rows for one of four cases, tested in this order: a failed read, no list yet, an empty
// list, tickets. An error therefore hides a list that is still held, and the second test must
// precede the dereference in the third.
QList<QWidget*> SupportPage::ticketRows() {
    if (state_.listError()) {
        return {new ui::RowContent(new ui::StatusDot(red), ui::localizedText("support_list_failed"),
                                   qs(*state_.listError()))};
    }
    if (!state_.tickets()) {
        return {new ui::RowContent(new ui::StatusDot(gray), ui::localizedText("support_loading"))};
    }
    if (state_.tickets()->empty()) {
        return {new ui::RowContent(new ui::StatusDot(gray), ui::localizedText("support_none"),
                                   ui::localizedText("support_none_desc"))};
    }
    QList<QWidget*> rows;
    const QString dot = QStringLiteral(" · ");
    for (const SupportTicketRow& ticket : *state_.tickets()) {
        // A ticket without a reply gets three parts: status, category and creation time. A reply
        // adds a fourth, and the accessible name puts the subject in front, making five.
        QString detail = qs(SupportContext::statusName(ticket.status)) + dot +
                         qs(SupportContext::categoryName(ticket.category)) + dot +
                         qs(ticket.createdAt);
        if (ticket.hasReply) detail += dot + ui::localizedText("support_has_reply");
        const QString title = qs(ticket.subject);
        // The id is copied into the action because the list the row was made from may be replaced
        // before the row is clicked.
        auto* ticketRow = new ui::ClickRow(new ui::StatusDot(dotColor(ticket)), title, detail,
                                           [this, id = ticket.id] { state_.open(client_, id); });
        ticketRow->setObjectName(QStringLiteral("support-ticket"));
        ticketRow->setAccessibleName(title + dot + detail);
        rows << ticketRow;
    }
    return rows;
}

// Replaces the card instead of updating it, so opening another ticket never leaves two. The card
// is appended and therefore sits below the list.
void SupportPage::showDetail() {
    if (!connectedLayout_) return;
    discard(card_);
    if (!state_.detail()) return;
    card_ = ticketCard(*state_.detail());
    card_->setObjectName(QStringLiteral("support-ticket-card"));
    connectedLayout_->addWidget(card_);
}

// The ticket is needed only while the card is being built: the close action captures the page
// alone, so nothing in the card refers back to `ticket`.
QWidget* SupportPage::ticketCard(const SupportTicketDetail& ticket) {
    auto* content = new QWidget;
    auto* layout = column(content, 10);

    auto* header = row(12);
    auto* subject = new ui::TextLabel(qs(ticket.subject), {.size = 16, .weight = QFont::DemiBold});
    subject->setObjectName(QStringLiteral("support-ticket-subject"));
    // The stretch gives the spare width to the subject, and the top alignment keeps the close
    // button level with its first line when the subject is tall.
    header->addWidget(subject, 1, Qt::AlignTop);
    auto* close =
        new ui::DialogButton(ui::localizedText("win_close"), [this] { state_.closeDetail(); });
    close->setObjectName(QStringLiteral("support-ticket-close"));
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);

    const QString dot = QStringLiteral(" · ");
    layout->addWidget(new ui::TextLabel(
        qs(SupportContext::statusName(ticket.status)) + dot +
            qs(SupportContext::categoryName(ticket.category)) + dot +
            qs(localizedFormat("support_ticket_no", ticket.id.value_or(std::string()))),
        {.size = 12, .level = ui::TextLevel::secondary}));

    auto* body = new ui::TextLabel(qs(ticket.body), {.size = 13});
    body->setObjectName(QStringLiteral("support-ticket-body"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(body);

    // A reply of nothing but white space counts as none: " \n" trims to an empty string, so the
    // card says there is no reply yet. Trimming serves this test only; a real reply is shown as
    // received.
    const bool replied =
        ticket.adminReply && !QString::fromStdString(*ticket.adminReply).trimmed().isEmpty();
    if (replied) {
        layout->addSpacing(6);
        layout->addWidget(new ui::TextLabel(ui::localizedText("support_reply"),
                                            {.size = 13, .weight = QFont::DemiBold}));
        auto* reply = new DeskStrip(green, qs(*ticket.adminReply));
        reply->setObjectName(QStringLiteral("support-ticket-reply"));
        layout->addWidget(reply);
    } else {
        layout->addWidget(new ui::TextLabel(ui::localizedText("support_no_reply_yet"),
                                            {.size = 12, .level = ui::TextLevel::secondary}));
    }
    return new ui::CardBox(content);
}

}  // namespace tavremul::app
