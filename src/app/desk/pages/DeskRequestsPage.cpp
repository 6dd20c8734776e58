/*
 * Builds a fixed frame once (notice area, search row, container for the groups) and refills only
 * the notice and the groups on each change. User actions go to the list model, whose changed
 * signal leads back to updatePicker and rebuild; a hub revision first asks the model to load what
 * is lacking and then rebuilds. Rebuild makes one group per linked source, and rows picks a status
 * line or envelope rows for it from the model's list state. Widgets being replaced are hidden and
 * deleted later, since a signal from one of them may still be running.
 */
#include "app/desk/pages/DeskRequestsPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskRows.h"
#include "foundation/Localization.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

namespace tavremul {

namespace {

constexpr int searchWidth = 260;

// Hides and later deletes every widget of `layout`: the change being redrawn may come from a
// click on one of them.
void clear(QLayout* layout) {
    // Taking an item out empties the layout at once, so count() is right straight away, although
    // the widgets live on until the event loop deletes them. Deleting the item does not delete its
    // widget.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// The clamp works in 128 bits before the cast, so 2^63 becomes the largest 64-bit value instead of
// turning negative.
std::int64_t saturated(__int128 value) {
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp<__int128>(value, low, high));
}

}  // namespace

// The picker's index is used directly as an index here, so this order must match the label keys in
// updatePicker.
const std::vector<QString>& DeskRequestsPage::roles() {
    static const std::vector<QString> values = {QStringLiteral("all"), QStringLiteral("sent"),
                                                QStringLiteral("signed")};
    return values;
}

// With page 2, page size 25, 25 items and a total of 60, first is 26 and last is 50, so next is
// on. Page 3 with 10 items gives 51 to 60, and next is off.
DeskRequestsPage::PagerRange DeskRequestsPage::pagerRange(const EnvelopePage& result,
                                                          std::int64_t requested) {
    // Wide arithmetic: a server's page and page size may be anything.
    const __int128 first = (static_cast<__int128>(result.page) - 1) * result.pageSize + 1;
    const __int128 last = first + static_cast<__int128>(result.items.size()) - 1;
    PagerRange range;
    range.first = saturated(first);
    range.last = saturated(std::min<__int128>(last, result.total));
    range.total = result.total;
    // Taken from the requested page, not the one in `result`: during a page turn the old rows are
    // still shown while the request has already moved on.
    range.previous = requested >= 2;
    // Compares the unsaturated value, before `last` is limited to the total.
    range.next = last < result.total;
    return range;
}

DeskRequestsPage::DeskRequestsPage(app::Page page, DeskManager* hub, DeskUI* model, QWidget* parent)
    : QWidget(parent),
      page_(page == app::Page::deskCompleted ? app::Page::deskCompleted : app::Page::deskSent),
      completed_(page == app::Page::deskCompleted),
      hub_(hub ? *hub : DeskManager::shared()),
      model_(model ? *model : DeskUI::shared()) {
    // The order below matters: updatePicker needs the search row, and rebuild needs the column and
    // the groups container, so both run only after these exist.
    auto* content = new QWidget();
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(16);

    // Has to stay the first item of the column, because rebuild finds it by index 0.
    auto* notice = new QWidget();
    notice->setObjectName(QStringLiteral("deskNoticeArea"));
    auto* noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    column_->addWidget(notice);

    // The field is filled with the stored search each time the page is shown; what is typed
    // reaches the list model only with Return.
    search_ = new QLineEdit(completed_ ? model_.searchCompleted() : model_.searchSent());
    search_->setObjectName(QStringLiteral("deskSearch"));
    search_->setFixedWidth(searchWidth);
    search_->setPlaceholderText(deskText("desk_search_hint"));
    search_->setAccessibleName(deskText("desk_search_hint"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::returnPressed, this,
            [this] { model_.search(page_, search_->text()); });
    searchRow_ = new QHBoxLayout();
    searchRow_->setSpacing(8);
    searchRow_->addWidget(search_, 0, Qt::AlignVCenter);
    searchRow_->addStretch();
    column_->addLayout(searchRow_);
    updatePicker();

    dynamic_ = new QWidget();
    dynamic_->setObjectName(QStringLiteral("deskGroups"));
    auto* groups = new QVBoxLayout(dynamic_);
    groups->setContentsMargins(0, 0, 0, 0);
    groups->setSpacing(16);
    column_->addWidget(dynamic_);
    column_->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::PageShell(
        deskText(completed_ ? "desk_completed_title" : "desk_sent_title"),
        deskText(completed_ ? "desk_completed_desc" : "desk_sent_desc"), content, true));

    connect(&model_, &DeskUI::changed, this, [this] {
        updatePicker();
        rebuild();
    });
    // A source linked while the page is shown gets its list.
    connect(&hub_, &DeskManager::revisionChanged, this, [this] {
        model_.ensureLoaded(page_);
        rebuild();
    });
    // Comes after the connections, so a change the model reports while it starts loading is not
    // missed. The rebuild that follows fills the page even when nothing had to be loaded.
    model_.ensureLoaded(page_);
    rebuild();
}

// Brings the role picker in line with the model's role, making a new one only when the selected
// segment differs. The sent page has no picker.
void DeskRequestsPage::updatePicker() {
    if (!completed_) return;
    const auto& values = roles();
    const auto found = std::find(values.begin(), values.end(), model_.completedRole());
    // A stored role that is not in the list selects the first segment, "all".
    const int current = found == values.end() ? 0 : static_cast<int>(found - values.begin());
    if (picker_ && picker_->current() == current) return;

    QStringList labels;
    for (const char* key : {"desk_role_all", "desk_role_sent", "desk_role_signed"})
        labels << deskText(key);
    auto* picker = new ui::SegmentedPicker(labels, current, [this](int index) {
        // Only the completed page's lists are read again.
        model_.setCompletedRole(roles()[static_cast<std::size_t>(index)]);
        model_.reset(app::Page::deskCompleted);
    });
    picker->setObjectName(QStringLiteral("deskRolePicker"));
    if (picker_) {
        // The old picker may be delivering the click that changed the role.
        searchRow_->replaceWidget(picker_, picker);
        picker_->hide();
        picker_->deleteLater();
    } else {
        // Index 1 lies between the search field at 0 and the stretch, which keeps both controls at
        // the left.
        searchRow_->insertWidget(1, picker, 0, Qt::AlignVCenter);
    }
    picker_ = picker;
}

// Needs no knowledge of what changed: both areas are emptied and filled from the current state.
// The search field is not touched, so text typed but not yet submitted survives a redraw.
void DeskRequestsPage::rebuild() {
    QLayout* notice = column_->itemAt(0)->widget()->layout();
    clear(notice);
    if (completed_ && model_.notice()) {
        auto* strip = new DeskStrip(ui::UI::green, *model_.notice());
        strip->setObjectName(QStringLiteral("deskNotice"));
        notice->addWidget(strip);
    }
    // A hidden widget takes no part in the layout, so an empty notice area leaves no 16-point gap
    // above the search row.
    notice->parentWidget()->setVisible(notice->count() > 0);

    QLayout* groups = dynamic_->layout();
    clear(groups);
    for (DeskSource source : hub_.linkedSources()) {
        const auto config = hub_.configs().find(source);
        // A source without configuration or web root yields no address, and its site button is
        // then disabled.
        const std::optional<std::string> webRoot =
            config == hub_.configs().end() ? std::nullopt : config->second.webRoot;
        auto* group =
            new ui::SettingsGroup(deskSiteText(source).toUpper(), rows(source),
                                  new DeskSiteButton(source, webRoot, "desk_open_on_site", false));
        group->setObjectName(QStringLiteral("deskRequestsGroup"));
        groups->addWidget(group);
    }
}

// Checks the states in a fixed order: nothing read yet, failure, empty, then envelopes. The first
// three each return a single line, so a group is never without content.
QList<QWidget*> DeskRequestsPage::rows(DeskSource source) {
    const DeskUI::ListKey key{page_, source};
    const auto found = model_.lists().find(key);
    const DeskUI::ListState* state = found == model_.lists().end() ? nullptr : &found->second;
    // A page turn keeps the rows of the previous page until the next one arrives.
    if (!state || (state->loading && !state->result))
        return {deskDotRow(ui::UI::orange, deskText("desk_loading"))};
    // Tested before the result, so a failure replaces rows that an earlier read may have left.
    if (state->error) return {deskDotRow(ui::UI::red, deskText("desk_load_failed"), *state->error)};
    if (!state->result || state->result->items.empty()) {
        return {deskDotRow(ui::UI::gray,
                           deskText(completed_ ? "desk_completed_empty" : "desk_sent_empty"))};
    }
    QList<QWidget*> out;
    for (const EnvelopeSummary& envelope : state->result->items)
        out << (completed_ ? completedRow(source, envelope) : sentRow(source, envelope));
    // Only a total above the page size brings a pager: 25 envelopes at 25 per page show none, 26
    // do.
    if (state->result->pageSize < state->result->total)
        out << pager(key, *state->result, state->page);
    return out;
}

QWidget* DeskRequestsPage::sentRow(DeskSource source, const EnvelopeSummary& envelope) {
    const QString title = QString::fromStdString(envelope.title.value_or(""));
    // Red is the fallback for every status other than the two tested below.
    ui::DynamicColor color = ui::UI::red;
    if (envelope.status == "in_progress") color = ui::UI::orange;
    if (envelope.status == "completed") color = ui::UI::green;
    const QString detail = deskValueText("desk_status_", envelope.status) + deskSeparator() +
                           DeskFormat::envelopeLine(envelope);
    DeskUI* model = &model_;
    // The handler holds the model and its own copy of the id, not a reference to the envelope, as
    // the model may replace its list before the click.
    return new DeskEnvelopeRow(
        deskDotRow(color, title, detail), title,
        [model, source, id = envelope.id] { model->openDetail(source, id); });
}

QWidget* DeskRequestsPage::completedRow(DeskSource source, const EnvelopeSummary& envelope) {
    const QString title = QString::fromStdString(envelope.title.value_or(""));
    QString detail;
    // An envelope without a completion date simply starts with the summary line, with no leading
    // separator.
    if (envelope.completedAt) {
        detail = QString::fromStdString(localizedFormat(
                     "desk_completed_at",
                     DeskFormat::formatted(*envelope.completedAt, "dd.MM.yyyy").toStdString())) +
                 deskSeparator();
    }
    detail += DeskFormat::envelopeLine(envelope);
    DeskUI* model = &model_;
    auto* download =
        new ui::DialogButton(deskText("desk_download_package"),
                             [model, source, id = envelope.id, title = envelope.title] {
                                 model->downloadPackage(source, id, title);
                             });
    download->setObjectName(QStringLiteral("deskDownload"));
    return new DeskEnvelopeRow(
        deskDotRow(ui::UI::green, title, detail, download), title,
        [model, source, id = envelope.id] { model->openDetail(source, id); });
}

// The range comes from the result on screen, while `requested` only decides whether turning back
// is possible.
QWidget* DeskRequestsPage::pager(const DeskUI::ListKey& key, const EnvelopePage& result,
                                 std::int64_t requested) {
    const PagerRange range = pagerRange(result, requested);
    const QString title = QString::fromStdString(
        localizedFormat("desk_page_range", std::to_string(range.first), std::to_string(range.last),
                        std::to_string(range.total)));
    DeskUI* model = &model_;
    // Makes one arrow button; `step` is -1 for back and 1 for forward. The key is copied into the
    // click handler, so the button turns the list of its own page and source.
    auto turn = [model, key](const QString& label, const char* name, const char* a11y,
                             std::int64_t step, bool enabled) {
        auto* button = new QPushButton(label);
        button->setObjectName(QString::fromLatin1(name));
        button->setAccessibleName(deskText(a11y));
        button->setEnabled(enabled);
        // The button is also the connection's context, so the handler goes away together with it
        // when the rows are rebuilt.
        QObject::connect(button, &QPushButton::clicked, button,
                         [model, key, step] { model->turnPage(key, step); });
        return button;
    };
    auto* buttons = new QWidget();
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(turn(QStringLiteral("\u2039"), "deskPagerPrevious", "a11y_previous_page", -1,
                        range.previous));
    row->addWidget(
        turn(QStringLiteral("\u203A"), "deskPagerNext", "a11y_next_page", 1, range.next));
    auto* space = new QWidget();
    space->setFixedSize(18, 1);
    auto* pager = new ui::RowContent(space, title, {}, buttons);
    pager->setObjectName(QStringLiteral("deskPager"));
    return pager;
}

}  // namespace tavremul
