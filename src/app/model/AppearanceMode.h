#pragma once

// The user's choice between following the desktop's light or dark appearance and forcing one of
// them for the whole application. Stored as its raw value under "appearance" in the user
// defaults; applied once at start-up and again whenever the settings page selects a mode.

#include <QString>
#include <array>
#include <optional>
#include <string_view>

#include "app/model/UserDefaults.h"

namespace tavremul::app {

class AppearanceMode {
public:
    enum Value { system, light, dark };

    constexpr AppearanceMode(Value value = system) : value_(value) {}
    constexpr Value value() const { return value_; }
    constexpr bool operator==(const AppearanceMode&) const = default;

    // The modes in the order the settings picker lists them.
    static const std::array<AppearanceMode, 3>& allCases();

    // Exactly one of the three raw values (case-sensitive), else absent.
    static std::optional<AppearanceMode> fromRawValue(std::string_view text);

    // The stored mode: the text under "appearance" when it is exactly a raw value, else
    // `system` (missing, empty, "Dark", a number ...).
    static AppearanceMode current(const UserDefaults& defaults = UserDefaults::standard());

    // "system", "light", "dark"; also the mode's id.
    std::string_view rawValue() const;

    // The localized title ("settings_appearance_" and the raw value).
    QString title() const;

    // Sets the appearance of the whole application: the desktop's own for `system`, else the
    // forced one. Every window follows at once. GUI thread, after the QApplication exists.
    void apply() const;

    // Stores the raw value under "appearance", then applies the mode.
    void select(UserDefaults defaults = UserDefaults::standard()) const;

private:
    Value value_;
};

}  // namespace tavremul::app
