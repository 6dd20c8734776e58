/*
 * Decides whether a page may be shown and builds the widget for it. The two are separate: view
 * does not ask isAvailable, so a caller that navigates has to check first. Each call to view makes
 * a new widget without a parent, which the caller must place, as PageHost does. The verify, sign
 * and support pages get their state from shared() objects instead of state made here.
 */
#include "app/shell/PageRouter.h"

#include "app/desk/manager/DeskManager.h"
#include "app/desk/pages/ConnectedAccountsPage.h"
#include "app/desk/pages/DeskListPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/OverviewPage.h"
#include "app/pages/SignPage.h"
#include "app/pages/VerifyPage.h"
#include "app/pages/VerifyState.h"
#include "app/shell/SettingsPage.h"
#include "app/support/AboutPage.h"
#include "app/support/HelpPage.h"
#include "app/support/SubscriptionPage.h"
#include "app/support/SupportPage.h"
#include "app/tools/page/DocumentToolsPage.h"

#include <utility>

namespace tavremul::app::PageRouter {

bool isAvailable(Page page) {
    const DeskManager& desk = DeskManager::shared();
    switch (page) {
        case Page::deskAwaiting:
        case Page::deskSent:
        case Page::deskCompleted:
            // With one source configured but not linked, the three lists are unavailable while the
            // connected accounts page stays available.
            return !desk.clients().empty() && desk.anyConnected();
        case Page::connectedAccounts:
            return !desk.clients().empty();
        default:
            return true;
    }
}

QWidget* view(Page page, AppModel& model) {
    switch (page) {
        case Page::settings:
            return new SettingsPage(model);
        case Page::verify:
            return new pages::VerifyPage(pages::VerifyState::shared());
        case Page::help: {
            // A section asked for (the settings page asks for the shortcuts) is used once.
            const std::optional<HelpPage::Section> section =
                std::exchange(HelpPage::openingSection(), std::nullopt);
            // Building the page again, as a language change does, finds no request left and passes
            // the usage section.
            return new HelpPage(section.value_or(HelpPage::Section::usage));
        }
        case Page::subscription:
            return new SubscriptionPage(DeskManager::shared());
        case Page::about:
            return new AboutPage;
        case Page::deskAwaiting:
        case Page::deskSent:
        case Page::deskCompleted:
            // The callback captures the model's address, so the model must outlive the page. The
            // overview it returns has no parent either.
            return new DeskListPage(page,
                                    [model = &model] { return view(Page::overview, *model); });
        case Page::connectedAccounts: {
            ConnectedAccountsPage::Environment environment;
            environment.model = &model;
            return new ConnectedAccountsPage(std::move(environment));
        }
        case Page::documentTools:
            return new tools::DocumentToolsPage;
        case Page::overview:
            return new pages::OverviewPage(model);
        case Page::history:
            return new pages::HistoryPage;
        case Page::signPDF:
            return new pages::SignPage(pages::SignPageModel::shared(true));
        case Page::signFile:
            return new pages::SignPage(pages::SignPageModel::shared(false));
        case Page::support:
            return new SupportPage(DeskManager::shared(), SupportState::shared());
    }
    // A page added to the enum needs its own case above: PageHost uses the result at once, without
    // a null check.
    return nullptr;  // not a page
}

}  // namespace tavremul::app::PageRouter
