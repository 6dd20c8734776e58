/*
 * Translates the appearance choice between its stored text, its title and the look applied to the
 * application. select() stores the text that current() later reads back. For `system`, apply()
 * takes the look from DesktopColorScheme, which calls apply() again when the desktop changes while
 * that mode is stored.
 */
#include "app/model/AppearanceMode.h"

#include "app/model/DesktopColorScheme.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"

namespace tavremul::app {

const std::array<AppearanceMode, 3>& AppearanceMode::allCases() {
    static const std::array<AppearanceMode, 3> modes = {system, light, dark};
    return modes;
}

std::optional<AppearanceMode> AppearanceMode::fromRawValue(std::string_view text) {
    // Compares with rawValue() itself, so the text written and the text accepted cannot drift
    // apart.
    for (AppearanceMode mode : allCases()) {
        if (mode.rawValue() == text) return mode;
    }
    return std::nullopt;
}

AppearanceMode AppearanceMode::current(const UserDefaults& defaults) {
    const auto stored = defaults.text(QString::fromLatin1(UserDefaults::appearanceKey));
    if (!stored) return system;
    return fromRawValue(stored->toStdString()).value_or(system);
}

std::string_view AppearanceMode::rawValue() const {
    switch (value_) {
        case light:
            return "light";
        case dark:
            return "dark";
        case system:
            break;
    }
    return "system";
}

QString AppearanceMode::title() const {
    std::string key = "settings_appearance_";
    key += rawValue();
    return QString::fromStdString(localizedFormat(key));
}

void AppearanceMode::apply() const {
    switch (value_) {
        case light:
            ui::applyAppearance(ui::Appearance::light);
            return;
        case dark:
            ui::applyAppearance(ui::Appearance::dark);
            return;
        case system:
            break;
    }
    ui::applyAppearance(DesktopColorScheme::shared().appearance());
}

void AppearanceMode::select(UserDefaults defaults) const {
    const std::string_view raw = rawValue();
    // Stored before it is applied, so code that asks current() during apply() finds the new mode.
    // The length is passed because a string_view need not end in a null character.
    defaults.set(QString::fromLatin1(UserDefaults::appearanceKey),
                 QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size())));
    apply();
}

}  // namespace tavremul::app
