// The two notification rules and the body text.

#include <gtest/gtest.h>

#include "app/desk/manager/DeskNotification.h"
#include "foundation/Localization.h"

namespace tavremul {
namespace {

// Title and sender default to missing, so envelope("9") carries an id alone. A sender name becomes
// a Person with its second field unset; without a name e.sender itself stays unset.
EnvelopeSummary envelope(std::optional<std::string> id, std::optional<std::string> title = {},
                         std::optional<std::string> sender = {}) {
    EnvelopeSummary e;
    e.id = std::move(id);
    e.title = std::move(title);
    if (sender) e.sender = Person{sender, std::nullopt};
    return e;
}

using Ids = std::optional<std::vector<std::string>>;
using List = std::optional<std::vector<EnvelopeSummary>>;

// newAwaiting compares the ids of the current list with those seen before. With no earlier ids
// (nullopt) it returns nothing, since every envelope would look new; an empty earlier set is a
// real answer, so one envelope then gives one notification.
TEST(DeskNotifications, NewAwaitingTable) {
    const NotificationPreferences on;
    NotificationPreferences off;
    off.newRequest = false;
    const DeskNotification one{
        DeskSource::tavremul, "desk_notify_new_title", "desk_notify_new_body", {"A", "S"}, "1"};
    // Several new envelopes share a single notification: its one value is their count as text, and
    // it names no envelope. Envelopes 1 and 2 thus yield "2" and std::nullopt, whoever the senders
    // are.
    const DeskNotification two{DeskSource::tavremul,
                               "desk_notify_many_title",
                               "desk_notify_many_body",
                               {"2"},
                               std::nullopt};
    struct Case {
        const char* name;
        Ids previous;
        List current;
        NotificationPreferences preferences;
        std::vector<DeskNotification> expected;
    };
    // In "one new, other known" the earlier ids are {0} and the list holds 0 and 1, so only 1
    // counts and the single form with title and sender is used. An envelope without an id is not
    // counted, while a missing title or sender becomes an empty string and still notifies.
    const Case cases[] = {
        {"first load",
         std::nullopt,
         List(std::vector<EnvelopeSummary>{envelope("1", "A", "S")}),
         on,
         {}},
        {"no list", Ids(std::vector<std::string>{}), std::nullopt, on, {}},
        {"one new",
         Ids(std::vector<std::string>{}),
         List(std::vector<EnvelopeSummary>{envelope("1", "A", "S")}),
         on,
         {one}},
        {"one new, other known",
         Ids(std::vector<std::string>{"0"}),
         List(std::vector<EnvelopeSummary>{envelope("0"), envelope("1", "A", "S")}),
         on,
         {one}},
        {"two new, one without sender",
         Ids(std::vector<std::string>{}),
         List(std::vector<EnvelopeSummary>{envelope("1", "A", "S"), envelope("2", "B")}),
         on,
         {two}},
        {"nothing new",
         Ids(std::vector<std::string>{"1"}),
         List(std::vector<EnvelopeSummary>{envelope("1", "A", "S")}),
         on,
         {}},
        {"preference off",
         Ids(std::vector<std::string>{}),
         List(std::vector<EnvelopeSummary>{envelope("1"), envelope("2")}),
         off,
         {}},
        {"no id never counts",
         Ids(std::vector<std::string>{}),
         List(std::vector<EnvelopeSummary>{envelope(std::nullopt, "X")}),
         on,
         {}},
        {"missing title and sender",
         Ids(std::vector<std::string>{}),
         List(std::vector<EnvelopeSummary>{envelope("9")}),
         on,
         {{DeskSource::tavremul, "desk_notify_new_title", "desk_notify_new_body", {"", ""}, "9"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeskNotifications::newAwaiting(DeskSource::tavremul, c.previous, c.current,
                                                 c.preferences),
                  c.expected)
            << c.name;
}

TEST(DeskNotifications, EventTable) {
    UserEvent base;
    base.envelope = envelope("e1", "Kira");
    // Each call copies base, so a case can set its own type or drop the envelope without changing
    // the others.
    auto event = [&](std::optional<std::string> type, bool withEnvelope = true) {
        UserEvent e = base;
        e.type = std::move(type);
        if (!withEnvelope) e.envelope.reset();
        return std::optional<UserEvent>(e);
    };
    const NotificationPreferences on;
    // A pointer to member picks the flag to switch off; the other preferences keep their defaults,
    // so a case shows that its own flag alone silences the event.
    auto without = [](bool NotificationPreferences::*flag) {
        NotificationPreferences p;
        p.*flag = false;
        return p;
    };
    struct Case {
        const char* name;
        std::optional<UserEvent> event;
        NotificationPreferences preferences;
        std::optional<std::string> titleKey;
    };
    // The type is matched exactly, capitals included, and each of the three notifying types has a
    // preference of its own. An unset titleKey means no notification, which is also expected when
    // the type, the envelope or the whole event is missing.
    const Case cases[] = {
        {"completed", event("envelope.completed"), on, "desk_notify_completed_title"},
        {"declined", event("envelope.declined"), on, "desk_notify_declined_title"},
        {"due soon", event("envelope.due_soon"), on, "desk_notify_due_title"},
        {"completed off",
         event("envelope.completed"),
         without(&NotificationPreferences::completed),
         {}},
        {"declined off",
         event("envelope.declined"),
         without(&NotificationPreferences::declined),
         {}},
        {"due off", event("envelope.due_soon"), without(&NotificationPreferences::dueSoon), {}},
        {"other type", event("envelope.recipient_signed"), on, {}},
        {"case differs", event("Envelope.Completed"), on, {}},
        {"no envelope", event("envelope.due_soon", false), on, {}},
        {"no type", event(std::nullopt), on, {}},
        {"no event", std::nullopt, on, {}},
    };
    for (const Case& c : cases) {
        const auto made = DeskNotifications::forEvent(DeskSource::marovelt, c.event, c.preferences);
        // ASSERT_EQ ends the test when only one side has a value, as the lines below read both.
        // After it, an empty result means that none was expected, so the case is done.
        ASSERT_EQ(made.has_value(), c.titleKey.has_value()) << c.name;
        if (!made) continue;
        EXPECT_EQ(made->titleKey, *c.titleKey) << c.name;
        EXPECT_EQ(made->values, std::vector<std::string>{"Kira"}) << c.name;
        EXPECT_EQ(made->envelopeId, "e1") << c.name;
        EXPECT_EQ(made->source, DeskSource::marovelt) << c.name;
    }
}

TEST(DeskNotifications, BodyFillsTwoValuesAndNamesTheSite) {
    const DeskNotification two{DeskSource::marovelt,
                               "desk_notify_new_title",
                               "desk_notify_new_body",
                               {"A", "S", "ignored"},
                               "1"};
    // Only the first two values fill the body, so "ignored" leaves no trace, and the site name
    // follows in brackets. Comparing with localizedFormat avoids fixing the translated text in the
    // test.
    EXPECT_EQ(two.body(), localizedFormat("desk_notify_new_body", "A", "S") + " (Marovelt)");
    // A body with one placeholder shows only the first of two values.
    const DeskNotification oneSlot{DeskSource::tavremul,
                                   "desk_notify_completed_title",
                                   "desk_notify_completed_body",
                                   {"First", "Second"},
                                   "1"};
    EXPECT_NE(oneSlot.body().find("First"), std::string::npos);
    EXPECT_EQ(oneSlot.body().find("Second"), std::string::npos);
    EXPECT_TRUE(oneSlot.body().ends_with(" (Tavremul)"));
    EXPECT_EQ(oneSlot.title(), localizedFormat("desk_notify_completed_title"));
}

}  // namespace
}  // namespace tavremul
