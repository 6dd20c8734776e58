/*
 * Draws the desk part of the settings page from the hub's current state, and discards and redraws
 * it on each revisionChanged. What appears depends on that state: nothing without clients, the
 * accounts row alone while no source is connected, and the notification switches below it once one
 * is. Input flows the other way, with a switch writing to the hub and the accounts row changing
 * the model's page.
 */
#include "app/desk/pages/DeskSettingsGroups.h"

#include <QBoxLayout>
#include <QLocale>
#include <QStringList>

#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskRows.h"
#include "foundation/Localization.h"
#include "ui/Controls.h"
#include "ui/PageBlocks.h"

namespace tavremul {

DeskSettingsGroups::DeskSettingsGroups(DeskManager& hub, app::AppModel& model, QWidget* parent)
    : QWidget(parent), hub_(hub), model_(model) {
    setObjectName(QStringLiteral("desk-settings"));
    groups_ = new QVBoxLayout(this);
    groups_->setContentsMargins(0, 0, 0, 0);
    groups_->setSpacing(22);
    connect(&hub_, &DeskManager::revisionChanged, this, &DeskSettingsGroups::rebuild);
    // Draws the first state; the signal only reports later changes.
    rebuild();
}

QString DeskSettingsGroups::accountsSummary(const DeskManager& hub) {
    // The texts are lower-cased as the interface language writes them (Turkish "I" is "ı").
    const QLocale language(QString::fromStdString(AppLanguage::resolved().code));
    QStringList entries;
    for (const auto& [source, client] : hub.clients()) {
        // A source with no client is left out of the summary.
        if (!client) continue;
        const QString state =
            deskText(hub.isConnected(source) ? "desk_connected" : "desk_not_connected_short");
        entries << QString::fromStdString(deskSiteLabel(source)) + QStringLiteral(": ") +
                       language.toLower(state);
    }
    return entries.join(deskSeparator());
}

void DeskSettingsGroups::rebuild() {
    // The old groups go later: this may run from inside one of their own switches.
    while (QLayoutItem* item = groups_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Until its deferred deletion the old group is still a child of this widget and would
            // show among the new ones.
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // Hiding the whole widget, not just leaving it empty, lets a surrounding layout close the gap.
    setVisible(!hub_.clients().empty());
    if (hub_.clients().empty()) return;

    // Formed once, so the visible line and the accessible description agree.
    const QString summary = accountsSummary(hub_);
    QWidget* accounts = ui::clickRow("link", deskText("desk_nav_accounts"), summary,
                                     [this] { model_.setPage(app::Page::connectedAccounts); });
    accounts->setObjectName(QStringLiteral("desk-settings-accounts"));
    accounts->setAccessibleName(deskText("desk_nav_accounts"));
    accounts->setAccessibleDescription(summary);
    groups_->addWidget(new ui::SettingsGroup(deskText("desk_settings_accounts"), {accounts}));

    if (!hub_.anyConnected()) return;
    groups_->addWidget(new ui::SettingsGroup(
        deskText("desk_settings_notifications"),
        {toggle("desk-pref-new", "desk_pref_new", "desk_pref_new_desc",
                &NotificationPreferences::newRequest),
         toggle("desk-pref-completed", "desk_pref_completed", nullptr,
                &NotificationPreferences::completed),
         toggle("desk-pref-declined", "desk_pref_declined", nullptr,
                &NotificationPreferences::declined),
         toggle("desk-pref-due", "desk_pref_due", nullptr, &NotificationPreferences::dueSoon),
         toggle("desk-pref-menu-count", "desk_pref_menu_count", "desk_pref_menu_count_desc",
                &NotificationPreferences::menuCount)}));
}

// `flag` is a pointer to member, which lets one function serve all five switches: it selects the
// field to read for the initial position and the field to write on a change.
QWidget* DeskSettingsGroups::toggle(const char* name, const char* titleKey, const char* detailKey,
                                    bool NotificationPreferences::*flag) {
    // A change saves the hub's current preferences with this one flag changed, so a switch can
    // never write back a stale copy of the other four.
    auto* control = new ui::ToggleSwitch(hub_.preferences().*flag, [this, flag](bool on) {
        NotificationPreferences changed = hub_.preferences();
        changed.*flag = on;
        hub_.savePreferences(changed);
    });
    control->setObjectName(QString::fromLatin1(name));
    // A null detailKey means no second line. It is tested first because deskText takes a
    // string_view, which must not be built from a null pointer.
    return new ui::RowContent(new ui::RowIcon("bell.fill"), deskText(titleKey),
                              detailKey ? deskText(detailKey) : QString(), control);
}

}  // namespace tavremul
