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
#include "app/standins/SupportViews.h"
#include "app/tools/page/DocumentToolsPage.h"
#include "foundation/Localization.h"
#include "ui/PageBlocks.h"

#include <utility>

namespace tavremul::app::PageRouter {

namespace {

QString text(std::string_view key) {
    return QString::fromStdString(localizedFormat(key));
}

}  // namespace

const std::set<Page>& ready() {
    static const std::set<Page> pages = {
        Page::overview, Page::signPDF,       Page::signFile, Page::history,
        Page::verify,   Page::documentTools, Page::settings, Page::subscription,
        Page::help,     Page::support,       Page::about,
    };
    return pages;
}

bool isAvailable(Page page) {
    const DeskManager& desk = DeskManager::shared();
    switch (page) {
        case Page::deskAwaiting:
        case Page::deskSent:
        case Page::deskCompleted:
            return !desk.clients().empty() && desk.anyConnected();
        case Page::connectedAccounts:
            return !desk.clients().empty();
        default:
            return ready().count(page) > 0;
    }
}

QWidget* placeholder(Page page) {
    auto* content = new ui::TextLabel(text("app_page_placeholder"),
                                      ui::TextStyle{14, QFont::Normal, ui::TextLevel::secondary});
    auto* shell = new ui::PageShell(text(titleKey(page)), QString(), content);
    shell->setObjectName(
        QString::fromLatin1(rawValue(page).data(), static_cast<qsizetype>(rawValue(page).size())));
    return shell;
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
            (void)section;  // the help page opens on it, else on its first section
            break;
        }
        // Each page's issue puts its view here in place of the placeholder.
        case Page::deskAwaiting:
        case Page::deskSent:
        case Page::deskCompleted:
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
        case Page::subscription:
        case Page::support:
        case Page::about:
            break;
    }
    return placeholder(page);
}

}  // namespace tavremul::app::PageRouter
