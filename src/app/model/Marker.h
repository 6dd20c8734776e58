#pragma once

// Marker files: small files in the support folder whose mere presence records that the user
// switched an integration off (the login item, the file-manager action) or saw something once
// (the first-run tour). Readers only test whether the file exists; the content is the moment of
// writing, for people who look.

#include <chrono>
#include <filesystem>
#include <string>

namespace tavremul::app::Marker {

// The moment as ISO 8601 text in UTC with whole seconds: "2026-03-01T09:05:07Z".
std::string timestamp(std::chrono::system_clock::time_point moment);

// Creates the marker's folder with any missing parents (the support folder itself with mode
// 0700), then writes the current time as timestamp() without a line feed, atomically, mode
// 0600. Never fails to its caller: a failure is one standard-error line, the marker's file
// name, ": " and the reason.
void write(const std::filesystem::path& marker);

}  // namespace tavremul::app::Marker
