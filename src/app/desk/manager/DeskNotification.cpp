/*
 * Builds the texts and the decisions behind desk notifications. A notification carries
 * localization keys, values and a source rather than finished text; title() and body() look the
 * wording up only when asked, which show() does just before handing both to the system.
 * newAwaiting compares two readings of the awaiting list, while forEvent maps a single event to a
 * notification. Neither rule keeps state, so the caller must supply the ids announced before.
 */
#include "app/desk/manager/DeskNotification.h"

#include <set>

#include "app/desktop/DesktopSession.h"
#include "foundation/Localization.h"

namespace tavremul {

namespace {

// A missing title becomes an empty value, so the body still takes its one-value path. The id is
// passed on as it is, present or not.
DeskNotification aboutEnvelope(DeskSource source, const char* titleKey, const char* bodyKey,
                               const EnvelopeSummary& envelope) {
    return {source, titleKey, bodyKey, {envelope.title.value_or("")}, envelope.id};
}

}  // namespace

std::string deskSiteLabel(DeskSource source) {
    return source == DeskSource::marovelt ? "Marovelt" : "Tavremul";
}

std::string DeskNotification::title() const {
    return localizedFormat(titleKey);
}

std::string DeskNotification::body() const {
    std::string text;
    // The number of values picks the call, and values beyond the second are ignored. With one
    // value and source marovelt, the filled text ends in " (Marovelt)".
    if (values.empty())
        text = localizedFormat(bodyKey);
    else if (values.size() == 1)
        text = localizedFormat(bodyKey, values[0]);
    else
        text = localizedFormat(bodyKey, values[0], values[1]);
    return text + " (" + deskSiteLabel(source) + ")";
}

namespace DeskNotifications {

std::vector<DeskNotification> newAwaiting(
    DeskSource source, const std::optional<std::vector<std::string>>& previous,
    const std::optional<std::vector<EnvelopeSummary>>& current,
    const NotificationPreferences& preferences) {
    // An absent previous list silences the first load, but a present and empty one does not: every
    // envelope with an id then counts as new.
    if (!previous || !current || !preferences.newRequest) return {};
    const std::set<std::string> announced(previous->begin(), previous->end());
    // These pointers refer into current, which outlives them here, so no envelope is copied.
    std::vector<const EnvelopeSummary*> fresh;
    for (const EnvelopeSummary& envelope : *current)
        if (envelope.id && !announced.contains(*envelope.id)) fresh.push_back(&envelope);
    if (fresh.empty()) return {};
    if (fresh.size() == 1) {
        const EnvelopeSummary& envelope = *fresh.front();
        // A missing sender or name gives an empty string, which keeps two values in place for the
        // two-value body.
        const std::string sender =
            envelope.sender ? envelope.sender->name.value_or("") : std::string();
        return {{source,
                 "desk_notify_new_title",
                 "desk_notify_new_body",
                 {envelope.title.value_or(""), sender},
                 envelope.id}};
    }
    // With previous {a} and current {a, b, c}, the value is "2". No single envelope stands for the
    // group, so the id stays empty.
    return {{source,
             "desk_notify_many_title",
             "desk_notify_many_body",
             {std::to_string(fresh.size())},
             std::nullopt}};
}

std::optional<DeskNotification> forEvent(DeskSource source, const std::optional<UserEvent>& event,
                                         const NotificationPreferences& preferences) {
    // This test must come first, as the lines below dereference both the type and the envelope.
    if (!event || !event->envelope || !event->type) return std::nullopt;
    const std::string& type = *event->type;
    // A matching type whose preference is off fails here, matches none of the later texts and ends
    // in nullopt.
    if (type == "envelope.completed" && preferences.completed)
        return aboutEnvelope(source, "desk_notify_completed_title", "desk_notify_completed_body",
                             *event->envelope);
    if (type == "envelope.declined" && preferences.declined)
        return aboutEnvelope(source, "desk_notify_declined_title", "desk_notify_declined_body",
                             *event->envelope);
    if (type == "envelope.due_soon" && preferences.dueSoon)
        return aboutEnvelope(source, "desk_notify_due_title", "desk_notify_due_body",
                             *event->envelope);
    return std::nullopt;
}

void show(const DeskNotification& notification) {
    app::SystemNotification::show(notification.title(), notification.body());
}

}  // namespace DeskNotifications

}  // namespace tavremul
