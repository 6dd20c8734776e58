#pragma once

// Small readers the overview, the PIN change dialog, the card-not-found help and the provider
// window share: entries of the card layer's driver report, where a missing entry or one of
// another type counts as absent, and a date as these pages show it.

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavremul::pages {

// The text entry `key` of a report object; absent when missing or not text.
inline std::optional<std::string> reportText(const nlohmann::json& report, const char* key) {
    if (!report.is_object()) return std::nullopt;
    auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The Boolean entry `key` of a report object; false when missing or not a Boolean.
inline bool reportFlag(const nlohmann::json& report, const char* key) {
    if (!report.is_object()) return false;
    auto it = report.find(key);
    return it != report.end() && it->is_boolean() && it->get<bool>();
}

// The local day of `time` as "dd.MM.yyyy".
inline QString dayText(std::chrono::system_clock::time_point time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("dd.MM.yyyy"));
}

}  // namespace tavremul::pages
