#pragma once

// The connected-accounts page: one group per configured desk source with the state of its link
// to the user's account (not linked, linked, linked but unreachable), from which the user
// connects a source (the device-link dialog, or at once with the login the card lookup found),
// disconnects it after a confirmation, opens the account's page on the source's site and, for the
// second source, looks up an account with the smart card. Two fixed groups tell where the desk
// data is kept and, while the product's own source is not configured, lead to the product site.
//
// The page keeps no desk state of its own: it shows what the hub and the application model hold
// and is drawn again on every change either publishes. Its only state is whether a card lookup it
// started is under way and which sources it is connecting. Every desk call runs in the hub, off
// the GUI thread; the page only hands it work and shows the outcome.

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/desk/manager/MaroveltCard.h"
#include "desk/model/DeskSource.h"

class QVBoxLayout;

namespace tavremul {

namespace app {
class AppModel;
}
namespace ui {
class PageShell;
}

class DeskManager;
class DeskUI;
struct AccountInfo;

class ConnectedAccountsPage : public QWidget {
    Q_OBJECT

public:
    // What the page reaches outside itself; the product's when a member is empty (or null).
    struct Environment {
        DeskManager* hub = nullptr;      // the shared hub
        app::AppModel* model = nullptr;  // the shared application model
        DeskUI* lists = nullptr;         // the shared desk list model
        // A modal alert: message and informative text (plain text); returns once dismissed.
        std::function<void(const QString&, const QString&)> alert;
        // Opens the PIN dialog.
        std::function<void()> askForPin;
        // Opens the device-link dialog of a source; `closed` runs whenever it closes.
        std::function<void(DeskSource, std::function<void()> closed)> linkDialog;
        // Opens an address of the product site (the desktop's handler).
        std::function<void(const std::string&)> openAddress;
        // Opens an address of a desk source's site, or refuses it.
        std::function<void(DeskSource, const std::optional<std::string>&)> openDeskSite;
    };

    // Over the shared hub, model and lists.
    ConnectedAccountsPage();
    explicit ConnectedAccountsPage(Environment environment, QWidget* parent = nullptr);

    // The first line of a linked source's status row: "desk_connected", then " · " and the
    // account's e-mail address, or failing that its display name.
    static QString connectedTitle(const std::optional<AccountInfo>& account);
    // The named organisations of an account joined by " · "; empty when there is none.
    static QString tenantNames(const std::optional<AccountInfo>& account);
    // The detail of the card lookup row, from the login waiting for confirmation, the
    // certificate of the card in use and the record of its last lookup.
    static QString cardLookupText(const DeskManager& hub, const app::AppModel& model);
    // The product site's start page in the interface language.
    static std::string productSiteAddress();

    // Whether a card lookup started here is under way.
    bool isChecking() const { return checking_; }
    // Whether the page is connecting `source` (a dialog open, or the found login being linked).
    bool isConnecting(DeskSource source) const { return connecting_.contains(source); }

    // The actions of the rows, as their buttons run them.
    void checkNow();
    // Opens the confirmation; returns its window.
    QWidget* confirmDisconnect(DeskSource source);
    void connectSource(DeskSource source);

    // Builds the page anew from the hub and the model.
    void rebuild();

private:
    QList<QWidget*> rows(DeskSource source);
    QWidget* productSiteRow();
    QWidget* connectButton(DeskSource source);
    void showCheckResult(const MaroveltCheckResult& result);

    Environment environment_;
    DeskManager& hub_;
    app::AppModel& model_;
    DeskUI& lists_;
    QVBoxLayout* layout_ = nullptr;
    ui::PageShell* shell_ = nullptr;
    bool checking_ = false;
    std::set<DeskSource> connecting_;
};

}  // namespace tavremul
