/*
 * Converts between desk-source JSON and the records for envelopes, desk counts, signed packages
 * and account events. List rows and full envelopes fill their common fields through one shared
 * template, then add their own. Data nests from the outside in: an event page holds user events,
 * and a user event may carry an envelope row and a set of desk counts. Only the desk counts and
 * the list row can be written back, and their writers must use keys that their readers accept.
 * Missing counts become fixed defaults, while fields left optional keep absence visible.
 */
#include "desk/model/DeskEnvelopeModels.h"

namespace tavremul {

using namespace DeskJSON;

namespace {

// The fields an envelope list row and the full envelope share, with the same keys and defaults.
template <class Envelope>
void readEnvelopeHead(const Json& value, Envelope& out) {
    // The two envelope types have no common base; the template works because their members have
    // the same names. A field added here must therefore exist in both, which is why the document
    // count is read outside.
    out.id = text(value, "id");
    out.title = text(value, "title");
    out.status = text(value, "status");
    out.sender = record<Person>(value, "sender");
    out.sentAt = date(value, "sent_at");
    out.dueAt = date(value, "due_at");
    out.completedAt = date(value, "completed_at");
    // A missing count becomes 0, so a recipient count of 0 can also mean that none was given;
    // check it before dividing by it.
    out.signedCount = integer(value, "signed_count").value_or(0);
    out.recipientCount = integer(value, "recipient_count").value_or(0);
    out.myStatus = text(value, "my_status");
    out.myTurnAfter = text(value, "my_turn_after");
    out.webUrl = text(value, "web_url");
    out.tenant = record<Tenant>(value, "tenant");
}

}  // namespace

std::optional<DeskSummary> DeskSummary::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    DeskSummary out;
    out.awaitingMySignature = integer(value, "awaiting_my_signature").value_or(0);
    out.notMyTurnYet = integer(value, "not_my_turn_yet").value_or(0);
    out.sentInProgress = integer(value, "sent_in_progress").value_or(0);
    // Servers spell the completed count both ways; the one with the extra "_" wins.
    auto completed = integer(value, "completed_last_30d");
    // Runs only when the first key gave no number. With 4 under "completed_last_30d" and 9 under
    // "completed_last30d" the result is 4, and a 0 under the first key also wins, because the test
    // is for presence and not for the value.
    if (!completed) completed = integer(value, "completed_last30d");
    out.completedLast30d = completed.value_or(0);
    out.dueSoon = integer(value, "due_soon").value_or(0);
    // No fallback here, so an unknown sequence number is not mistaken for event 0.
    out.lastEventSeq = integer(value, "last_event_seq");
    return out;
}

OrderedJson DeskSummary::toJSON() const {
    OrderedJson out = OrderedJson::object();
    out["awaiting_my_signature"] = awaitingMySignature;
    out["not_my_turn_yet"] = notMyTurnYet;
    out["sent_in_progress"] = sentInProgress;
    // Written under the second spelling only. A stored 7 still reads back as 7, because fromJSON
    // finds nothing under the first key and falls back to this one.
    out["completed_last30d"] = completedLast30d;
    out["due_soon"] = dueSoon;
    putIfPresent(out, "last_event_seq", lastEventSeq);
    return out;
}

std::optional<EnvelopeSummary> EnvelopeSummary::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EnvelopeSummary out;
    readEnvelopeHead(value, out);
    // Read apart from the shared head because EnvelopeDetail has no such member.
    out.documentCount = integer(value, "document_count").value_or(0);
    return out;
}

OrderedJson EnvelopeSummary::toJSON() const {
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "id", id);
    putIfPresent(out, "title", title);
    putIfPresent(out, "status", status);
    putIfPresent(out, "sender", sender);
    putIfPresent(out, "sent_at", sentAt);
    putIfPresent(out, "due_at", dueAt);
    putIfPresent(out, "completed_at", completedAt);
    // Counts are written even when they are 0, unlike the optional fields around them, which are
    // left out when absent.
    out["signed_count"] = signedCount;
    out["recipient_count"] = recipientCount;
    putIfPresent(out, "my_status", myStatus);
    putIfPresent(out, "my_turn_after", myTurnAfter);
    // OrderedJson keeps the order of insertion, so the place of this line between "my_turn_after"
    // and "web_url" decides where the key appears in the output.
    out["document_count"] = documentCount;
    putIfPresent(out, "web_url", webUrl);
    putIfPresent(out, "tenant", tenant);
    return out;
}

std::optional<EnvelopePage> EnvelopePage::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EnvelopePage out;
    out.items = list<EnvelopeSummary>(value, "items");
    // Independent of the rows read: three items without a "total" give 0, so the total is no bound
    // for walking the items.
    out.total = integer(value, "total").value_or(0);
    // Pages count from 1, so a reply that names no page is taken as the first one. This fallback
    // and the page size repeat the initial values in the header and should change with them.
    out.page = integer(value, "page").value_or(1);
    out.pageSize = integer(value, "page_size").value_or(25);
    return out;
}

std::optional<EnvelopeDocument> EnvelopeDocument::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EnvelopeDocument out;
    out.id = text(value, "id");
    out.filename = text(value, "filename");
    out.contentType = text(value, "content_type");
    out.size = integer(value, "size").value_or(0);
    // Left optional, so an unknown page count differs from 0, whereas a missing size just above
    // does become 0.
    out.pages = integer(value, "pages");
    out.sha256 = text(value, "sha256");
    out.format = text(value, "format");
    out.revision = integer(value, "revision").value_or(0);
    return out;
}

std::optional<Recipient> Recipient::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Recipient out;
    out.id = text(value, "id");
    out.name = text(value, "name");
    out.email = text(value, "email");
    out.role = text(value, "role");
    // A number here, while the key of the same name on the full envelope is read as text.
    out.order = integer(value, "order").value_or(0);
    out.status = text(value, "status");
    out.isMe = flag(value, "is_me");
    out.accountState = text(value, "account_state");
    out.signedAt = date(value, "signed_at");
    out.declinedReason = text(value, "declined_reason");
    out.delegatedTo = record<Person>(value, "delegated_to");
    out.certificateSubject = text(value, "certificate_subject");
    return out;
}

std::optional<EnvelopeEvent> EnvelopeEvent::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EnvelopeEvent out;
    out.id = text(value, "id");
    out.type = text(value, "type");
    out.at = date(value, "at");
    out.actor = record<Person>(value, "actor");
    out.documentId = text(value, "document_id");
    out.documentSha256 = text(value, "document_sha256");
    out.detailKey = text(value, "detail_key");
    return out;
}

std::optional<EnvelopeDetail> EnvelopeDetail::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EnvelopeDetail out;
    // Fills the same fields, with the same defaults, as a list row gets; the lines below add what
    // only the full envelope has.
    readEnvelopeHead(value, out);
    out.message = text(value, "message");
    out.order = text(value, "order");
    out.documents = list<EnvelopeDocument>(value, "documents");
    out.recipients = list<Recipient>(value, "recipients");
    out.recentEvents = list<EnvelopeEvent>(value, "recent_events");
    out.actions = texts(value, "actions");
    return out;
}

std::optional<PackageItem> PackageItem::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    PackageItem out;
    out.name = text(value, "name");
    out.kind = text(value, "kind");
    out.sha256 = text(value, "sha256");
    out.level = text(value, "level");
    return out;
}

std::optional<PackageLink> PackageLink::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    PackageLink out;
    out.url = text(value, "url");
    // Only stored; nothing here compares it with the clock, so a link that has already expired
    // still gives a record.
    out.expiresAt = date(value, "expires_at");
    out.sha256 = text(value, "sha256");
    // A size of 0 may mean that the server gave none, so it does not show that the package is
    // empty.
    out.size = integer(value, "size").value_or(0);
    out.contents = list<PackageItem>(value, "contents");
    return out;
}

std::optional<UserEvent> UserEvent::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    UserEvent out;
    // An event without a number gets 0 and is still returned, so code that orders events or tracks
    // the last one seen must allow for 0.
    out.seq = integer(value, "seq").value_or(0);
    out.type = text(value, "type");
    out.at = date(value, "at");
    // The envelope and the counts are read independently of the type and of each other; an event
    // can have both, one or neither.
    out.envelope = record<EnvelopeSummary>(value, "envelope");
    out.summary = record<DeskSummary>(value, "summary");
    return out;
}

std::optional<EventPage> EventPage::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    EventPage out;
    out.items = list<UserEvent>(value, "items");
    // The page has no cursor of its own; the only positions it holds are the sequence numbers of
    // its items.
    out.hasMore = flag(value, "has_more");
    return out;
}

}  // namespace tavremul
