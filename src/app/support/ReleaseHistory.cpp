/*
 * Turns a fixed table of releases into records ready for display. A row keeps string keys rather
 * than texts; the list builder joins the row's prefix with each note ending, looks the results up
 * and flags the row whose version equals the one given. Callers receive their own copies, so the
 * table itself never changes.
 */
#include "app/support/ReleaseHistory.h"

#include "foundation/Localization.h"

namespace tavremul::app::ReleaseHistory {

namespace {

// The pointers refer to string literals, which live as long as the program, so rows need no
// ownership.
struct Row {
    const char* version;
    const char* date;  // a date key, or a plain year when `dateIsKey` is false
    bool dateIsKey;
    const char* prefix;  // of every note key
    // Key endings in display order. For 13.0.5 the prefix "core_release_13_0_5_" and
    // "website_links" make the key "core_release_13_0_5_website_links", so each pair must exist in
    // the string tables.
    std::vector<const char*> notes;
};

// Nothing sorts the rows later: their order here is the order of the list, and a new release
// belongs at the top. The table is built on the first call and shared by later ones.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"13.0.9",
         "core_release_date_december_2026",
         true,
         "core_release_13_0_9_",
         {"card_detection", "error_reasons", "helper_languages"}},
        {"13.0.6",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_6_",
         {"browsers", "helper_icon"}},
        {"13.0.5",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_5_",
         {"website_links"}},
        {"13.0.4",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_4_",
         {"safari_medula", "service_status"}},
        {"13.0.3",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_3_",
         {"browser_helper"}},
        {"13.0.2",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_2_",
         {"old_service", "update_restart"}},
        {"13.0.1", "core_release_date_november_2026", true, "core_release_13_0_1_", {"safari"}},
        {"13.0",
         "core_release_date_november_2026",
         true,
         "core_release_13_0_",
         {"new_app",
          "interface",
          "separate_pages",
          "signature_appearance",
          "handwritten",
          "history",
          "folder_watch",
          "signing_desk",
          "connected_accounts",
          "local_service",
          "medula_confirm",
          "ec_cards",
          "long_term_pdf",
          "card_tools",
          "document_tools",
          "subscription",
          "support",
          "language",
          "theme",
          "shortcuts",
          "menu_bar",
          "security",
          "tour",
          "help",
          "accessibility",
          "windows"}},
        {"12.3",
         "core_release_date_june_2026",
         true,
         "core_release_12_3_",
         {"multi_card", "pdf_xsig"}},
        {"12.2",
         "core_release_date_june_2026",
         true,
         "core_release_12_2_",
         {"xades_odf", "verification", "conversion", "archive", "parity"}},
        {"12.1",
         "core_release_date_june_2026",
         true,
         "core_release_12_1_",
         {"stamp_toggle", "tools", "drag_drop"}},
        {"12.0",
         "core_release_date_june_2026",
         true,
         "core_release_12_0_",
         {"statistics", "subscription", "subscription_types", "recommend", "version_screen"}},
        {"11.0",
         "2026",
         false,
         "core_release_11_0_",
         {"pades", "cades", "verification", "certificate_provider", "health_support"}},
        {"10.0", "2025", false, "core_release_10_0_", {"medula", "pkcs11", "tray"}},
    };
    return table;
}

}  // namespace

std::vector<Release> all() {
    return all(AppInfo::version());
}

// The running version is a parameter, so the marking can be exercised with any version string.
std::vector<Release> all(const std::string& running) {
    std::vector<Release> releases;
    releases.reserve(rows().size());
    for (const Row& row : rows()) {
        Release release;
        release.version = row.version;
        // A plain year such as "2026" for 11.0 is copied as it stands, while the date of 12.0 is a
        // key and goes through the lookup.
        release.date = row.dateIsKey ? localizedFormat(row.date) : std::string(row.date);
        // An exact text comparison: "13.0" matches neither "13.0.0" nor "13.0.9". The versions in
        // the table are all different, so at most one release is marked.
        release.current = release.version == running;
        for (const char* note : row.notes)
            release.notes.push_back(localizedFormat(std::string(row.prefix) + note));
        releases.push_back(std::move(release));
    }
    return releases;
}

}  // namespace tavremul::app::ReleaseHistory
