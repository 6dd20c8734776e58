#pragma once

// The pages of the product web site and their addresses: the site root (a setting of the build,
// ending in "/"), the language folder ("tr" for Turkish, "en" for any other language), "/", the
// page's path and ".html". The tray menu, the Help menu and the sidebar open them; so do the
// help and support pages.

#include <QString>
#include <string_view>

namespace tavremul::app::SiteLinks {

enum class Page { index, faq, support, privacy, terms, kvkk };

// "https://…/", the build's setting.
QString siteRoot();
// The site's host name, as the sidebar shows it.
QString siteHost();

// The page's path: "index", "faq", "support", "legal/privacy", "legal/terms", "legal/kvkk".
std::string_view path(Page page);

// The address of a page for an interface language code.
QString url(Page page, std::string_view appLanguage);

// Opens the page in the interface language now in effect (through ui::openAddress, which
// reports an address the desktop cannot open). GUI thread.
void open(Page page);

}  // namespace tavremul::app::SiteLinks
