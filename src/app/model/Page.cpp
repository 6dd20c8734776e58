/*
 * Maps the main window's pages to their names and title keys, and names back to pages, through
 * fixed tables indexed by the enumerator's integer value. The tables must keep the enum's order,
 * since nothing here checks it.
 */
#include "app/model/Page.h"

namespace tavremul::app {

namespace {

// Position is the key: Page::verify has the value 3, so it reads rawValues[3], "verify", and
// titleKeys[3], "main_nav_verify". A page inserted into the enum needs its entry at the same place
// in both tables and a line in allPages().
constexpr std::array<std::string_view, 15> rawValues = {
    "overview",      "signPDF",      "signFile", "verify",        "history",
    "documentTools", "subscription", "settings", "help",          "support",
    "about",         "deskAwaiting", "deskSent", "deskCompleted", "connectedAccounts",
};

constexpr std::array<std::string_view, 15> titleKeys = {
    "main_nav_overview",   "main_nav_sign_pdf",       "main_nav_sign_file",    "main_nav_verify",
    "main_nav_history",    "main_nav_document_tools", "main_nav_subscription", "main_nav_settings",
    "main_nav_help_legal", "main_nav_support",        "main_nav_about",        "desk_nav_awaiting",
    "desk_nav_sent",       "desk_nav_completed",      "desk_nav_accounts",
};

}  // namespace

const std::array<Page, 15>& allPages() {
    static const std::array<Page, 15> pages = {
        Page::overview,     Page::signPDF,       Page::signFile,
        Page::verify,       Page::history,       Page::documentTools,
        Page::subscription, Page::settings,      Page::help,
        Page::support,      Page::about,         Page::deskAwaiting,
        Page::deskSent,     Page::deskCompleted, Page::connectedAccounts,
    };
    return pages;
}

std::string_view rawValue(Page page) {
    return rawValues[static_cast<std::size_t>(page)];
}

// Compares the text with rawValue() of one page after another; "signpdf" or an empty text matches
// none and gives nullopt.
std::optional<Page> pageFromRawValue(std::string_view text) {
    for (Page page : allPages()) {
        if (rawValue(page) == text) return page;
    }
    return std::nullopt;
}

bool isDeskList(Page page) {
    return page == Page::deskAwaiting || page == Page::deskSent || page == Page::deskCompleted;
}

std::string_view titleKey(Page page) {
    return titleKeys[static_cast<std::size_t>(page)];
}

}  // namespace tavremul::app
