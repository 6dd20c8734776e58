/*
 * Joins the build's site root, a language folder, a page path and an extension into a web address.
 * open passes the current interface language to url and hands the result to the desktop; no state
 * is kept.
 */
#include "app/window/SiteLinks.h"

#include <QUrl>

#include "foundation/Localization.h"
#include "ui/UI.h"

#ifndef TAVREMUL_SITE_ROOT
#error "TAVREMUL_SITE_ROOT is set by the build"
#endif

namespace tavremul::app::SiteLinks {

QString siteRoot() {
    return QStringLiteral(TAVREMUL_SITE_ROOT);
}

QString siteHost() {
    return QUrl(siteRoot()).host();
}

std::string_view path(Page page) {
    switch (page) {
        case Page::index:
            return "index";
        case Page::faq:
            return "faq";
        case Page::support:
            return "support";
        case Page::privacy:
            return "legal/privacy";
        case Page::terms:
            return "legal/terms";
        case Page::kvkk:
            return "legal/kvkk";
    }
    return "index";
}

QString url(Page page, std::string_view appLanguage) {
    // The match is exact; a code other than "tr" selects the English folder.
    const std::string_view folder = appLanguage == "tr" ? "tr" : "en";
    const std::string_view pagePath = path(page);
    // No slash is added after the root: terms in "de" becomes the root plus "en/legal/terms.html".
    return siteRoot() + QLatin1String(folder.data(), static_cast<qsizetype>(folder.size())) +
           QLatin1Char('/') +
           QLatin1String(pagePath.data(), static_cast<qsizetype>(pagePath.size())) +
           QLatin1String(".html");
}

void open(Page page) {
    ui::openAddress(url(page, AppLanguage::resolved().code));
}

}  // namespace tavremul::app::SiteLinks
