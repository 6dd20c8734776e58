#pragma once

// What the desk hub keeps of each desk source between refreshes and launches, and the user's
// choice of desk notifications, with their two files in the support folder: the list cache
// "masa-onbellek.json" (one state object per linked source, under the source's key) and the
// preferences "masa-bildirim.json" (five flags).
//
// Reading either file is forgiving member by member: a member that is missing or of the wrong
// kind takes its default and the rest of the record stands, so one damaged value never costs the
// whole cache. Only a state that is not an object, or a file that is not an object of states,
// is unreadable as a whole. Every desk file is written atomically and is private to the user
// (0600) from its first byte. Qt-free; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk/model/DeskAccountModels.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskJSON.h"
#include "desk/model/DeskSource.h"
#include "foundation/Bytes.h"

namespace tavremul {

struct DeskSourceState {
    DeskSource source = DeskSource::tavremul;
    std::optional<AccountInfo> account;             // "hesap": the linked account, when known
    std::optional<DeskSummary> counts;              // "ozet": none before the first summary
    std::vector<EnvelopeSummary> awaiting;          // "bekleyenler": awaiting my signature
    std::vector<EnvelopeSummary> notMyTurnYet;      // "sirasi_gelmeyenler": I sign after others
    std::optional<DeskJSON::TimePoint> lastUpdate;  // "son_guncelleme": none = never loaded
    std::int64_t lastSeq = 0;                       // "son_sira": highest event taken into account
    std::vector<std::string> notified;              // "bildirilenler": ids already announced
    std::optional<std::string> etag;                // "etag": of the last summary answer

    // The state of a source that was never loaded (also after a release or a new link).
    static DeskSourceState empty(DeskSource source,
                                 std::optional<AccountInfo> account = std::nullopt);

    // Absent only when `value` is not an object. "tur" 1 is marovelt, anything else tavremul.
    static std::optional<DeskSourceState> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;

    bool operator==(const DeskSourceState&) const = default;
};

struct NotificationPreferences {
    bool newRequest = true;  // "yeni_istek": envelopes newly awaiting my signature
    bool completed = true;   // "tamamlandi": completed envelopes
    bool declined = true;    // "reddedildi": declined envelopes
    bool dueSoon = true;     // "son_gun": envelopes coming due
    bool menuCount = true;   // "menu_sayisi": the tray menu shows the awaiting count

    // Absent only when `value` is not an object; a member that is not a Boolean counts as true.
    static std::optional<NotificationPreferences> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;

    bool operator==(const NotificationPreferences&) const = default;
};

namespace DeskFiles {

inline constexpr const char* cacheName = "masa-onbellek.json";
inline constexpr const char* preferencesName = "masa-bildirim.json";

// Writes a desk file: missing folders are made, the bytes land atomically with mode 0600 from
// creation. A failure writes "[masa] not written <name>: <reason>" to standard error and
// nothing else happens. Never throws.
void write(const std::string& bytes, const std::filesystem::path& file);

// The cache as a map from source key to state. A missing file is an empty map without a word;
// an unreadable one logs "[masa] cache unreadable, will be taken from the server: <reason>" and
// gives an empty map.
std::map<std::string, DeskSourceState> loadCache(const std::filesystem::path& file);
// The cache text of these states (compact JSON, one member per state under its source key).
std::string encodeCache(const std::map<std::string, DeskSourceState>& states);

// The preferences; all on when the file is missing, and when it is unreadable (logged "[masa]
// notification preferences unreadable, defaults used: <reason>").
NotificationPreferences loadPreferences(const std::filesystem::path& file);
std::string encodePreferences(const NotificationPreferences& preferences);

}  // namespace DeskFiles

}  // namespace tavremul
