#pragma once

// STAND-IN until the help page is built: the help page's opening section is kept for the help
// page to come. Only what the settings page and the page router call.

#include <optional>

namespace tavremul::app {

namespace HelpPage {
// The sections of the help page, in order.
enum class Section {
    usage,
    features,
    desk,
    connectedAccounts,
    fileTypes,
    shortcuts,
    faq,
    requirements,
    kvkk,
    privacy,
    eula,
    thirdParty,
};
// The section the help page opens on when it is next built; used once.
inline std::optional<Section>& openingSection() {
    static std::optional<Section> section;
    return section;
}
}  // namespace HelpPage

}  // namespace tavremul::app
