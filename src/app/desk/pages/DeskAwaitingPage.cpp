/*
 * Draws the page in one direction: the hub's state goes through the static awaitingGroups() and
 * subtitle(), which make no widgets, into rebuild(), which turns the result into rows and boxes.
 * The constructor, the hub's revisionChanged signal and refresh() all end in rebuild(), so there
 * is one drawing path and no widget is updated in place. Between two rebuilds the page itself
 * keeps just the shell on display and refreshing_, which decides whether the refresh button is
 * enabled. Clicks on rows go to the DeskUI model and leave the page's own state alone.
 */
#include "app/desk/pages/DeskAwaitingPage.h"

#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskRows.h"
#include "app/desk/pages/DeskUI.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

namespace tavremul {

namespace {

const QString separator = deskSeparator();

}  // namespace

// The hub and the model are kept as references, so both must outlive the page. The closing
// rebuild() fills the page at once, as the signal reports later changes only.
DeskAwaitingPage::DeskAwaitingPage(DeskManager* hub, DeskUI* model, WallClock now, QWidget* parent)
    : QWidget(parent),
      hub_(hub ? *hub : DeskManager::shared()),
      model_(model ? *model : DeskUI::shared()),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    connect(&hub_, &DeskManager::revisionChanged, this, &DeskAwaitingPage::rebuild);
    rebuild();
}

// Reads the hub and changes nothing. A source without a state is skipped, and one whose awaiting
// list is empty gives no group, so an empty result means that nothing awaits the user in any known
// state.
std::vector<DeskAwaitingPage::Group> DeskAwaitingPage::awaitingGroups(const DeskManager& hub) {
    std::vector<Group> groups;
    for (DeskSource source : hub.linkedSources()) {
        const auto state = hub.state(source);
        if (!state) continue;
        // The map iterates by name, so this list keeps the order of first appearance: envelopes of
        // B, A, B give the groups B (two rows) and A (one row).
        std::vector<std::string> organisations;
        std::map<std::string, std::vector<EnvelopeSummary>> byOrganisation;
        for (const EnvelopeSummary& envelope : state->awaiting) {
            // Envelopes without a tenant or a tenant name share the empty name; their group's
            // title is then the site text alone.
            const std::string name =
                envelope.tenant && envelope.tenant->name ? *envelope.tenant->name : std::string();
            if (!byOrganisation.contains(name)) organisations.push_back(name);
            byOrganisation[name].push_back(envelope);
        }
        for (const std::string& name : organisations) {
            std::vector<EnvelopeSummary> rows = byOrganisation[name];
            // A missing due date counts as the latest possible time and so sorts last. Equal dates
            // keep the hub's order, so rows don't swap places from one rebuild to the next.
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                return a.dueAt.value_or(TimePoint::max()) < b.dueAt.value_or(TimePoint::max());
            });
            QString title = deskSiteText(source).toUpper();
            if (!name.empty()) title += separator + QString::fromStdString(name);
            groups.push_back({source, title, std::move(rows)});
        }
    }
    return groups;
}

QString DeskAwaitingPage::subtitle(const DeskManager& hub) {
    // The newest update over the linked sources: 09:10 and 09:25 give 09:25. While no source has
    // been updated it stays empty, and the time and its separator are left out.
    std::optional<TimePoint> latest;
    for (DeskSource source : hub.linkedSources()) {
        if (const auto state = hub.state(source); state && state->lastUpdate) {
            latest = latest ? std::max(*latest, *state->lastUpdate) : *state->lastUpdate;
        }
    }
    QString out;
    if (latest) {
        out = QString::fromStdString(localizedFormat(
                  "desk_last_update", DeskFormat::formatted(*latest, "HH:mm").toStdString())) +
              separator;
    }
    // The hub's own total, not a count of the rows built here. One and zero have texts of their
    // own; other totals are put into the "many" text.
    const std::int64_t total = hub.awaitingTotal();
    if (total == 1) {
        out += deskText("desk_awaiting_one");
    } else if (total == 0) {
        out += deskText("desk_awaiting_none_short");
    } else {
        out += QString::fromStdString(localizedFormat("desk_awaiting_many", std::to_string(total)));
    }
    return out;
}

// An envelope past its due date gives a negative difference and counts as due soon; one without a
// due date never does. With the window of 172800 seconds, due in 47 hours is true, in exactly 48
// still true, in 49 false.
bool DeskAwaitingPage::isDueSoon(const EnvelopeSummary& envelope, TimePoint now) {
    return envelope.dueAt && *envelope.dueAt - now <= dueSoonWindow;
}

QWidget* DeskAwaitingPage::awaitingRow(DeskSource source, const EnvelopeSummary& envelope) {
    const QString title = QString::fromStdString(envelope.title.value_or(""));
    auto* dot = new ui::StatusDot(isDueSoon(envelope, now_()) ? ui::UI::orange : ui::UI::green, 10);
    auto* sign = new DeskSiteButton(source, envelope.webUrl, "desk_sign_on_site", true);
    auto* content = new ui::RowContent(dot, title, DeskFormat::envelopeLine(envelope), sign);
    DeskUI* model = &model_;
    // The click captures the model and a copy of the id, not the envelope: the reference points
    // into rebuild()'s local groups, which are gone by the time of a click.
    return new DeskEnvelopeRow(
        content, title, [model, source, id = envelope.id] { model->openDetail(source, id); });
}

QWidget* DeskAwaitingPage::turnRow(DeskSource source, const EnvelopeSummary& envelope) {
    const QString title = QString::fromStdString(envelope.title.value_or(""));
    QString detail = deskSiteText(source) + separator;
    // Names whom the user signs after when that is known, otherwise falls back to the usual
    // envelope line. The site stands in front because these rows share one box across sources.
    if (envelope.myTurnAfter && !envelope.myTurnAfter->empty()) {
        detail += QString::fromStdString(localizedFormat("desk_turn_after", *envelope.myTurnAfter));
    } else {
        detail += DeskFormat::envelopeLine(envelope);
    }
    auto* content = new ui::RowContent(new ui::StatusDot(ui::UI::gray, 10), title, detail);
    DeskUI* model = &model_;
    return new DeskEnvelopeRow(
        content, title, [model, source, id = envelope.id] { model->openDetail(source, id); });
}

void DeskAwaitingPage::refresh() {
    // Set before the rebuild, so that the button is drawn disabled while the hub works and a
    // second click can't start another refresh.
    refreshing_ = true;
    rebuild();
    // The page may be destroyed before the hub reports back; the guarded pointer is then null and
    // the callback does nothing.
    QPointer<DeskAwaitingPage> self(this);
    hub_.refreshAll([self] {
        if (!self) return;
        self->refreshing_ = false;
        self->rebuild();
    });
}

void DeskAwaitingPage::rebuild() {
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* refreshButton = new ui::DialogButton(deskText("main_refresh"), [this] { refresh(); });
    refreshButton->setObjectName(QStringLiteral("deskRefresh"));
    refreshButton->setEnabled(!refreshing_);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(refreshButton);
    buttonRow->addStretch();
    column->addLayout(buttonRow);

    const std::vector<DeskSource> sources = hub_.linkedSources();
    const std::vector<Group> groups = awaitingGroups(hub_);
    for (DeskSource source : sources) {
        // The strip stands above the source's groups and doesn't replace them: what the hub still
        // holds for an unreachable source stays on display.
        if (hub_.unreachable().contains(source)) {
            auto* strip = new DeskStrip(ui::UI::orange, deskUnreachableText(hub_, source));
            strip->setObjectName(QStringLiteral("deskUnreachable"));
            column->addWidget(strip);
        }
        const auto config = hub_.configs().find(source);
        // A source without a configuration entry passes no web root to its button.
        const std::optional<std::string> webRoot =
            config == hub_.configs().end() ? std::nullopt : config->second.webRoot;
        for (const Group& group : groups) {
            // The groups of all sources are in one flat list; picking them per source keeps each
            // strip directly above its own groups.
            if (group.source != source) continue;
            QList<QWidget*> rows;
            for (const EnvelopeSummary& envelope : group.rows) {
                rows << awaitingRow(source, envelope);
            }
            auto* box = new ui::SettingsGroup(
                group.title, rows, new DeskSiteButton(source, webRoot, "desk_open_on_site", false));
            box->setObjectName(QStringLiteral("deskAwaitingGroup"));
            column->addWidget(box);
        }
    }
    // Only awaiting envelopes count here, so this box can appear together with the list of later
    // turns below.
    if (groups.empty()) {
        auto* none =
            new ui::SettingsGroup(deskText("desk_awaiting_title"),
                                  {new ui::RowContent(new ui::StatusDot(ui::UI::green, 10),
                                                      deskText("desk_awaiting_none"),
                                                      deskText("desk_awaiting_none_desc"))});
        none->setObjectName(QStringLiteral("deskAwaitingNone"));
        column->addWidget(none);
    }
    // Collected over all sources into a single box, which is left out when there are no such
    // envelopes.
    QList<QWidget*> later;
    for (DeskSource source : sources) {
        if (const auto state = hub_.state(source)) {
            for (const EnvelopeSummary& envelope : state->notMyTurnYet) {
                later << turnRow(source, envelope);
            }
        }
    }
    if (!later.isEmpty()) {
        auto* box = new ui::SettingsGroup(deskText("desk_not_my_turn_group"), later);
        box->setObjectName(QStringLiteral("deskNotMyTurn"));
        column->addWidget(box);
    }
    column->addStretch();

    // Every poll rebuilds the page: the reader keeps their place in the list.
    deskReplaceShell(
        layout_, shell_,
        new ui::PageShell(deskText("desk_awaiting_title"), subtitle(hub_), content, true));
}

}  // namespace tavremul
