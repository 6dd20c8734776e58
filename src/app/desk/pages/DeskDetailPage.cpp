/*
 * Shows the one envelope detail that the DeskUI model holds. Every change of the model leads to
 * rebuild(), which returns early when there is no detail or nothing in it differs from shown_, and
 * otherwise swaps in a new shell. content() chooses between a loading row, a failure row and the
 * full set of groups, whose rows come from info(), documentRow(), recipientRow() and eventRow().
 * The back button lives outside the shell and survives the swaps. Clicks on it and on the download
 * button call the model and change nothing here directly.
 */
#include "app/desk/pages/DeskDetailPage.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desk/manager/DeskNotification.h"
#include "app/desk/manager/PackageExtractor.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskRows.h"
#include "foundation/Localization.h"
#include "localservices/DigestRequest.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/ScrollArea.h"
#include "ui/UI.h"

namespace tavremul {

namespace {

QString fromText(const std::optional<std::string>& text) {
    return QString::fromStdString(text.value_or(""));
}

QString joined(const QStringList& parts) {
    return parts.join(deskSeparator());
}

// Names the list that the back button returns to. Pages other than the sent and completed lists
// read as the awaiting list.
const char* backKey(app::Page page) {
    switch (page) {
        case app::Page::deskSent:
            return "desk_nav_sent";
        case app::Page::deskCompleted:
            return "desk_nav_completed";
        default:
            return "desk_nav_awaiting";
    }
}

// An optional compared with a literal is equal only when it holds that text, so a missing status,
// like an unknown one, falls through to gray.
ui::DynamicColor recipientColor(const std::optional<std::string>& status) {
    if (status == "signed") return ui::UI::green;
    if (status == "declined" || status == "expired") return ui::UI::red;
    if (status == "awaiting_signature") return ui::UI::orange;
    return ui::UI::gray;
}

// True for an empty text too, since all_of holds over an empty range. Only the ASCII white space
// listed here counts; a no-break space, for example, is taken as content.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Selectable, as a user copies a digest, an address or a message.
ui::TextLabel* selectable(const QString& text, ui::TextStyle style) {
    auto* label = new ui::TextLabel(text, style);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// One label-and-value line of the information group.
QWidget* infoRow(const QString& label, const QString& text) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("deskInfoRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(0);
    auto* name = new ui::TextLabel(label, {14, QFont::Normal, ui::TextLevel::secondary, false});
    // The fixed width makes the values of all rows start in one column, whatever the length of the
    // label.
    name->setFixedWidth(150);
    line->addWidget(name, 0, Qt::AlignTop);
    line->addWidget(selectable(text, {14, QFont::Normal, ui::TextLevel::primary, true}), 1,
                    Qt::AlignTop);
    return row;
}

// Decides whether rebuild() may keep the page as it is. A field that is drawn but not compared
// here would stay out of date on screen, so a newly shown field of Detail has to be added.
bool sameDetail(const DeskUI::Detail& a, const DeskUI::Detail& b) {
    return a.source == b.source && a.id == b.id && a.value == b.value && a.error == b.error &&
           a.loading == b.loading;
}

}  // namespace

// Sorts a copy and leaves the model's detail untouched. Recipients of equal order keep the
// sequence they came in: A with 2, B with 1 and C with 1 become B, C, A.
std::vector<Recipient> DeskDetailPage::recipientsInOrder(const std::vector<Recipient>& recipients) {
    std::vector<Recipient> out = recipients;
    std::stable_sort(out.begin(), out.end(),
                     [](const Recipient& a, const Recipient& b) { return a.order < b.order; });
    return out;
}

std::vector<EnvelopeEvent> DeskDetailPage::newestEvents(const std::vector<EnvelopeEvent>& events) {
    std::vector<EnvelopeEvent> out = events;
    // An event without a time counts as the most distant past.
    std::stable_sort(out.begin(), out.end(), [](const EnvelopeEvent& a, const EnvelopeEvent& b) {
        // An event without a time is never placed before another, and two such events count as
        // equal and keep their order. Events at 10:00, without a time and at 12:00 come out as
        // 12:00, 10:00, without a time.
        return a.at.has_value() && (!b.at || *a.at > *b.at);
    });
    // Cut only after sorting, so that the oldest events are the ones dropped, wherever they stood
    // in the input.
    if (out.size() > historyLength) out.resize(historyLength);
    return out;
}

// The page value affects only the wording of the back button. The model is kept by reference and
// must outlive the page.
DeskDetailPage::DeskDetailPage(app::Page page, DeskUI* model, QWidget* parent)
    : QWidget(parent), page_(page), model_(model ? *model : DeskUI::shared()) {
    auto* column = new QWidget();
    stack_ = new QVBoxLayout(column);
    stack_->setContentsMargins(0, 0, 0, 24);
    stack_->setSpacing(8);

    const QString back = deskText(backKey(page_));
    back_ = new QPushButton(QStringLiteral("\u2039 ") + back);
    back_->setObjectName(QStringLiteral("deskDetailBack"));
    back_->setFlat(true);
    back_->setCursor(Qt::PointingHandCursor);
    back_->setAccessibleName(deskText("tour_back"));
    back_->setAccessibleDescription(back);
    DeskUI* shared = &model_;
    // Only asks the model to close the detail; this page doesn't hide itself.
    connect(back_, &QPushButton::clicked, this, [shared] { shared->closeDetail(); });
    stack_->addWidget(back_, 0, Qt::AlignLeft);
    // Takes up the space left under a short detail. rebuild() inserts the shell between the back
    // button and this stretch.
    stack_->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui::verticalScrollArea(column));

    connect(&model_, &DeskUI::changed, this, &DeskDetailPage::rebuild);
    // The model may already hold a detail when the page is created, and no signal would announce
    // it again.
    rebuild();
}

void DeskDetailPage::rebuild() {
    const std::optional<DeskUI::Detail>& detail = model_.detail();
    // The list page takes over once the detail is closed.
    if (!detail) return;
    // The model's signal also comes for changes that don't concern this detail. Rebuilding then
    // would replace the labels and lose the user's text selection for nothing.
    if (shown_ && shell_ && sameDetail(*shown_, *detail)) return;
    shown_ = detail;

    const std::optional<EnvelopeDetail>& value = detail->value;
    // The general title stands in while the detail is loading without a value, after a failure,
    // and for an envelope without a title.
    const QString title = value && value->title ? QString::fromStdString(*value->title)
                                                : deskText("desk_detail_title");
    QString subtitle;
    // The subtitle, site and then organisation, needs a loaded value; until there is one it stays
    // empty.
    if (value) {
        subtitle = QString::fromStdString(deskSiteLabel(detail->source));
        if (value->tenant && value->tenant->name)
            subtitle += deskSeparator() + QString::fromStdString(*value->tenant->name);
    }
    auto* groups = new QWidget();
    auto* column = new QVBoxLayout(groups);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    for (QWidget* group : content(value, detail->source)) column->addWidget(group);

    auto* shell = new ui::PageShell(title, subtitle, groups, false);
    shell->setObjectName(QStringLiteral("deskDetailShell"));
    if (shell_) {
        stack_->replaceWidget(shell_, shell);
        // The old page may be delivering the click that changed the detail.
        shell_->hide();
        shell_->deleteLater();
    } else {
        // Position 1 is right after the back button and before the stretch. Later shells take over
        // the place of the one before.
        stack_->insertWidget(1, shell);
    }
    shell_ = shell;
}

// The cases are tested in order: loading, no value, then the full detail. The loading and failure
// groups share one object name, as at most one of them is on the page.
QList<QWidget*> DeskDetailPage::content(const std::optional<EnvelopeDetail>& value,
                                        DeskSource source) {
    const std::optional<DeskUI::Detail>& detail = model_.detail();
    // Tested before the value, so during a reload the loading row replaces the groups even if an
    // older value is still held.
    if (detail && detail->loading) {
        auto* group = new ui::SettingsGroup(deskText("desk_detail_title"),
                                            {deskDotRow(ui::UI::orange, deskText("desk_loading"))});
        group->setObjectName(QStringLiteral("deskDetailStatus"));
        return {group};
    }
    if (!value) {
        // The error may be missing; the failure row then has an empty description.
        const QString error = detail && detail->error ? *detail->error : QString();
        auto* group =
            new ui::SettingsGroup(deskText("desk_detail_title"),
                                  {deskDotRow(ui::UI::red, deskText("desk_load_failed"), error)});
        group->setObjectName(QStringLiteral("deskDetailStatus"));
        return {group};
    }

    QList<QWidget*> out;
    // When it is the user's turn, the site button invites them to sign; otherwise it offers just
    // to open the envelope.
    const bool awaitsMe = value->myStatus == "awaiting_signature";
    auto* site = new DeskSiteButton(source, value->webUrl,
                                    awaitsMe ? "desk_sign_on_site" : "desk_open_on_site", awaitsMe);
    auto* information = new ui::SettingsGroup(deskText("desk_detail_info"), info(*value), site);
    information->setObjectName(QStringLiteral("deskDetailInfo"));
    out << information;

    // Adds a titled box to the result, or nothing when there are no rows, so an envelope without
    // documents shows no empty heading. The boxes appear in the order of the calls below.
    const auto group = [&out](const char* key, const char* name, const QList<QWidget*>& rows) {
        if (rows.isEmpty()) return;
        auto* box = new ui::SettingsGroup(deskText(key), rows);
        box->setObjectName(QString::fromLatin1(name));
        out << box;
    };
    QList<QWidget*> documents;
    for (const EnvelopeDocument& document : value->documents) documents << documentRow(document);
    group("desk_detail_documents", "deskDetailDocuments", documents);
    QList<QWidget*> recipients;
    for (const Recipient& recipient : recipientsInOrder(value->recipients))
        recipients << recipientRow(recipient);
    group("desk_detail_recipients", "deskDetailRecipients", recipients);
    QList<QWidget*> events;
    for (const EnvelopeEvent& event : newestEvents(value->recentEvents)) events << eventRow(event);
    group("desk_detail_history", "deskDetailHistory", events);

    // The package is offered for completed envelopes only; with any other status, or none, the
    // group is absent.
    if (value->status == "completed") {
        DeskUI* model = &model_;
        auto* download =
            new ui::DialogButton(deskText("desk_download_package"),
                                 [model, source, id = value->id, title = value->title] {
                                     // Not tied to this page: the notice is set also when the page
                                     // has gone.
                                     model->downloadPackage(source, id, title);
                                 });
        download->setProminent(true);
        download->setObjectName(QStringLiteral("deskDownload"));
        group("desk_detail_package", "deskDetailPackage",
              {deskDotRow(ui::UI::green, deskText("desk_package_ready"),
                          deskText("desk_package_ready_desc"), download)});
    }
    return out;
}

// The sender and status rows are present in every case, so the information group is never empty;
// the remaining rows appear only when the envelope has the value.
QList<QWidget*> DeskDetailPage::info(const EnvelopeDetail& value) {
    QList<QWidget*> rows;
    QString sender;
    if (value.sender) {
        sender = fromText(value.sender->name);
        // The address follows the name after a separator; a missing or empty address adds neither.
        if (value.sender->email && !value.sender->email->empty())
            sender += deskSeparator() + QString::fromStdString(*value.sender->email);
    }
    rows << infoRow(deskText("desk_detail_sender"), sender);
    rows << infoRow(deskText("desk_detail_status"), deskValueText("desk_status_", value.status));
    if (value.sentAt)
        rows << infoRow(deskText("desk_detail_sent_at"), DeskFormat::dateTime(value.sentAt));
    if (value.dueAt) {
        // Day, month and year without a time of day, unlike the sent and completed rows, which use
        // dateTime().
        rows << infoRow(deskText("desk_detail_due"),
                        DeskFormat::formatted(*value.dueAt, "dd.MM.yyyy"));
    }
    if (value.completedAt) {
        rows << infoRow(deskText("desk_detail_completed_at"),
                        DeskFormat::dateTime(value.completedAt));
    }
    if (value.order && !value.order->empty()) {
        // Only "sequential" is told apart; any other non-empty order reads as parallel.
        rows << infoRow(deskText("desk_detail_order"),
                        deskText(*value.order == "sequential" ? "desk_order_sequential"
                                                              : "desk_order_parallel"));
    }
    // A message of nothing but white space is left out, as it would give a row that looks empty.
    if (value.message && !isBlank(*value.message))
        rows << infoRow(deskText("desk_detail_message"), QString::fromStdString(*value.message));
    return rows;
}

// One line with the pages, when known, the size and a shortened digest, and below it the full
// digest for comparing and copying. A document without a digest gets the first line only.
QWidget* DeskDetailPage::documentRow(const EnvelopeDocument& document) {
    QStringList parts;
    if (document.pages)
        parts << QString::fromStdString(localizedFormat("desk_pages", *document.pages));
    parts << DeskFormat::size(document.size);
    const bool digest = document.sha256 && !document.sha256->empty();
    if (digest) parts << QStringLiteral("SHA-256 ") + DeskFormat::shortDigest(document.sha256);

    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("deskDocumentRow"));
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(new ui::RowContent(new ui::RowIcon("doc.fill"), fromText(document.filename),
                                        joined(parts)));
    if (digest) {
        // If no hex form can be made of the digest, the full line is left with an empty text.
        const std::string hex = PackageExtractor::hex(document.sha256).value_or("");
        auto* full = selectable(QString::fromStdString(DigestRequest::grouped(hex)),
                                {11, QFont::Normal, ui::TextLevel::secondary, true});
        // In a fixed-width font each group of digits takes the same width, which makes a long
        // digest easier to compare by eye.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(11);
        full->setFont(mono);
        full->setObjectName(QStringLiteral("deskDigest"));
        auto* inset = new QHBoxLayout();
        inset->setContentsMargins(48, 0, 16, 12);
        inset->addWidget(full);
        stack->addLayout(inset);
    }
    return row;
}

// The details are joined in a fixed order: status, signing time, reason for declining, delegate,
// invitation, copy role. Each part after the status is added only when its value is there, so a
// signed recipient typically reads as status and time. The dot's colour depends on the status
// alone.
QWidget* DeskDetailPage::recipientRow(const Recipient& recipient) {
    QString title = fromText(recipient.name);
    if (recipient.isMe) title += QStringLiteral(" (") + deskText("desk_you") + QStringLiteral(")");
    QStringList parts;
    parts << deskValueText("desk_recipient_", recipient.status);
    if (recipient.signedAt) parts << DeskFormat::dateTime(recipient.signedAt);
    if (recipient.declinedReason && !recipient.declinedReason->empty())
        parts << QString::fromStdString(*recipient.declinedReason);
    // A delegate without a name still gets its part, with an empty name in the text.
    if (recipient.delegatedTo) {
        parts << QString::fromStdString(
            localizedFormat("desk_delegated_to", recipient.delegatedTo->name.value_or("")));
    }
    // A missing account state or role matches neither literal and adds nothing.
    if (recipient.accountState == "invited") parts << deskText("desk_invited");
    if (recipient.role == "cc") parts << deskText("desk_role_cc");
    return deskDotRow(recipientColor(recipient.status), title, joined(parts));
}

QWidget* DeskDetailPage::eventRow(const EnvelopeEvent& event) {
    QString title = deskValueText("desk_event_", event.type);
    // With a known actor the line reads name, separator, event; without one, or with an empty
    // name, the event text stands alone and no stray separator is left in front.
    if (event.actor && event.actor->name && !event.actor->name->empty())
        title = QString::fromStdString(*event.actor->name) + deskSeparator() + title;
    // The dot is gray for every event: the history doesn't grade them as the recipient rows do.
    return deskDotRow(ui::UI::gray, title, DeskFormat::dateTime(event.at));
}

}  // namespace tavremul
