/*
 * Builds the two menus from localization keys and a fixed item table, and ties each entry to a
 * page switch, the quit slot or a site page. Texts are looked up during the fill, so only another
 * fillMenuBar call brings a new language into the menus.
 */
#include "app/shell/AppCommands.h"

#include <QCoreApplication>
#include <QMenu>

#include "app/window/KeyboardShortcuts.h"
#include "app/window/MainWindow.h"
#include "foundation/Localization.h"

namespace tavremul::app::AppCommands {

namespace {

QString appCommandsText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

}  // namespace

void openSettings(AppModel& model) {
    model.setPage(Page::settings);
    MainWindow::bringToFront(Page::settings, model);
}

void openHelp(AppModel& model) {
    model.setPage(Page::help);
    MainWindow::bringToFront(Page::help, model);
}

const std::vector<HelpItem>& helpItems() {
    // Built once and kept for the whole run, which is why it holds keys and not translated texts.
    static const std::vector<HelpItem> items = {
        {"site_menu_help_page", std::nullopt},
        {nullptr, std::nullopt},
        {"site_open_website", SiteLinks::Page::index},
        {"site_menu_faq", SiteLinks::Page::faq},
        {"site_menu_support", SiteLinks::Page::support},
        {nullptr, std::nullopt},
        {"site_menu_privacy", SiteLinks::Page::privacy},
        {"site_menu_terms", SiteLinks::Page::terms},
        {"site_menu_kvkk", SiteLinks::Page::kvkk},
    };
    return items;
}

void fillMenuBar(QMenuBar& bar, AppModel& model) {
    // Without this, a refill would add a second pair of menus beside the first.
    bar.clear();
    QMenu* application = bar.addMenu(QStringLiteral("Tavremul"));
    application->setObjectName(QStringLiteral("menu-application"));
    // The action keeps a reference to the model, so the model must outlive the menu bar.
    QAction* settings = application->addAction(appCommandsText("main_nav_settings") + QChar(0x2026),
                                               &bar, [&model] { openSettings(model); });
    settings->setShortcut(KeyboardShortcuts::keys(KeyboardShortcuts::Action::settings).first());
    application->addSeparator();
    QAction* quit =
        application->addAction(appCommandsText("tray_quit"), qApp, &QCoreApplication::quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* help = bar.addMenu(appCommandsText("main_menu_help"));
    help->setObjectName(QStringLiteral("menu-help"));
    for (const HelpItem& item : helpItems()) {
        // Must come before the site test: a divider has no site either and would reach the
        // localization with a null key.
        if (!item.key) {
            help->addSeparator();
            continue;
        }
        if (!item.site) {
            QAction* page =
                help->addAction(appCommandsText(item.key), &bar, [&model] { openHelp(model); });
            page->setShortcut(KeyboardShortcuts::keys(KeyboardShortcuts::Action::help).first());
            continue;
        }
        // The page is copied into the handler; the test above guarantees that it has a value.
        help->addAction(appCommandsText(item.key), &bar,
                        [site = *item.site] { SiteLinks::open(site); });
    }
}

}  // namespace tavremul::app::AppCommands
