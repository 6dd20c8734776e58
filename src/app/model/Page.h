#pragma once

// The pages of the main window, in the order of `allPages()`. The raw value of a page is its
// case name; it keys nothing stored, so it may be shown in diagnostics.

#include <array>
#include <optional>
#include <string_view>

namespace tavremul::app {

enum class Page {
    overview,
    signPDF,
    signFile,
    verify,
    history,
    documentTools,
    subscription,
    settings,
    help,
    support,
    about,
    deskAwaiting,
    deskSent,
    deskCompleted,
    connectedAccounts,
};

// Every page in order.
const std::array<Page, 15>& allPages();

// "overview", "signPDF", ...
std::string_view rawValue(Page page);

// The page whose raw value is exactly `text` (case-sensitive); absent for any other text.
std::optional<Page> pageFromRawValue(std::string_view text);

// The three desk envelope lists.
bool isDeskList(Page page);

// The localisation key of the page's title, as the sidebar names it ("main_nav_overview", ...).
std::string_view titleKey(Page page);

}  // namespace tavremul::app
