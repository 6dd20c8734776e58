/*
 * Builds the whole page from the hub and the application model, and throws the old widgets away
 * for new ones on every signal from either. The buttons lead to methods that first note the
 * running work in the page's own two fields, rebuild so that the buttons show it, and then hand
 * the work to the hub or a dialog. The answer comes back through a callback that clears the note
 * and rebuilds again. Since an answer may come after the page is gone, callbacks hold guarded
 * pointers and check them before touching the page.
 */
#include "app/desk/pages/ConnectedAccountsPage.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/desk/pages/DeskConnect.h"
#include "app/desk/pages/DeskFormat.h"
#include "app/desk/pages/DeskRows.h"
#include "app/desk/pages/DeskUI.h"
#include "app/model/AppModel.h"
#include "app/pages/PinEntryView.h"
#include "app/window/Alert.h"
#include "app/window/SiteLinks.h"
#include "desk/client/DeskError.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"
#include "ui/UI.h"

namespace tavremul {

namespace {

QString sourceDescription(DeskSource source) {
    return deskText(source == DeskSource::marovelt ? "desk_source_desc_marovelt"
                                                   : "desk_source_desc_tavremul");
}

// A button of a row: smaller than the text around it, as the row's trailing control.
ui::DialogButton* rowButton(const QString& title, std::function<void()> action, const char* name) {
    auto* button = new ui::DialogButton(title, std::move(action));
    button->setObjectName(QString::fromLatin1(name));
    deskSmallControl(button);
    return button;
}

// A clickable row: one plain button named after its title, its detail as the hint.
QWidget* actionRow(ui::Symbol symbol, const QString& title, const QString& detail,
                   std::function<void()> action, const char* name) {
    ui::ClickRow* row = ui::clickRow(symbol, title, detail, std::move(action));
    row->setObjectName(QString::fromLatin1(name));
    row->setAccessibleName(title);
    row->setAccessibleDescription(detail);
    return row;
}

// Fills only the members left empty, so a page given its own hub or model does not reach for the
// shared one. The hub has to be settled first, because the default functions below capture it.
ConnectedAccountsPage::Environment completed(ConnectedAccountsPage::Environment environment) {
    if (!environment.hub) environment.hub = &DeskManager::shared();
    if (!environment.model) environment.model = &app::AppModel::shared();
    if (!environment.lists) environment.lists = &DeskUI::shared();
    if (!environment.alert) {
        environment.alert = [](const QString& message, const QString& informative) {
            app::Alert::show(message, informative);
        };
    }
    if (!environment.askForPin) environment.askForPin = [] { pages::askForPIN(); };
    if (!environment.linkDialog) {
        QPointer<DeskManager> hub = environment.hub;
        environment.linkDialog = [hub](DeskSource source, std::function<void()> closed) {
            // Even without a hub the dialog must report itself closed; otherwise the page would
            // count the source as connecting for good and keep its button disabled.
            if (!hub) return closed();
            DeskConnectRun::Environment link = DeskConnectRun::productEnvironment();
            // The rest of the link's environment is the product's, but the account must be linked
            // in the hub this page shows.
            link.hub = hub;
            DeskConnectWindow::show(source, std::move(closed), std::move(link));
        };
    }
    if (!environment.openAddress) {
        environment.openAddress = [](const std::string& address) {
            ui::openAddress(QString::fromStdString(address));
        };
    }
    if (!environment.openDeskSite) {
        QPointer<DeskManager> hub = environment.hub;
        environment.openDeskSite = [hub](DeskSource source,
                                         const std::optional<std::string>& address) {
            // The configurations are read at the click, not when the page is made, so a later
            // change of them is taken into account.
            if (hub) openDeskSite(source, address, hub->configs(), DeskSiteActions::product());
        };
    }
    return environment;
}

}  // namespace

ConnectedAccountsPage::ConnectedAccountsPage() : ConnectedAccountsPage(Environment{}) {}

// The environment is completed before the three references bind to what it points at. This relies
// on environment_ being declared ahead of them in the class, since members are initialised in
// declaration order.
ConnectedAccountsPage::ConnectedAccountsPage(Environment environment, QWidget* parent)
    : QWidget(parent),
      environment_(completed(std::move(environment))),
      hub_(*environment_.hub),
      model_(*environment_.model),
      lists_(*environment_.lists) {
    setObjectName(QStringLiteral("connectedAccounts"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // All three signals need a full rebuild: the rows show the hub's state, the card lookup text
    // depends on the current certificate, and texts are fetched in the interface language only
    // while building.
    connect(&hub_, &DeskManager::revisionChanged, this, &ConnectedAccountsPage::rebuild);
    connect(&model_, &app::AppModel::x509Changed, this, &ConnectedAccountsPage::rebuild);
    connect(&model_, &app::AppModel::languageRevisionChanged, this,
            &ConnectedAccountsPage::rebuild);
    rebuild();
}

QString ConnectedAccountsPage::connectedTitle(const std::optional<AccountInfo>& account) {
    QString title = deskText("desk_connected");
    if (!account) return title;
    // An empty address counts as none, so the display name gets its turn and no separator is left
    // dangling at the end.
    if (account->email && !account->email->empty()) {
        title += deskSeparator() + QString::fromStdString(*account->email);
    } else if (account->displayName && !account->displayName->empty()) {
        title += deskSeparator() + QString::fromStdString(*account->displayName);
    }
    return title;
}

// Tenants without a name are passed over, so an account with only such tenants gives an empty
// text, and rows then leaves the line out.
QString ConnectedAccountsPage::tenantNames(const std::optional<AccountInfo>& account) {
    QStringList names;
    if (account && account->tenants) {
        for (const Tenant& tenant : *account->tenants) {
            if (tenant.name && !tenant.name->empty()) names << QString::fromStdString(*tenant.name);
        }
    }
    return names.join(deskSeparator());
}

// The cases go from the most to the least current: a login waiting to be confirmed wins over any
// record, and the record of the last lookup over the general hint. Only a recorded miss shows a
// date.
QString ConnectedAccountsPage::cardLookupText(const DeskManager& hub, const app::AppModel& model) {
    if (hub.pendingMaroveltSession()) return deskText("desk_marovelt_found_desc");
    std::optional<std::string> serial;
    // The record is asked for by the serial number of the certificate in use, so changing the card
    // can change the text. With no certificate the serial stays absent.
    if (model.x509()) serial = MaroveltCard::cardKey(model.x509()->serialMagnitude);
    const std::optional<MaroveltCard::Record> record = hub.maroveltCard().last(serial);
    if (!record) return deskText("desk_marovelt_card_hint");
    if (record->found) return deskText("desk_marovelt_found_desc");
    return QString::fromStdString(
        localizedFormat("desk_marovelt_not_found",
                        DeskFormat::formatted(record->time, "dd.MM.yyyy").toStdString()));
}

std::string ConnectedAccountsPage::productSiteAddress() {
    return app::SiteLinks::url(app::SiteLinks::Page::index, AppLanguage::resolved().code)
        .toStdString();
}

QWidget* ConnectedAccountsPage::productSiteRow() {
    // The function is copied into the row's action, which therefore does not need the page. The
    // address is worked out at the click, in the language of that moment.
    auto open = environment_.openAddress;
    return actionRow(
        "globe", deskText("site_accounts_title"), deskText("site_accounts_desc"),
        [open] { open(productSiteAddress()); }, "productSite");
}

QWidget* ConnectedAccountsPage::connectButton(DeskSource source) {
    auto* button = rowButton(
        deskText("desk_connect"), [this, source] { connectSource(source); }, "connect");
    button->setProminent(true);
    // Enabled or not is decided only here, while building, so every change to connecting_ must be
    // followed by a rebuild to become visible.
    button->setEnabled(!isConnecting(source));
    return button;
}

// A connected source gets its status, its tenants if any have names, and the link to its site,
// then returns early. Otherwise the status row with the connect button comes first and one further
// row follows, chosen by the source and by whether a login is waiting.
QList<QWidget*> ConnectedAccountsPage::rows(DeskSource source) {
    QList<QWidget*> rows;
    const std::optional<DeskSourceState> state = hub_.state(source);
    const std::optional<AccountInfo> account = state ? state->account : std::nullopt;

    if (hub_.isConnected(source)) {
        // An unreachable source is still connected: the title and the disconnect button stay, and
        // only the dot's colour and the detail change.
        const bool unreachable = hub_.unreachable().contains(source);
        QString detail = sourceDescription(source);
        if (unreachable) detail = deskUnreachableText(hub_, source);
        auto* disconnect = rowButton(
            deskText("desk_disconnect"), [this, source] { confirmDisconnect(source); },
            "disconnect");
        auto* status = deskDotRow(unreachable ? ui::UI::orange : ui::UI::green,
                                  connectedTitle(account), detail, disconnect);
        status->setObjectName(QStringLiteral("status"));
        rows << status;

        if (const QString names = tenantNames(account); !names.isEmpty()) {
            auto* tenants = new ui::RowContent(new ui::RowIcon("building.2.fill"),
                                               deskText("desk_accounts_tenants"), names);
            tenants->setObjectName(QStringLiteral("tenants"));
            rows << tenants;
        }

        // Stays absent when the source has no configuration or no web address; the row is shown
        // all the same and the opening function receives the absent value.
        std::optional<std::string> webRoot;
        if (auto config = hub_.configs().find(source); config != hub_.configs().end())
            webRoot = config->second.webRoot;
        auto openSite = environment_.openDeskSite;
        rows << actionRow(
            "link",
            QString::fromStdString(localizedFormat("desk_manage_on_site", deskSiteLabel(source))),
            deskText("desk_manage_on_site_desc"),
            [openSite, source, webRoot] { openSite(source, webRoot); }, "manage");
        return rows;
    }

    auto* status = deskDotRow(ui::UI::gray, deskText("desk_not_connected_short"),
                              sourceDescription(source), connectButton(source));
    status->setObjectName(QStringLiteral("status"));
    rows << status;
    if (source == DeskSource::tavremul) {
        rows << productSiteRow();
    } else if (hub_.pendingMaroveltSession()) {
        // This row's button and the one in the status row do the same: connectSource sees the
        // waiting login and links it without opening the dialog.
        auto* found = deskDotRow(ui::UI::orange, deskText("desk_marovelt_found"),
                                 deskText("desk_marovelt_found_desc"), connectButton(source));
        found->setObjectName(QStringLiteral("cardFound"));
        rows << found;
    } else {
        auto* check = rowButton(
            deskText("desk_marovelt_check_now"), [this] { checkNow(); }, "checkNow");
        // Two conditions, because the hub may be busy with a check this page did not start.
        check->setEnabled(!checking_ && !hub_.maroveltChecking());
        auto* lookup = new ui::RowContent(new ui::RowIcon("wrench.fill"),
                                          deskText("desk_accounts_card_lookup"),
                                          cardLookupText(hub_, model_), check);
        lookup->setObjectName(QStringLiteral("cardLookup"));
        rows << lookup;
    }
    return rows;
}

void ConnectedAccountsPage::rebuild() {
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);

    bool ownSourceConfigured = false;
    for (DeskSource source : allDeskSources) {
        // A source without a client is not configured and gets no group.
        if (!hub_.client(source)) continue;
        // Notes whether the product's own source got a group. If it did not, the product site row
        // would appear nowhere, so a separate group is added for it further down.
        ownSourceConfigured = ownSourceConfigured || source == DeskSource::tavremul;
        auto* group = new ui::SettingsGroup(deskSiteText(source), rows(source));
        const std::string_view key = deskSourceKey(source);
        // The key is a string view, which need not end in a NUL, so its length is passed along.
        group->setObjectName(QStringLiteral("source-") +
                             QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size())));
        column->addWidget(group);
    }
    if (!hub_.clients().empty()) {
        auto* storage = new ui::SettingsGroup(
            deskText("desk_accounts_storage_group"),
            {new ui::RowContent(new ui::RowIcon("wrench.fill"),
                                deskText("desk_accounts_storage_key"),
                                deskText("desk_accounts_storage_key_mac")),
             new ui::RowContent(new ui::RowIcon("doc.fill"), deskText("desk_accounts_storage_list"),
                                deskText("desk_accounts_storage_list_desc"))});
        storage->setObjectName(QStringLiteral("storage"));
        column->addWidget(storage);
    }
    if (!ownSourceConfigured) {
        auto* site = new ui::SettingsGroup(deskSiteText(DeskSource::tavremul), {productSiteRow()});
        site->setObjectName(QStringLiteral("productSiteGroup"));
        column->addWidget(site);
    }
    // Takes up the spare height, so the groups stay together at the top.
    column->addStretch();

    // Every change of the hub rebuilds the page: the reader keeps their place in it.
    deskReplaceShell(layout_, shell_,
                     new ui::PageShell(deskText("desk_accounts_title"),
                                       deskText("desk_accounts_desc"), content, true));
}

void ConnectedAccountsPage::checkNow() {
    if (checking_) return;
    // Set before the rebuild, which reads it to disable the button, and before the hub is called,
    // so that an answer arriving during the call would still find it set and clear it.
    checking_ = true;
    rebuild();
    QPointer<ConnectedAccountsPage> self(this);
    hub_.checkMaroveltWithCard(true, [self](MaroveltCheckResult result) {
        if (!self) return;
        // Cleared before the rebuild and ahead of the alert, so the button is usable again
        // whatever the result turns out to be.
        self->checking_ = false;
        self->rebuild();
        // Told once the hub has finished its step: the alert waits for the user.
        QTimer::singleShot(0, self.data(), [self, result] {
            if (self) self->showCheckResult(result);
        });
    });
}

void ConnectedAccountsPage::showCheckResult(const MaroveltCheckResult& result) {
    const std::optional<std::string> message = result.message();
    // A result without a message ends here silently, and the PIN is not asked for either.
    if (!message) return;
    // The alert waits for the user; the page may be gone when it returns.
    auto askForPin = environment_.askForPin;
    // The alert blocks until dismissed, so the PIN dialog opens only after the user has read why
    // it is needed. From here on only local copies are used.
    environment_.alert(deskText("desk_marovelt_check_title"), QString::fromStdString(*message));
    // Once the PIN is in the session, the user presses the button again.
    if (result.kind == MaroveltCheckResult::Kind::needPin) askForPin();
}

QWidget* ConnectedAccountsPage::confirmDisconnect(DeskSource source) {
    const QString title = QString::fromStdString(
        localizedFormat("desk_disconnect_confirm_title", deskSiteLabel(source)));
    // The hub and the lists outlive any page; the dialog may outlive this one.
    QPointer<DeskManager> hub(&hub_);
    QPointer<DeskUI> lists(&lists_);
    // The builder captures local values by copy and no member of the page, so the dialog works on
    // after the page is deleted.
    return ui::ModalDialog::show(title, 420, [=](ui::ModalDialog::CloseFunction close) {
        auto* cancel = new ui::DialogButton(deskText("win_cancel"), close);
        cancel->setObjectName(QStringLiteral("cancelDisconnect"));
        auto* confirm = new ui::DialogButton(deskText("desk_disconnect"), [=] {
            // The dialog closes at once and does not wait for the hub to finish disconnecting.
            close();
            if (!hub) return;
            // The lists are emptied only when the hub calls back, not at the click. The call names
            // no source, so it is not limited to the one disconnected.
            hub->disconnect(source, [lists] {
                if (lists) lists->forgetAll();
            });
        });
        confirm->setObjectName(QStringLiteral("confirmDisconnect"));
        confirm->setProminent(true);
        confirm->setDefault(true);
        auto* body = new ui::DialogBody(title, deskText("desk_disconnect_confirm_body"), nullptr,
                                        {cancel, confirm});
        new ui::EscapeKey(close, body);
        // Return goes through the button's own click, so key and mouse share one path and the
        // action is written once.
        new ui::ReturnKey([confirm] { confirm->click(); }, body);
        return body;
    });
}

void ConnectedAccountsPage::connectSource(DeskSource source) {
    // One attempt per source at a time; since connecting_ is a set, another source can be
    // connected meanwhile.
    if (isConnecting(source)) return;
    connecting_.insert(source);
    rebuild();
    QPointer<ConnectedAccountsPage> self(this);
    // Releases the source again. Every way out of the work below has to end in this call while the
    // page lives, or the connect button would stay disabled.
    const auto done = [self, source] {
        if (!self) return;
        self->connecting_.erase(source);
        self->rebuild();
    };
    if (source == DeskSource::marovelt && hub_.pendingMaroveltSession()) {
        // The card lookup found the account: linked at once, without the browser.
        hub_.linkPendingMaroveltSession([self, done](std::exception_ptr error) {
            if (!self) return;
            // Success needs no message, as the rebuilt page shows the new state. On failure the
            // alert is put off to the event loop, so that the hub's callback returns first, and
            // the source is released only after the alert is dismissed.
            if (!error) return done();
            QTimer::singleShot(0, self.data(), [self, done, error] {
                if (!self) return;
                self->environment_.alert(deskText("desk_connect_failed"),
                                         QString::fromStdString(DeskError::text(error)));
                done();
            });
        });
        return;
    }
    // Here done runs when the dialog closes, whether or not an account was linked; the rebuild
    // then asks the hub which of the two it was.
    environment_.linkDialog(source, done);
}

}  // namespace tavremul
