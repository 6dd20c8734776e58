#pragma once

// The desk's local notifications: one when envelopes newly await the user's signature, one for
// each event that reports an envelope completed, declined or coming due. The two rules are pure
// and obey the user's NotificationPreferences; the hub hands what they give to its sink, which by
// default shows it through the desktop's notification service. Qt-free; any thread.

#include <optional>
#include <string>
#include <vector>

#include "app/desk/manager/DeskSourceState.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"

namespace tavremul {

struct DeskNotification {
    DeskSource source = DeskSource::tavremul;
    std::string titleKey;
    std::string bodyKey;                    // its text holds up to two "%@"
    std::vector<std::string> values;        // fill the body's placeholders, in order
    std::optional<std::string> envelopeId;  // none for a summary of several envelopes

    // The localized title.
    std::string title() const;
    // The localized body filled with the first two values, then " (" + site label + ")".
    std::string body() const;

    bool operator==(const DeskNotification&) const = default;
};

// The short name a user knows a desk source by: "Marovelt", or our own site's name.
std::string deskSiteLabel(DeskSource source);

namespace DeskNotifications {

// Envelopes of `current` (the awaiting list just read) whose id is not in `previous` (the ids
// announced at the last refresh): none, one "new" notification for exactly one, one "many"
// notification with the count for more. Nothing on a first load (`previous` absent), without a
// list, or with the preference off; an envelope without an id never counts.
std::vector<DeskNotification> newAwaiting(
    DeskSource source, const std::optional<std::vector<std::string>>& previous,
    const std::optional<std::vector<EnvelopeSummary>>& current,
    const NotificationPreferences& preferences);

// The notification of one event: "envelope.completed", "envelope.declined" or
// "envelope.due_soon" (exact texts) with an envelope and its preference on; none otherwise.
std::optional<DeskNotification> forEvent(DeskSource source, const std::optional<UserEvent>& event,
                                         const NotificationPreferences& preferences);

// The default sink: title and body to the desktop's notification service (returns at once).
void show(const DeskNotification& notification);

}  // namespace DeskNotifications

}  // namespace tavremul
