#pragma once

// Where the addresses of the desk sources come from: built-in defaults, then the sources file
// "masa-kaynaklari.json" in the support folder, then the environment variables
// TAVREMUL_DESK_<SOURCE>_API / _AUTH / _WEB / _WS. Validation happens once, after all three
// layers, so an unacceptable value never brings the default back: the field ends absent.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "desk/model/DeskSource.h"

namespace tavremul::DeskSources {

using Environment = std::map<std::string, std::string>;
using Configs = std::map<DeskSource, DeskSourceConfig>;

// The built-in host of a source (a setting: every default address of that source uses it).
std::string_view defaultHost(DeskSource source);

// The built-in addresses of a source, before any file or environment value.
DeskSourceConfig defaults(DeskSource source);

// The sources file: "masa-kaynaklari.json" in the support folder. Only ever read.
std::filesystem::path settingsFile();

// The configuration of both sources. `environment` maps variable names to values (callers pass
// processEnvironment()); `fileText` stands in for the sources file when given, otherwise the file
// is read (a missing or unreadable file, or one that is not UTF-8, is silently skipped). Text
// that is not JSON writes one line "masa-kaynaklari.json could not be read: ..." to standard
// error. Never fails; the result always holds both sources.
Configs load(const Environment& environment, const std::optional<std::string>& fileText);

// The environment of this process as a map.
Environment processEnvironment();

}  // namespace tavremul::DeskSources
