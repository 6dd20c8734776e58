/*
 * Builds the settings page once as a fixed shell around one vertical layout, then fills and
 * refills that layout with groups. Each refill constructs new controls from the current state of
 * the integrations, so no control is ever updated in place. A flipped switch runs its action and
 * then asks for a refill, as does a choice of appearance; a choice of language instead raises the
 * model's language revision. The refill usually starts inside a callback of a control that it
 * replaces, which is why old widgets are deleted later and not at once.
 */
#include "app/shell/SettingsPage.h"

#include <QBoxLayout>
#include <QKeySequence>
#include <exception>

#include "app/desk/pages/DeskSettingsGroups.h"
#include "app/desktop/DesktopSession.h"
#include "app/desktop/FileManagerAction.h"
#include "app/desktop/FolderWatchApp.h"
#include "app/desktop/Uninstaller.h"
#include "app/model/AppearanceMode.h"
#include "app/model/ErrorText.h"
#include "app/pages/CertificateProviders.h"
#include "app/support/HealthCheckWindow.h"
#include "app/support/HelpPage.h"
#include "app/window/Alert.h"
#include "foundation/Localization.h"
#include "support/CrashReporting.h"
#include "ui/Accessibility.h"
#include "ui/Buttons.h"
#include "ui/Controls.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"

namespace tavremul::app {

namespace {

QString text(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

// `title` is a localization key looked up here, while `detail` is text ready to show, because the
// shortcut row passes a failure reason that has no key.
QWidget* row(ui::Symbol symbol, const char* title, const QString& detail, QWidget* trailing) {
    return new ui::RowContent(new ui::RowIcon(symbol), text(title), detail, trailing);
}

}  // namespace

SettingsPage::SettingsPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("settings"));
    auto* content = new QWidget;
    groups_ = new QVBoxLayout(content);
    groups_->setContentsMargins(0, 0, 0, 0);
    groups_->setSpacing(22);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::PageShell(text("settings_title"), QString(), content, true));
    buildGroups();
}

// Switches and the appearance picker end here. The rebuild runs inside rebuildKeepingFocus because
// the control that had the keyboard focus is itself among those replaced.
void SettingsPage::raiseRevision() {
    ++revision_;
    ui::rebuildKeepingFocus(this, [this] { buildGroups(); });
}

void SettingsPage::buildGroups() {
    // takeAt(0) hands over the first item and moves the rest down, so the loop empties the layout
    // and ends on the null returned when nothing is left.
    while (QLayoutItem* item = groups_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Deletion waits for the event loop, and until then the old group is still a child of
            // the content widget; without hiding it would stay visible along with the new groups.
            old->hide();
            old->deleteLater();
        }
        // The layout item taken out belongs to the caller and is separate from the widget it held,
        // so it can be deleted right away.
        delete item;
    }
    groups_->addWidget(generalGroup());
    groups_->addWidget(new FolderWatchGroup());
    groups_->addWidget(new DeskSettingsGroups(DeskManager::shared(), model_));
    if (QWidget* maintenance = maintenanceGroup()) groups_->addWidget(maintenance);
    groups_->addWidget(
        new ui::SettingsGroup(text("settings_group_certificate"),
                              {ui::clickRow("rosette", text("settings_cert_providers"),
                                            text("settings_cert_providers_desc"),
                                            [] { pages::openCertificateProviders(); })}));
}

// `on` is only the starting position. After a flip the control is replaced by one built from the
// state read again, so an action that fails needs no code to turn its switch back. `name` becomes
// the object name, by which the control can be found in the widget tree.
QWidget* SettingsPage::switchControl(const char* name, bool on, std::function<void(bool)> action) {
    auto* control = new ui::ToggleSwitch(on, [this, action](bool value) {
        try {
            action(value);
        } catch (...) {
            Alert::show(QStringLiteral("Tavremul"),
                        QString::fromStdString(errorText(std::current_exception())));
        }
        // Stands after the catch so that it runs on success and on failure alike. The alert comes
        // first, while the flipped switch is still on the page.
        raiseRevision();
    });
    control->setObjectName(QString::fromLatin1(name));
    return control;
}

QWidget* SettingsPage::generalGroup() {
    QList<QWidget*> rows;
    rows << row("power", "settings_launch_at_login", text("settings_launch_at_login_desc_mac"),
                switchControl("settings-launch-at-login", LoginItem::isEnabled(), [](bool on) {
                    if (on)
                        LoginItem::enable();
                    else
                        LoginItem::disable();
                }));
    rows << row("doc.fill", "settings_shell_menu_mac", text("settings_shell_menu_desc_mac"),
                switchControl("settings-shell-menu", FileManagerAction::isInstalled(), [](bool on) {
                    if (on)
                        FileManagerAction::enable();
                    else
                        FileManagerAction::disable();
                }));

    QStringList appearances;
    // Stays 0 when no mode equals the current one, so the picker then shows the first entry.
    int currentAppearance = 0;
    const auto& modes = AppearanceMode::allCases();
    for (std::size_t i = 0; i < modes.size(); ++i) {
        appearances << modes[i].title();
        if (modes[i] == AppearanceMode::current()) currentAppearance = static_cast<int>(i);
    }
    auto* appearance = new ui::SegmentedPicker(appearances, currentAppearance, [this](int index) {
        // The picker reports a position, which is valid as an index here because the labels were
        // added in the order of allCases(). The mode is selected before the rebuild, which reads
        // the current mode again.
        AppearanceMode::allCases()[static_cast<std::size_t>(index)].select();
        raiseRevision();
    });
    appearance->setObjectName(QStringLiteral("settings-appearance"));
    rows << row("circle.lefthalf.filled", "settings_appearance", text("settings_appearance_desc"),
                appearance);

    // The two languages in their own names, whatever the interface language.
    static const std::array<std::pair<const char*, const char*>, 2> languages = {{
        {"tr", "T\u00fcrk\u00e7e"},
        {"en", "English"},
    }};
    QStringList languageLabels;
    int currentLanguage = 0;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        languageLabels << QString::fromUtf8(languages[i].second);
        // Compares with the resolved language. If neither code matched, index 0 would leave
        // Turkish shown.
        if (AppLanguage::resolved().code == languages[i].first)
            currentLanguage = static_cast<int>(i);
    }
    // The table of languages is static, so this callback can use it without a capture long after
    // generalGroup() has returned. Index 1, for example, stores "en".
    auto* language = new ui::SegmentedPicker(languageLabels, currentLanguage, [this](int index) {
        // Every view builds itself again in the new language; a language that could not be
        // stored raises nothing, and the picker shows the stored one at the next build.
        if (AppLanguage::set(languages[static_cast<std::size_t>(index)].first))
            model_.raiseLanguageRevision();
    });
    language->setObjectName(QStringLiteral("settings-language"));
    rows << row("globe", "settings_language", text("settings_language_desc"), language);

    // Where the session cannot have the key at all, the switch stays off and says why.
    const std::optional<std::string> hotKeyUnavailable = GlobalHotKey::unavailableReason();
    // The shortcut counts as on only when it is switched on and the session can have it.
    // GlobalHotKey::set reports a failure as a returned text, not as an exception, so the action
    // shows the alert itself; switchControl still rebuilds the page afterwards.
    QWidget* hotKey = switchControl(
        "settings-global-shortcut", GlobalHotKey::isOn() && !hotKeyUnavailable, [](bool on) {
            if (auto failure = GlobalHotKey::set(on))
                Alert::show(text("settings_global_shortcut"), QString::fromStdString(*failure));
        });
    hotKey->setEnabled(!hotKeyUnavailable);
    rows << row("keyboard", "settings_global_shortcut",
                QString::fromStdString(hotKeyUnavailable
                                           ? *hotKeyUnavailable
                                           : localizedFormat("settings_global_shortcut_desc",
                                                             GlobalHotKey::combinationText())),
                hotKey);

    // The section is set before the page changes, so that it is already in place when the help
    // page is shown.
    auto* shortcuts = ui::clickRow("keyboard", text("shortcuts_section"),
                                   text("settings_shortcuts_list_desc"), [this] {
                                       HelpPage::openingSection() = HelpPage::Section::shortcuts;
                                       model_.setPage(Page::help);
                                   });
    shortcuts->setObjectName(QStringLiteral("settings-shortcuts"));
    rows << shortcuts;
    return new ui::SettingsGroup(text("settings_group_general"), rows);
}

QWidget* SettingsPage::maintenanceGroup() {
    QList<QWidget*> rows;
    auto* health = ui::clickRow("heart.fill", text("settings_health_check"),
                                text("settings_health_check_desc"), [] { openHealthCheck(); });
    health->setObjectName(QStringLiteral("settings-health-check"));
    rows << health;
    rows << row("checkmark.shield.fill", "settings_crash_reports",
                text("settings_crash_reports_desc"),
                switchControl("settings-crash-reports", CrashReporting::isOn(),
                              [](bool on) { CrashReporting::setOn(on); }));
    // The button itself removes nothing: it opens a dialog whose view receives the function that
    // closes it. No rebuild follows, since no state shown on this page has changed by then.
    auto* uninstall = new ui::DialogButton(text("settings_uninstall_button"), [] {
        ui::ModalDialog::show(text("uninstall_title"), 420,
                              [](ui::ModalDialog::CloseFunction close) {
                                  return new UninstallConfirmView(std::move(close));
                              });
    });
    uninstall->setObjectName(QStringLiteral("settings-uninstall"));
    rows << row("power", "settings_uninstall", text("settings_uninstall_desc"), uninstall);
    if (rows.isEmpty()) return nullptr;
    return new ui::SettingsGroup(text("settings_group_maintenance"), rows);
}

}  // namespace tavremul::app
