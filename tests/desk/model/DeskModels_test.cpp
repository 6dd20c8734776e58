/*
 * Pins how the desk records are read from JSON and written back to it. One full sample for each
 * readable record drives three typed tests, which derive missing, mistyped and damaged variants
 * from it by changing one key at a time. A new field therefore belongs in its record's sample, and
 * a new record needs both a sample and an entry in the type list. The plain tests then cover exact
 * values, the limits of the parser, byte-exact output and round trips.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/resource.h>

#include "desk/model/DeskAccountModels.h"
#include "desk/model/DeskDate.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSupportModels.h"

using namespace tavremul;
using DeskJSON::Json;
using DeskJSON::OrderedJson;

namespace {

// Calls Json::parse directly instead of DeskJSON::parse, so the record tests do not depend on the
// depth and value limits.
Json parsed(const char* text) {
    return Json::parse(text);
}

// value() throws on a text that parse refuses, so a slip in an expected date fails the test
// instead of comparing as an absent date.
DeskDate::TimePoint at(const char* text) {
    return DeskDate::parse(text).value();
}

// A full answer for each record that is read: every key it knows, each with a value that is not
// the field's default, nested records and lists filled (every list with two elements).
template <class T>
const char* sample();

// The primary template has no body, so a type in the typed test list without its own
// specialization does not build.
template <>
const char* sample<TokenPair>() {
    return R"({"access_token": "a", "refresh_token": "r", "token_type": "Bearer",
               "user_id": "u", "expires_in": 900, "session_id": "s"})";
}
template <>
const char* sample<ErrorBody>() {
    return R"({"detail": "errors_x", "code": "X", "retry_after": 30, "error": "e"})";
}
template <>
const char* sample<LinkStartResponse>() {
    // The interval is 5 because 3 is the default: with 3 here, removing the key would leave the
    // record unchanged and the check that every key is read would fail.
    return R"({"token": "t", "approve_url": "https://d.example/a", "match_code": "12-34",
               "expires_in": 600, "interval": 5})";
}
template <>
const char* sample<LinkStatus>() {
    // Each nested record carries a single key, which is enough to tell it from an absent one. The
    // remaining keys of these records are covered by their own samples.
    return R"({"status": "approved", "tokens": {"access_token": "a"},
               "account": {"display_name": "Ayşe"}})";
}
template <>
const char* sample<EsignChallenge>() {
    return R"({"request_id": "q", "challenge": "AAEC"})";
}
template <>
const char* sample<MediaResponse>() {
    return R"({"id": "m1", "url": "https://d.example/m1"})";
}
template <>
const char* sample<Tenant>() {
    return R"({"id": "t1", "name": "Kurum"})";
}
template <>
const char* sample<Person>() {
    return R"({"name": "Ali", "email": "ali@example.com"})";
}
template <>
const char* sample<AccountInfo>() {
    return R"({"display_name": "Ayşe", "email": "a@example.com",
               "tenants": [{"id": "t1"}, {"name": "Kurum"}]})";
}
template <>
const char* sample<LinkedDevice>() {
    // Both flags are true because a missing flag reads as false. The last activity has half a
    // second and a +03:00 offset, which lets the exact-value test see both the fraction and the
    // shift to UTC.
    return R"({"id": "d1", "device_name": "Masaüstü", "device_kind": "desktop",
               "platform": "linux", "city": "Ankara", "linked_at": "2026-11-17T10:00:00Z",
               "last_active_at": "2026-11-18T10:00:00.5+03:00", "is_primary": true,
               "current": true})";
}
template <>
const char* sample<LinkedDeviceList>() {
    return R"({"devices": [{"id": "d1"}, {"id": "d2", "current": true}], "linked_count": 2,
               "max_linked": 5})";
}
template <>
const char* sample<DeskSummary>() {
    // All six numbers differ, so a field filled from a neighbour's key shows up in the comparison
    // with {3, 1, 2, 7, 4, 42}.
    return R"({"awaiting_my_signature": 3, "not_my_turn_yet": 1, "sent_in_progress": 2,
               "completed_last_30d": 7, "due_soon": 4, "last_event_seq": 42})";
}
template <>
const char* sample<EnvelopeSummary>() {
    return R"({"id": "e1", "title": "Sözleşme", "status": "in_progress",
               "sender": {"name": "Ali"}, "sent_at": "2026-11-17T10:00:00Z",
               "due_at": "2026-11-20T10:00:00Z", "completed_at": "2026-11-19T10:00:00Z",
               "signed_count": 1, "recipient_count": 2, "my_status": "pending",
               "my_turn_after": "Veli", "document_count": 3,
               "web_url": "https://d.example/e/e1", "tenant": {"name": "Kurum"}})";
}
template <>
const char* sample<EnvelopePage>() {
    // Page 2 and size 10 stay clear of the defaults 1 and 25, which would hide an unread key.
    return R"({"items": [{"id": "e1"}, {"id": "e2"}], "total": 40, "page": 2, "page_size": 10})";
}
template <>
const char* sample<EnvelopeDocument>() {
    return R"({"id": "doc1", "filename": "a.pdf", "content_type": "application/pdf",
               "size": 1234, "pages": 2, "sha256": "ab", "format": "pades", "revision": 1})";
}
template <>
const char* sample<Recipient>() {
    return R"({"id": "r1", "name": "Ali", "email": "a@example.com", "role": "signer",
               "order": 2, "status": "signed", "is_me": true, "account_state": "active",
               "signed_at": "2026-11-17T10:00:00Z", "declined_reason": "none",
               "delegated_to": {"name": "Veli"}, "certificate_subject": "CN=Ali"})";
}
template <>
const char* sample<EnvelopeEvent>() {
    return R"({"id": "v1", "type": "signed", "at": "2026-11-17T10:00:00Z",
               "actor": {"name": "Ali"}, "document_id": "doc1", "document_sha256": "ab",
               "detail_key": "desk_event_signed"})";
}
template <>
const char* sample<EnvelopeDetail>() {
    // Only keys that this record reads may stand here, because the test that removes each key in
    // turn fails when a removal changes nothing. That is why a summary key such as document_count
    // cannot simply be copied in unless the record reads it.
    return R"({"id": "e1", "title": "Sözleşme", "status": "in_progress",
               "sender": {"name": "Ali"}, "sent_at": "2026-11-17T10:00:00Z",
               "due_at": "2026-11-20T10:00:00Z", "completed_at": "2026-11-19T10:00:00Z",
               "signed_count": 1, "recipient_count": 2, "my_status": "pending",
               "my_turn_after": "Veli", "web_url": "https://d.example/e/e1",
               "tenant": {"name": "Kurum"}, "message": "Lütfen imzalayın", "order": "sequential",
               "documents": [{"id": "doc1"}, {"id": "doc2"}],
               "recipients": [{"name": "Ali"}, {"name": "Veli"}],
               "recent_events": [{"type": "sent"}, {"type": "viewed"}],
               "actions": ["sign", "decline"]})";
}
template <>
const char* sample<PackageItem>() {
    return R"({"name": "a.pdf", "kind": "document", "sha256": "ab", "level": "B-LT"})";
}
template <>
const char* sample<PackageLink>() {
    return R"({"url": "https://d.example/p.zip", "expires_at": "2026-11-17T10:00:00Z",
               "sha256": "ab", "size": 99, "contents": [{"name": "a.pdf"}, {"name": "b.pdf"}]})";
}
template <>
const char* sample<UserEvent>() {
    return R"({"seq": 5, "type": "envelope.updated", "at": "2026-11-17T10:00:00Z",
               "envelope": {"id": "e1"}, "summary": {"awaiting_my_signature": 1}})";
}
template <>
const char* sample<EventPage>() {
    return R"({"items": [{"seq": 1}, {"seq": 2}], "has_more": true})";
}
template <>
const char* sample<SupportTicketRow>() {
    // The creation time is a word and not a date, which shows that ticket times are carried as
    // plain text.
    return R"({"id": "k1", "category": "bug", "subject": "S", "status": "open",
               "created_at": "dün", "updated_at": "2026-11-17T10:00:00Z", "has_reply": true})";
}
template <>
const char* sample<SupportTicketDetail>() {
    return R"({"id": "k1", "category": "bug", "subject": "S", "body": "B", "status": "open",
               "lang": "tr", "attachment_media_id": "m1", "admin_reply": "R",
               "created_at": "c", "updated_at": "u", "replied_at": "r"})";
}

// Values of another JSON kind than the one the sample gives (null included).
std::vector<Json> wrongKinds(const Json& value) {
    // Null heads the list for every kind, so each key is also tried as present but null.
    std::vector<Json> out{nullptr};
    if (value.is_string()) {
        out.insert(out.end(), {42, true, Json::object(), Json::array({"x"})});
    } else if (value.is_number()) {
        // 4.5 has a fraction, 9223372036854775808 is one above INT64_MAX and 1e300 is far outside
        // 64 bits: all are JSON numbers, yet none fits a whole-number field. Do not add 3.0, since
        // integral floats are accepted. The list also assumes that every number in a sample feeds
        // a whole-number field.
        out.insert(out.end(), {"42", 4.5, Json(9223372036854775808ULL), 1e300, true, Json::object(),
                               Json::array({1})});
    } else if (value.is_boolean()) {
        // The number 1 and the text "true" catch a reader that converts loosely to a flag.
        out.insert(out.end(), {1, "true", Json::object(), Json::array({true})});
    } else if (value.is_object()) {
        // The array holding one object catches a reader that would unwrap it and take the object
        // inside.
        out.insert(out.end(), {"x", 3, false, Json::array({Json::object()})});
    } else if (value.is_array()) {
        // The empty object is a container too, but must not pass for an empty list. For an
        // optional list such as the tenants of an account the two results differ: absent against
        // present and empty.
        out.insert(out.end(), {"x", 3, false, Json::object()});
    }
    return out;
}

// The fixture has no state; it only hands the record type to the tests as TypeParam, and each test
// builds its own data.
template <class T>
class ReadRecord : public testing::Test {};

using ReadRecordTypes =
    testing::Types<TokenPair, ErrorBody, LinkStartResponse, LinkStatus, EsignChallenge,
                   MediaResponse, Tenant, Person, AccountInfo, LinkedDevice, LinkedDeviceList,
                   DeskSummary, EnvelopeSummary, EnvelopePage, EnvelopeDocument, Recipient,
                   EnvelopeEvent, EnvelopeDetail, PackageItem, PackageLink, UserEvent, EventPage,
                   SupportTicketRow, SupportTicketDetail>;
// Every typed test below runs once for each type in this list. A record left out of it gets none
// of these checks, even if it has a sample.
TYPED_TEST_SUITE(ReadRecord, ReadRecordTypes);

}  // namespace

// Only a value that is not an object fails; an empty object gives every default.
TYPED_TEST(ReadRecord, EmptyObjectGivesDefaultsAndOnlyNonObjectsFail) {
    // Comparing with a value-initialised record ties the reader's defaults to those of the struct:
    // changing a default in only one of the two places fails here. An empty optional is unequal to
    // any record, so a refusal fails as well.
    EXPECT_EQ(TypeParam::fromJSON(Json::object()), TypeParam{});
    // The text "{}" is a JSON string that merely looks like an object, and the array with one
    // object must not be unwrapped. Zero and true would read as plausible field values, but they
    // are no record either.
    for (const Json& notObject : {Json(nullptr), Json::array(), Json::array({Json::object()}),
                                  Json("{}"), Json(0), Json(true)})
        EXPECT_EQ(TypeParam::fromJSON(notObject), std::nullopt) << notObject.dump();
}

// Every key of the full sample is read (removing it changes the record), and a null or mistyped
// value reads exactly as a missing key: that field takes its default and the rest stands.
TYPED_TEST(ReadRecord, EachMistypedFieldTakesItsDefaultAndTheRestStands) {
    const Json full = parsed(sample<TypeParam>());
    const auto whole = TypeParam::fromJSON(full);
    ASSERT_TRUE(whole);
    for (const auto& [key, value] : full.items()) {
        // Each round starts from a fresh copy of the full sample, so exactly one key differs and
        // the effects of earlier rounds do not add up.
        Json without = full;
        without.erase(key);
        const auto missing = TypeParam::fromJSON(without);
        ASSERT_TRUE(missing);
        // This also fails when the sample's value happens to equal the field's default, since
        // removal then changes nothing. The cure in that case is another sample value, not a
        // change to the reader.
        EXPECT_NE(*missing, *whole) << "key not read: " << key;
        for (const Json& wrong : wrongKinds(value)) {
            Json mistyped = full;
            mistyped[key] = wrong;
            // Whole records are compared, so a wrong value that also disturbs another field is
            // caught, not just one that leaks into its own field.
            EXPECT_EQ(TypeParam::fromJSON(mistyped), missing) << key << " = " << wrong.dump();
        }
        // Keys match exactly, letter case included.
        Json capitalised = without;
        // Starts from the copy without the key; otherwise the properly spelled key would still be
        // there and be read.
        std::string upper = key;
        // The arithmetic holds only for a lower-case ASCII first letter, which every sample key
        // has: "id" becomes "Id".
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        capitalised[upper] = value;
        EXPECT_EQ(TypeParam::fromJSON(capitalised), missing) << upper;
    }
    // Keys a record does not know are ignored.
    Json extra = full;
    // An array is used as the value so that skipping an unknown key is shown for more than simple
    // values.
    extra["unknown_member"] = Json::array({1, 2});
    EXPECT_EQ(TypeParam::fromJSON(extra), whole);
}

// A list is read as a whole: one damaged element makes it what a missing list is (empty, or
// absent for an optional list), never the good elements with the damaged one silently left out.
TYPED_TEST(ReadRecord, AListWithOneBadElementIsReadAsMissing) {
    const Json full = parsed(sample<TypeParam>());
    for (const auto& [key, value] : full.items()) {
        // Records without a list pass this test with nothing compared.
        if (!value.is_array()) continue;
        Json without = full;
        without.erase(key);
        const auto missing = TypeParam::fromJSON(without);
        // The first element tells which kind the list holds: texts for "actions", objects for the
        // other lists. front() on an empty array is undefined, so a sample list must never be
        // empty.
        const bool ofTexts = value.front().is_string();
        std::vector<Json> bad{nullptr, 7, Json::array({1})};
        // Null, 7 and [1] are wrong in both kinds of list; the fourth value is chosen to be wrong
        // in this one. An empty object would not do for a list of records, because it reads as a
        // record full of defaults.
        bad.push_back(ofTexts ? Json::object() : Json("x"));
        for (const Json& element : bad) {
            Json damaged = full;
            auto& list = damaged[key];
            // The damage goes between the two good elements. A reader that stops at it would
            // return one element and a reader that skips it would return two, and both differ from
            // a missing list.
            list.insert(list.begin() + 1, element);
            EXPECT_EQ(TypeParam::fromJSON(damaged), missing) << key << " with " << element.dump();
        }
    }
}

TEST(DeskModels, AccountRecordsReadAsTheServerSendsThem) {
    const auto device = LinkedDevice::fromJSON(parsed(sample<LinkedDevice>()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceName, "Masaüstü");
    EXPECT_EQ(device->linkedAt, at("2026-11-17T10:00:00Z"));
    // 10:00:00.5 at +03:00 is 07:00:00.500 in UTC.
    EXPECT_EQ(device->lastActiveAt, at("2026-11-18T07:00:00.500Z"));
    EXPECT_TRUE(device->isPrimary);
    EXPECT_TRUE(device->current);

    // A link start without "interval" polls every 3 s; without "expires_in" it has 0.
    const auto start = LinkStartResponse::fromJSON(parsed(R"({"token": "t"})"));
    EXPECT_EQ(start->interval, 3);
    EXPECT_EQ(start->expiresIn, 0);

    const auto approved = LinkStatus::fromJSON(parsed(R"({"status": "approved"})"));
    EXPECT_EQ(approved->status, "approved");
    // An approved status does not imply tokens: the record is still accepted and the tokens are
    // absent, so a caller has to test for them separately.
    EXPECT_EQ(approved->tokens, std::nullopt);

    const auto status = LinkStatus::fromJSON(parsed(sample<LinkStatus>()));
    EXPECT_EQ(status->tokens->accessToken, "a");
    // Nested records follow the same rule as top-level ones. The sample's token pair has only an
    // access token, so the refresh token is absent and the pair itself is kept.
    EXPECT_EQ(status->tokens->refreshToken, std::nullopt);
    EXPECT_EQ(status->account->displayName, "Ayşe");

    // Absent tenants and an empty list are not the same account.
    const auto noTenants = AccountInfo::fromJSON(parsed(R"({"email": "a@example.com"})"));
    const auto emptyTenants =
        AccountInfo::fromJSON(parsed(R"({"email": "a@example.com", "tenants": []})"));
    EXPECT_EQ(noTenants->tenants, std::nullopt);
    EXPECT_EQ(emptyTenants->tenants, std::vector<Tenant>{});
    // Equality has to tell an absent list from an empty one; otherwise the typed tests could not
    // notice a reader that mixes them up.
    EXPECT_NE(noTenants, emptyTenants);

    // A linked date that does not parse is absent; the device stands.
    const auto undated = LinkedDevice::fromJSON(parsed(R"({"id": "d", "linked_at": "dün"})"));
    EXPECT_EQ(undated->id, "d");
    EXPECT_EQ(undated->linkedAt, std::nullopt);

    // Whole numbers: integral floats count, the signed 64-bit range holds.
    const auto numbers = ErrorBody::fromJSON(parsed(R"({"retry_after": 3.0})"));
    EXPECT_EQ(numbers->retryAfter, 3);
    // Both ends of the range must come through exactly. A detour through double would spoil the
    // upper one, because 9223372036854775807 has no exact double and rounds up to a value outside
    // the range.
    EXPECT_EQ(ErrorBody::fromJSON(parsed(R"({"retry_after": -9223372036854775808})"))->retryAfter,
              INT64_MIN);
    EXPECT_EQ(ErrorBody::fromJSON(parsed(R"({"retry_after": 9223372036854775807})"))->retryAfter,
              INT64_MAX);
    // 9.3e18 is integral but lies above INT64_MAX, about 9.22e18. It becomes absent and is neither
    // wrapped nor clamped.
    EXPECT_EQ(ErrorBody::fromJSON(parsed(R"({"retry_after": 9.3e18})"))->retryAfter, std::nullopt);
}

TEST(DeskModels, EnvelopeRecordsReadAsTheServerSendsThem) {
    const auto summary = DeskSummary::fromJSON(parsed(sample<DeskSummary>()));
    // The initialiser is positional, so its numbers follow the member order of DeskSummary;
    // reordering the members changes what this line checks.
    EXPECT_EQ(*summary, (DeskSummary{3, 1, 2, 7, 4, 42}));

    // The completed count: "completed_last_30d" first, then "completed_last30d", else 0.
    struct CompletedCase {
        const char* text;
        std::int64_t count;
    } completed[] = {
        {R"({"completed_last_30d": 7, "completed_last30d": 9})", 7},
        {R"({"completed_last_30d": "7", "completed_last30d": 9})", 9},
        {R"({"completed_last_30d": null, "completed_last30d": 9})", 9},
        {R"({"completed_last30d": 9})", 9},
        {R"({"completed_last30d": "9"})", 0},
        {R"({})", 0},
    };
    // The first key wins only when it holds a whole number: the text "7" and null both fall
    // through to 9, just as a missing key does. When the second key is mistyped too, the count
    // ends at 0.
    for (const auto& c : completed)
        EXPECT_EQ(DeskSummary::fromJSON(parsed(c.text))->completedLast30d, c.count) << c.text;

    const auto envelope = EnvelopeSummary::fromJSON(parsed(
        R"({"id":"e1","title":"T","sent_at":"2026-11-17T10:00:00.1234567+00:00",
            "due_at":"2026-11-18T10:00:00Z","signed_count":1})"));
    // Only the fields present in the text are set here. Everything else keeps its default, so the
    // comparison also proves that no other field was touched.
    EnvelopeSummary expected;
    expected.id = "e1";
    expected.title = "T";
    // The seven fraction digits .1234567 are cut to .123.
    expected.sentAt = at("2026-11-17T10:00:00.123Z");
    expected.dueAt = at("2026-11-18T10:00:00Z");
    expected.signedCount = 1;
    EXPECT_EQ(envelope, expected);

    const auto page = EnvelopePage::fromJSON(parsed(R"({"items": [{"id": "e1"}], "total": 1})"));
    // Without paging keys the answer counts as page 1 with a size of 25, although it holds a
    // single item: the size is not derived from the number of rows.
    EXPECT_EQ(page->page, 1);
    EXPECT_EQ(page->pageSize, 25);
    ASSERT_EQ(page->items.size(), 1u);

    // "order" is a text on the envelope and a number on a recipient.
    const auto detail = EnvelopeDetail::fromJSON(parsed(
        R"({"order": 2, "recipients": [{"order": "2", "name": "Ali"}, {"order": 3}],
            "actions": ["sign", 1, "decline"], "documents": [{"size": 10, "pages": 1}]})"));
    // The number 2 is not turned into the text "2"; the field is simply absent.
    EXPECT_EQ(detail->order, std::nullopt);
    ASSERT_EQ(detail->recipients.size(), 2u);
    // The text "2" is not converted, so the order falls back to 0 while the name beside it is
    // kept. A mistyped field inside an element costs only that field; an element that is itself of
    // the wrong kind costs the whole list.
    EXPECT_EQ(detail->recipients[0].order, 0);
    EXPECT_EQ(detail->recipients[0].name, "Ali");
    EXPECT_EQ(detail->recipients[1].order, 3);
    // A list with one element of the wrong kind is read as empty.
    EXPECT_EQ(detail->actions, std::vector<std::string>{});
    // The refused actions do not spill over: the documents of the same envelope are read in full.
    EXPECT_EQ(detail->documents.at(0).size, 10);
    EXPECT_EQ(detail->documents.at(0).pages, 1);

    const auto full = EnvelopeDetail::fromJSON(parsed(sample<EnvelopeDetail>()));
    EXPECT_EQ(full->message, "Lütfen imzalayın");
    EXPECT_EQ(full->sender->name, "Ali");
    // Elements keep the order in which they were sent, so the second event is the viewed one.
    EXPECT_EQ(full->recentEvents.at(1).type, "viewed");

    // An array of objects that lack every key gives that many records of defaults.
    const auto blanks = EnvelopeDetail::fromJSON(parsed(R"({"recipients": [{}, {"x": 1}]})"));
    // An object with only an unknown key is still an object, so it counts as a blank recipient and
    // not as damage.
    EXPECT_EQ(blanks->recipients, std::vector<Recipient>(2));

    const auto event = UserEvent::fromJSON(parsed(R"({"seq":5,"type":"desk.summary"})"));
    EXPECT_EQ(event->seq, 5);
    EXPECT_EQ(event->type, "desk.summary");
    // A sequence number and a type are enough for an event. The other parts stay absent and do not
    // turn into records of defaults, so a caller can tell "not sent" from "sent but blank".
    EXPECT_EQ(event->at, std::nullopt);
    EXPECT_EQ(event->envelope, std::nullopt);
    EXPECT_EQ(event->summary, std::nullopt);
    const auto nested = UserEvent::fromJSON(parsed(sample<UserEvent>()));
    EXPECT_EQ(nested->envelope->id, "e1");
    EXPECT_EQ(nested->summary->awaitingMySignature, 1);

    const auto events = EventPage::fromJSON(parsed(R"({"items": [{"seq": 1}, "x", {"seq": 2}]})"));
    EXPECT_FALSE(events->hasMore);
    // The text between the two events discards both of them; the page does not come back holding
    // sequence numbers 1 and 2.
    EXPECT_TRUE(events->items.empty());

    const auto package = PackageLink::fromJSON(parsed(R"({"url": "https://p", "size": "12"})"));
    // The size given as text falls to 0 and the missing contents become an empty list, yet the
    // link as such is accepted.
    EXPECT_EQ(package->size, 0);
    EXPECT_TRUE(package->contents.empty());
}

TEST(DeskModels, SupportTicketsKeepTheServersTimeText) {
    const auto row = SupportTicketRow::fromJSON(parsed(sample<SupportTicketRow>()));
    // The word comes back unchanged. The same word under "linked_at" of a device would give an
    // absent date, because that field is parsed and this one is not.
    EXPECT_EQ(row->createdAt, "dün");
    EXPECT_EQ(row->updatedAt, "2026-11-17T10:00:00Z");
    EXPECT_TRUE(row->hasReply);
    const auto numbered = SupportTicketRow::fromJSON(parsed(R"({"created_at": 17})"));
    // The number 17 is not written out as text; only a JSON string fills this field.
    EXPECT_EQ(numbered->createdAt, std::nullopt);
    EXPECT_FALSE(numbered->hasReply);

    // The ticket list answer is an array of rows: an object with no known key is a blank row, a
    // damaged element makes the whole array no list, and an answer that is no array is not one.
    const auto rows =
        DeskJSON::listFromJSON<SupportTicketRow>(parsed(R"([{"id": "k1"}, {"x": 1}])"));
    // The lines below dereference and index the list, so the test has to stop here if it is
    // absent.
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, "k1");
    EXPECT_EQ((*rows)[1], SupportTicketRow{});
    EXPECT_EQ(DeskJSON::listFromJSON<SupportTicketRow>(parsed(R"([{"id": "k1"}, 5, {"x": 1}])")),
              std::nullopt);
    // Rows wrapped in an object under "items", the shape an event page has, are not unwrapped.
    EXPECT_EQ(DeskJSON::listFromJSON<SupportTicketRow>(parsed(R"({"items": []})")), std::nullopt);
}

TEST(DeskModels, DecodeFromTextNeverThrows) {
    EXPECT_EQ(DeskJSON::decode<Tenant>(R"({"id": "t"})")->id, "t");
    // The texts cover empty input, containers cut short, a byte that cannot occur in UTF-8, half a
    // literal, a second value after the first, and valid JSON that is not an object. Each must
    // come back as nullopt, and an escaping exception would fail the test.
    for (const char* text : {"", "{", "[1,", "{\"id\": \"\xFF\"}", "nul", "{} {}", "\"x\""})
        EXPECT_EQ(DeskJSON::decode<Tenant>(text), std::nullopt) << text;
    std::string deep(100000, '[');
    EXPECT_EQ(DeskJSON::decode<EventPage>(deep), std::nullopt);
    // With every bracket closed the text is well-formed, so the refusal can no longer come from
    // its syntax. A parser that recursed once per level could exhaust the stack on it.
    deep += std::string(100000, ']');
    EXPECT_EQ(DeskJSON::decode<EventPage>(deep), std::nullopt);
}

TEST(DeskModels, ParsingStopsAtTheDepthAndValueBudget) {
    // nested(3) gives [[[]]], which is three levels and also three values.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Counts the outer array as one value, hence the loop from 1: flat(3) gives [0,0], two numbers
    // and their array.
    const auto flat = [](std::size_t values) {
        std::string text = "[";
        for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "0" : ",0";
        return text + "]";
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each limit is tried at exactly its value and at one above it, so both are pinned as
    // inclusive. The last case is ordinary nested JSON well inside them.
    const Case cases[] = {
        {nested(DeskJSON::kMaxDepth), true},    {nested(DeskJSON::kMaxDepth + 1), false},
        {flat(DeskJSON::kMaxNodes), true},  // the array itself counts
        {flat(DeskJSON::kMaxNodes + 1), false}, {R"({"a": {"b": [1, {"c": null}]}})", true},
    };
    // Only the first 40 characters are printed on failure, because the texts at the limits can be
    // very long.
    for (const Case& c : cases)
        EXPECT_EQ(DeskJSON::parse(c.text).has_value(), c.accepted) << c.text.substr(0, 40);

    // The largest answer the client takes, all nesting or all tiny values: refused without a
    // tree being built for it (a tree of it would cost over a gigabyte).
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    // The first text is 32 Mi opening brackets. The second holds 16 Mi values at about two bytes
    // each, "0" and a comma, which comes to one byte less than 32 MiB. Both are built inside the
    // measured span, so their own memory is part of the difference.
    for (const std::string& hostile :
         {std::string(std::size_t(32) << 20, '['), flat(std::size_t(16) << 20)})
        EXPECT_EQ(DeskJSON::parse(hostile), std::nullopt);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // The texts themselves (32 MiB each) and nothing like a tree of them. AddressSanitizer keeps
    // freed memory in quarantine (256 MiB) and pads every block: it gets that much more room.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long sanitizerRoom = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The feature test sits in its own nested #if, because a preprocessor without __has_feature
    // could not parse the call within the #elif. The value is in KiB: 256 * 1024 is 256 MiB.
    constexpr long sanitizerRoom = 256 * 1024;
#else
    constexpr long sanitizerRoom = 0;
#endif
#else
    constexpr long sanitizerRoom = 0;
#endif
    // On Linux ru_maxrss is a peak in KiB, so the bound is 160 MiB without the sanitizer. A peak
    // does not fall again, which means that a tree built and freed before the second reading would
    // still be seen.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 160 * 1024 + sanitizerRoom);
}

// ---- writing ----

TEST(DeskModels, WrittenJSONIsByteExactInWireOrder) {
    struct Case {
        const char* name;
        // Keeps keys in the order in which toJSON adds them, which the byte comparison depends on;
        // a key-sorted JSON type would fail most cases.
        OrderedJson written;
        const char* expected;
    };
    EnvelopeSummary envelope;
    envelope.id = "e1";
    envelope.title = "Sözleşme \"A\"";
    envelope.status = "in_progress";
    // The absent e-mail must leave no key at all in the output, not a null.
    envelope.sender = Person{"Ali", std::nullopt};
    // 13:00:00.1239 at +03:00 is written as 10:00:00.123Z: moved to UTC and cut to three digits.
    envelope.sentAt = at("2026-11-17T13:00:00.1239+03:00");
    envelope.dueAt = at("2026-11-18T10:00:00Z");
    envelope.completedAt = at("2026-11-19T10:00:00.5Z");
    envelope.signedCount = 1;
    envelope.recipientCount = 2;
    envelope.myStatus = "pending";
    envelope.myTurnAfter = "Veli";
    envelope.documentCount = 3;
    envelope.webUrl = "https://d.example/e/e1";
    envelope.tenant = Tenant{"t1", "Kurum"};

    SupportClientContext context;
    context.appVersion = "1.2.3";
    context.build = "45";
    context.appType = "desktop";
    context.uptimeSeconds = 3600;
    context.deviceModel = "ThinkPad";
    context.osVersion = "Debian 12";
    context.timezone = "Europe/Istanbul";
    context.architecture = "x86_64";
    context.locale = "tr_TR";
    // The copy allows the same context to be written with and without disk sizes. Although they
    // are set last here, they are expected before the locale: the order comes from toJSON and not
    // from the order of assignment.
    SupportClientContext disks = context;
    disks.diskFreeBytes = 10;
    disks.diskTotalBytes = 20;

    // Counts are written even at zero, while absent values leave no key: an empty envelope still
    // has its three counts, and a default summary has five counts but no sequence. An empty list
    // and an empty text are values, so "tenants":[] and "subject":"" do appear.
    const Case cases[] = {
        {"summary with its sequence", DeskSummary{3, 1, 2, 7, 0, 42}.toJSON(),
         R"({"awaiting_my_signature":3,"not_my_turn_yet":1,"sent_in_progress":2,"completed_last30d":7,"due_soon":0,"last_event_seq":42})"},
        {"summary without a sequence", DeskSummary{}.toJSON(),
         R"({"awaiting_my_signature":0,"not_my_turn_yet":0,"sent_in_progress":0,"completed_last30d":0,"due_soon":0})"},
        {"full envelope", envelope.toJSON(),
         R"({"id":"e1","title":"Sözleşme \"A\"","status":"in_progress","sender":{"name":"Ali"},"sent_at":"2026-11-17T10:00:00.123Z","due_at":"2026-11-18T10:00:00.000Z","completed_at":"2026-11-19T10:00:00.500Z","signed_count":1,"recipient_count":2,"my_status":"pending","my_turn_after":"Veli","document_count":3,"web_url":"https://d.example/e/e1","tenant":{"id":"t1","name":"Kurum"}})"},
        {"empty envelope", EnvelopeSummary{}.toJSON(),
         R"({"signed_count":0,"recipient_count":0,"document_count":0})"},
        {"tenant", Tenant{"t1", "Kurum"}.toJSON(), R"({"id":"t1","name":"Kurum"})"},
        {"person with only a name", Person{"Ali", std::nullopt}.toJSON(), R"({"name":"Ali"})"},
        {"account without tenants", AccountInfo{"Ayşe", "a@example.com", std::nullopt}.toJSON(),
         R"({"display_name":"Ayşe","email":"a@example.com"})"},
        {"account with no tenants",
         AccountInfo{std::nullopt, std::nullopt, std::vector<Tenant>{}}.toJSON(),
         R"({"tenants":[]})"},
        {"account with tenants",
         AccountInfo{"Ayşe", std::nullopt,
                     std::vector<Tenant>{Tenant{"t1", std::nullopt}, Tenant{std::nullopt, "K"}}}
             .toJSON(),
         R"({"display_name":"Ayşe","tenants":[{"id":"t1"},{"name":"K"}]})"},
        {"link start with platform and binding",
         LinkStartRequest{std::nullopt, "linux", std::nullopt, std::nullopt, "b1"}.toJSON(),
         R"({"platform":"linux","binding":"b1"})"},
        {"empty link start", LinkStartRequest{}.toJSON(), "{}"},
        {"full link start", LinkStartRequest{"pc", "linux", "desktop", "1.0", "b"}.toJSON(),
         R"({"device_name":"pc","platform":"linux","device_kind":"desktop","app_version":"1.0","binding":"b"})"},
        {"ticket with an empty subject", SupportRequest{"", "Gövde", "bug", {}, {}, {}}.toJSON(),
         R"({"subject":"","body":"Gövde","category":"bug"})"},
        {"ticket in full", SupportRequest{"S", "B", "bug", "m1", disks, "tr"}.toJSON(),
         R"({"subject":"S","body":"B","category":"bug","attachment_media_id":"m1","client_context":{"app_version":"1.2.3","build":"45","app_type":"desktop","uptime_seconds":3600,"device_model":"ThinkPad","os_version":"Debian 12","timezone":"Europe/Istanbul","architecture":"x86_64","disk_free_bytes":10,"disk_total_bytes":20,"locale":"tr_TR"},"lang":"tr"})"},
        {"context without disk sizes", context.toJSON(),
         R"({"app_version":"1.2.3","build":"45","app_type":"desktop","uptime_seconds":3600,"device_model":"ThinkPad","os_version":"Debian 12","timezone":"Europe/Istanbul","architecture":"x86_64","locale":"tr_TR"})"},
        {"control characters and bytes that are no UTF-8",
         Person{std::string("a\x01\xFF", 3), std::nullopt}.toJSON(),
         "{\"name\":\"a\\u0001\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(DeskJSON::dump(c.written), c.expected) << c.name;
}

TEST(DeskModels, WrittenRecordsReadBackEqual) {
    // The trip goes through text and not just through the JSON tree, so dump and decode are both
    // exercised. The result is an optional, and a refusal therefore compares unequal to the
    // record.
    const auto roundTrip = [](const auto& record) {
        using T = std::decay_t<decltype(record)>;
        return DeskJSON::decode<T>(DeskJSON::dump(record.toJSON()));
    };
    const auto summary = *DeskSummary::fromJSON(parsed(sample<DeskSummary>()));
    // The sample gives the completed count as "completed_last_30d", but toJSON writes
    // "completed_last30d". The 7 survives only because the reader knows both names.
    EXPECT_EQ(roundTrip(summary), summary);
    // The default summary is written without its sequence, and the missing key has to read back as
    // the same default.
    EXPECT_EQ(roundTrip(DeskSummary{}), DeskSummary{});
    const auto envelope = *EnvelopeSummary::fromJSON(parsed(sample<EnvelopeSummary>()));
    EXPECT_EQ(roundTrip(envelope), envelope);
    EXPECT_EQ(roundTrip(EnvelopeSummary{}), EnvelopeSummary{});
    // The accounts have absent, empty and filled tenants, and each of the three states must come
    // back as itself.
    for (const auto& account : {AccountInfo{}, AccountInfo{"A", "e", std::vector<Tenant>{}},
                                *AccountInfo::fromJSON(parsed(sample<AccountInfo>()))})
        EXPECT_EQ(roundTrip(account), account);

    // A finer date comes back within a millisecond.
    EnvelopeSummary fine;
    // 1999 microseconds are 1.999 ms. Writing cuts this to .001, so the date comes back 999
    // microseconds early and is not rounded to .002.
    fine.dueAt = at("2026-11-17T10:00:00Z") + std::chrono::microseconds(1999);
    EXPECT_EQ(roundTrip(fine)->dueAt, at("2026-11-17T10:00:00.001Z"));
}
