/*
 * Converts the per-source desk state and the notification flags to and from JSON, and moves that
 * JSON to and from disk. Loading runs from file bytes through the parser to fromJSON; saving goes
 * from toJSON through an encode function to text, which write() then puts in a file. The encode
 * functions touch no file, so the caller joins the two steps. Load problems end in defaults and a
 * log line rather than an error for the caller.
 */
#include "app/desk/manager/DeskSourceState.h"

#include <iostream>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

namespace tavremul {

namespace {

// The record's own keys.
constexpr const char* kindKey = "tur";
// fromJSON and toJSON share these constants, so the two directions cannot drift apart. Changing a
// text makes existing files read as if that member were missing.
constexpr const char* accountKey = "hesap";
constexpr const char* countsKey = "ozet";
constexpr const char* awaitingKey = "bekleyenler";
constexpr const char* notMyTurnKey = "sirasi_gelmeyenler";
constexpr const char* lastUpdateKey = "son_guncelleme";
constexpr const char* lastSeqKey = "son_sira";
constexpr const char* notifiedKey = "bildirilenler";
constexpr const char* etagKey = "etag";

// A flag of the preferences file: only an explicit false turns it off.
bool preference(const DeskJSON::Json& object, const char* key) {
    // The kind is tested before the value is read as a Boolean. A stored false gives false; a
    // missing member, the number 0 or the text "false" all give true.
    const DeskJSON::Json* value = DeskJSON::member(object, key);
    return !(value && value->is_boolean() && !value->get<bool>());
}

}  // namespace

// Everything but source and account keeps its default, so lastSeq is 0, and both the etag and
// lastUpdate are absent.
DeskSourceState DeskSourceState::empty(DeskSource source, std::optional<AccountInfo> account) {
    DeskSourceState state;
    state.source = source;
    state.account = std::move(account);
    return state;
}

std::optional<DeskSourceState> DeskSourceState::fromJSON(const DeskJSON::Json& value) {
    if (!value.is_object()) return std::nullopt;
    DeskSourceState state;
    const auto kind = DeskJSON::integer(value, kindKey);
    // An absent number compares unequal to 1, so a missing or damaged kind also ends up as
    // tavremul.
    state.source = kind == 1 ? DeskSource::marovelt : DeskSource::tavremul;
    state.account = DeskJSON::record<AccountInfo>(value, accountKey);
    state.counts = DeskJSON::record<DeskSummary>(value, countsKey);
    state.awaiting = DeskJSON::list<EnvelopeSummary>(value, awaitingKey);
    state.notMyTurnYet = DeskJSON::list<EnvelopeSummary>(value, notMyTurnKey);
    state.lastUpdate = DeskJSON::date(value, lastUpdateKey);
    // The fallback 0 is the same value a never-loaded state has.
    state.lastSeq = DeskJSON::integer(value, lastSeqKey).value_or(0);
    state.notified = DeskJSON::texts(value, notifiedKey);
    state.etag = DeskJSON::text(value, etagKey);
    return state;
}

DeskJSON::OrderedJson DeskSourceState::toJSON() const {
    DeskJSON::OrderedJson out = DeskJSON::OrderedJson::object();
    // Stored as the enumerator's number, and fromJSON recognises marovelt by 1; renumbering the
    // enumerators would make existing files load under the wrong source.
    out[kindKey] = static_cast<int>(source);
    DeskJSON::putIfPresent(out, accountKey, account);
    DeskJSON::putIfPresent(out, countsKey, counts);
    // Lists are written even when empty, whereas the optional members are left out when absent and
    // so read back as absent.
    out[awaitingKey] = DeskJSON::array(awaiting);
    out[notMyTurnKey] = DeskJSON::array(notMyTurnYet);
    DeskJSON::putIfPresent(out, lastUpdateKey, lastUpdate);
    out[lastSeqKey] = lastSeq;
    out[notifiedKey] = notified;
    DeskJSON::putIfPresent(out, etagKey, etag);
    return out;
}

std::optional<NotificationPreferences> NotificationPreferences::fromJSON(
    const DeskJSON::Json& value) {
    // An empty object passes this test and yields all five flags on.
    if (!value.is_object()) return std::nullopt;
    NotificationPreferences preferences;
    preferences.newRequest = preference(value, "yeni_istek");
    preferences.completed = preference(value, "tamamlandi");
    preferences.declined = preference(value, "reddedildi");
    preferences.dueSoon = preference(value, "son_gun");
    preferences.menuCount = preference(value, "menu_sayisi");
    return preferences;
}

DeskJSON::OrderedJson NotificationPreferences::toJSON() const {
    // These texts must match the ones fromJSON looks up; a flag saved under another name would
    // come back as on.
    return DeskJSON::OrderedJson{{"yeni_istek", newRequest},
                                 {"tamamlandi", completed},
                                 {"reddedildi", declined},
                                 {"son_gun", dueSoon},
                                 {"menu_sayisi", menuCount}};
}

namespace DeskFiles {

void write(const std::string& bytes, const std::filesystem::path& file) {
    try {
        // The folder has to exist before the file can be created in it.
        ensurePrivateFolder(file.parent_path());
        writeFileAtomically(file, std::string_view(bytes), 0600);
    } catch (const std::filesystem::filesystem_error& e) {
        // The filesystem error is caught ahead of its base class std::exception. Its code gives
        // only the reason, whereas what() may spell out whole paths; the log names just the file.
        std::cerr << "[masa] not written " << file.filename().string() << ": " << e.code().message()
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[masa] not written " << file.filename().string() << ": " << e.what()
                  << std::endl;
    }
}

std::map<std::string, DeskSourceState> loadCache(const std::filesystem::path& file) {
    const auto bytes = readFileBytes(file);
    // A missing file returns here, before anything is logged.
    if (!bytes) return {};
    std::string failure;
    const auto json = DeskJSON::parse(toString(*bytes));
    std::map<std::string, DeskSourceState> states;
    if (!json) {
        failure = "the file is not JSON";
    } else if (!json->is_object()) {
        failure = "the file is not a JSON object";
    } else {
        for (const auto& [key, value] : json->items()) {
            auto state = DeskSourceState::fromJSON(value);
            if (!state) {
                failure = "the entry \"" + key + "\" is not an object";
                // One entry that is not an object costs the whole map: with a good first entry and
                // the number 5 as the second, the first is dropped too, because failure is set.
                break;
            }
            states.emplace(key, std::move(*state));
        }
    }
    if (failure.empty()) return states;
    std::cerr << "[masa] cache unreadable, will be taken from the server: " << failure << std::endl;
    return {};
}

std::string encodeCache(const std::map<std::string, DeskSourceState>& states) {
    DeskJSON::OrderedJson out = DeskJSON::OrderedJson::object();
    // The map iterates in key order, so members are added sorted by source key whatever order the
    // states were inserted in.
    for (const auto& [key, state] : states) out[key] = state.toJSON();
    return DeskJSON::dump(out);
}

NotificationPreferences loadPreferences(const std::filesystem::path& file) {
    const auto bytes = readFileBytes(file);
    if (!bytes) return {};
    const auto json = DeskJSON::parse(toString(*bytes));
    if (json) {
        // Valid JSON that is not an object yields nothing here and falls through to the log line,
        // where json tells the two reasons apart.
        if (auto preferences = NotificationPreferences::fromJSON(*json)) return *preferences;
    }
    std::cerr << "[masa] notification preferences unreadable, defaults used: "
              << (json ? "the file is not a JSON object" : "the file is not JSON") << std::endl;
    // A default-constructed object has every flag on.
    return {};
}

std::string encodePreferences(const NotificationPreferences& preferences) {
    return DeskJSON::dump(preferences.toJSON());
}

}  // namespace DeskFiles

}  // namespace tavremul
