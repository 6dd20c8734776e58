/*
 * Builds the address table of both sources by laying three layers over each other: defaults,
 * settings file, environment. Each layer overwrites only the fields for which it has a non-blank
 * value, so a later layer wins field by field. One table of fields drives both the file and the
 * environment layer, which keeps their names in step. Slash removal and validation must stay last,
 * since they act on whatever value won.
 */
#include "desk/model/DeskSources.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iostream>
#include <sstream>

#include "desk/model/DeskText.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"

namespace tavremul::DeskSources {

namespace {

// One field of a configuration with its member in the sources file and its variable suffix.
struct Field {
    // A pointer to member, so one loop can write any of the four addresses of whichever
    // configuration it is applied to.
    std::optional<std::string> DeskSourceConfig::*member;
    const char* fileKey;
    const char* environmentSuffix;
};
constexpr std::array<Field, 4> fields{{
    {&DeskSourceConfig::apiRoot, "api", "API"},
    {&DeskSourceConfig::authRoot, "auth", "AUTH"},
    {&DeskSourceConfig::webRoot, "web", "WEB"},
    {&DeskSourceConfig::wsURL, "ws", "WS"},
}};

// For marovelt and the "API" suffix this gives TAVREMUL_DESK_MAROVELT_API. Only a to z are raised,
// independent of the locale.
std::string variableName(DeskSource source, const Field& field) {
    std::string name = "TAVREMUL_DESK_";
    for (char c : deskSourceKey(source))
        name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name + "_" + field.environmentSuffix;
}

// A value trimmed of white space and line ends, or nothing when that leaves it empty.
std::optional<std::string> usable(std::string_view value) {
    const std::string_view trimmed = DeskText::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> readSettingsFile() {
    std::ifstream in(settingsFile(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Tests the input stream, not the output: copying an empty file sets the fail bit on the
    // output, yet is a valid read that gives empty text.
    if (in.bad()) return std::nullopt;
    std::string bytes = std::move(text).str();
    // Checked on the whole file, so one bad byte discards every entry in it.
    if (!utf8::isValid(bytes)) return std::nullopt;
    return bytes;
}

// The file layer: each source's object, its text members that are not blank.
void applyFile(Configs& configs, const std::string& text) {
    if (DeskText::trim(text).empty()) return;
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        std::cerr << "masa-kaynaklari.json could not be read: " << error.what() << '\n';
        // Nothing has been written to configs yet, so a file that does not parse leaves the
        // defaults as they were.
        return;
    }
    if (!root.is_object()) return;
    for (DeskSource source : allDeskSources) {
        const auto entry = root.find(deskSourceKey(source));
        if (entry == root.end() || !entry->is_object()) continue;
        for (const Field& field : fields) {
            const auto value = entry->find(field.fileKey);
            // A wrong kind of value skips this field only; the source's other fields are still
            // read.
            if (value == entry->end() || !value->is_string()) continue;
            if (auto address = usable(value->get_ref<const std::string&>()))
                configs[source].*field.member = std::move(address);
        }
    }
}

void removeTrailingSlashes(std::optional<std::string>& address) {
    if (!address) return;
    while (!address->empty() && address->back() == '/') address->pop_back();
}

void dropIf(std::optional<std::string>& address,
            bool (*acceptable)(const std::optional<std::string>&)) {
    // An absent address is refused too, and resetting it changes nothing.
    if (!acceptable(address)) address.reset();
}

}  // namespace

std::string_view defaultHost(DeskSource source) {
    return source == DeskSource::marovelt ? "imza.marovelt.com" : "masa.tavremul.com";
}

DeskSourceConfig defaults(DeskSource source) {
    const std::string host(defaultHost(source));
    DeskSourceConfig config;
    config.source = source;
    // The sources differ in which fields they start with: tavremul has no authRoot and marovelt no
    // wsURL, so those stay absent unless the file or environment supplies them.
    if (source == DeskSource::tavremul) {
        config.apiRoot = "https://" + host + "/api";
        config.webRoot = "https://" + host;
        config.wsURL = "wss://" + host + "/ws/events";
    } else {
        config.apiRoot = "https://" + host + "/api/v1/esign";
        config.authRoot = "https://" + host + "/api/auth";
        config.webRoot = "https://" + host;
    }
    return config;
}

std::filesystem::path settingsFile() {
    return supportFolder() / "masa-kaynaklari.json";
}

Configs load(const Environment& environment, const std::optional<std::string>& fileText) {
    Configs configs;
    for (DeskSource source : allDeskSources) configs[source] = defaults(source);

    // Given text replaces the file even when it is empty: the optional is tested, not its content,
    // so the disk is not touched.
    if (const auto text = fileText ? fileText : readSettingsFile()) applyFile(configs, *text);

    // Runs after the file layer so that a variable overrides the file's entry for the same field.
    for (DeskSource source : allDeskSources) {
        for (const Field& field : fields) {
            const auto value = environment.find(variableName(source, field));
            if (value == environment.end()) continue;
            if (auto address = usable(value->second))
                configs[source].*field.member = std::move(address);
        }
    }

    // Validation comes once, after every layer: a refused value leaves the field empty rather
    // than bringing back the default it replaced.
    for (auto& [source, config] : configs) {
        removeTrailingSlashes(config.apiRoot);
        removeTrailingSlashes(config.authRoot);
        removeTrailingSlashes(config.webRoot);
        dropIf(config.apiRoot, &DeskSourceConfig::isValid);
        dropIf(config.authRoot, &DeskSourceConfig::isValid);
        dropIf(config.webRoot, &DeskSourceConfig::isValid);
        // The event stream address keeps any trailing slash; only the three roots are trimmed.
        dropIf(config.wsURL, &DeskSourceConfig::isValidWebSocket);
    }
    return configs;
}

Environment processEnvironment() {
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace does not overwrite, so the first of two entries with the same name is kept.
        out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

}  // namespace tavremul::DeskSources
