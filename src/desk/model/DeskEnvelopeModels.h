#pragma once

// The records of a desk source describing the user's signing work: the desk counts, envelopes (a
// list row, a page of rows, the full detail with documents, recipients and recent events), the
// signed package's download link and table of contents, and the account events of the event
// stream. Fields are in wire order; fromJSON never fails on a field (see DeskJSON.h) and gives
// nothing only when the value is not a JSON object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/model/DeskAccountModels.h"
#include "desk/model/DeskJSON.h"

namespace tavremul {

// The counts of the user's desk. Read and written (the desk cache keeps it).
struct DeskSummary {
    std::int64_t awaitingMySignature = 0;      // "awaiting_my_signature"
    std::int64_t notMyTurnYet = 0;             // "not_my_turn_yet"
    std::int64_t sentInProgress = 0;           // "sent_in_progress"
    std::int64_t completedLast30d = 0;         // read "completed_last_30d", else
                                               // "completed_last30d"; written "completed_last30d"
    std::int64_t dueSoon = 0;                  // "due_soon"
    std::optional<std::int64_t> lastEventSeq;  // "last_event_seq"

    static std::optional<DeskSummary> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const DeskSummary&) const = default;
};

// One envelope as a list shows it. Read and written (the desk cache keeps its lists); dates are
// written with three fraction digits in UTC.
struct EnvelopeSummary {
    std::optional<std::string> id;                   // "id"
    std::optional<std::string> title;                // "title"
    std::optional<std::string> status;               // "status"
    std::optional<Person> sender;                    // "sender"
    std::optional<DeskJSON::TimePoint> sentAt;       // "sent_at"
    std::optional<DeskJSON::TimePoint> dueAt;        // "due_at"
    std::optional<DeskJSON::TimePoint> completedAt;  // "completed_at"
    std::int64_t signedCount = 0;                    // "signed_count"
    std::int64_t recipientCount = 0;                 // "recipient_count"
    std::optional<std::string> myStatus;             // "my_status"
    std::optional<std::string> myTurnAfter;          // "my_turn_after"
    std::int64_t documentCount = 0;                  // "document_count"
    std::optional<std::string> webUrl;               // "web_url": the envelope on the web site
    std::optional<Tenant> tenant;                    // "tenant"

    static std::optional<EnvelopeSummary> fromJSON(const DeskJSON::Json& value);
    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const EnvelopeSummary&) const = default;
};

// One page of an envelope list.
struct EnvelopePage {
    std::vector<EnvelopeSummary> items;  // "items"
    std::int64_t total = 0;              // "total": envelopes in the whole list
    std::int64_t page = 1;               // "page", from 1
    std::int64_t pageSize = 25;          // "page_size"

    static std::optional<EnvelopePage> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EnvelopePage&) const = default;
};

// One document of an envelope.
struct EnvelopeDocument {
    std::optional<std::string> id;           // "id"
    std::optional<std::string> filename;     // "filename"
    std::optional<std::string> contentType;  // "content_type"
    std::int64_t size = 0;                   // "size", bytes
    std::optional<std::int64_t> pages;       // "pages"
    std::optional<std::string> sha256;       // "sha256", as the server gives it
    std::optional<std::string> format;       // "format"
    std::int64_t revision = 0;               // "revision"

    static std::optional<EnvelopeDocument> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EnvelopeDocument&) const = default;
};

// One recipient of an envelope.
struct Recipient {
    std::optional<std::string> id;                  // "id"
    std::optional<std::string> name;                // "name"
    std::optional<std::string> email;               // "email"
    std::optional<std::string> role;                // "role"
    std::int64_t order = 0;                         // "order"
    std::optional<std::string> status;              // "status"
    bool isMe = false;                              // "is_me"
    std::optional<std::string> accountState;        // "account_state"
    std::optional<DeskJSON::TimePoint> signedAt;    // "signed_at"
    std::optional<std::string> declinedReason;      // "declined_reason"
    std::optional<Person> delegatedTo;              // "delegated_to"
    std::optional<std::string> certificateSubject;  // "certificate_subject"

    static std::optional<Recipient> fromJSON(const DeskJSON::Json& value);
    bool operator==(const Recipient&) const = default;
};

// One entry of an envelope's recent history.
struct EnvelopeEvent {
    std::optional<std::string> id;              // "id"
    std::optional<std::string> type;            // "type"
    std::optional<DeskJSON::TimePoint> at;      // "at"
    std::optional<Person> actor;                // "actor"
    std::optional<std::string> documentId;      // "document_id"
    std::optional<std::string> documentSha256;  // "document_sha256"
    std::optional<std::string> detailKey;       // "detail_key"

    static std::optional<EnvelopeEvent> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EnvelopeEvent&) const = default;
};

// One envelope in full: the fields of EnvelopeSummary but documentCount, then its own.
struct EnvelopeDetail {
    std::optional<std::string> id;                   // "id"
    std::optional<std::string> title;                // "title"
    std::optional<std::string> status;               // "status"
    std::optional<Person> sender;                    // "sender"
    std::optional<DeskJSON::TimePoint> sentAt;       // "sent_at"
    std::optional<DeskJSON::TimePoint> dueAt;        // "due_at"
    std::optional<DeskJSON::TimePoint> completedAt;  // "completed_at"
    std::int64_t signedCount = 0;                    // "signed_count"
    std::int64_t recipientCount = 0;                 // "recipient_count"
    std::optional<std::string> myStatus;             // "my_status"
    std::optional<std::string> myTurnAfter;          // "my_turn_after"
    std::optional<std::string> webUrl;               // "web_url"
    std::optional<Tenant> tenant;                    // "tenant"
    std::optional<std::string> message;              // "message"
    std::optional<std::string> order;                // "order": a text here
    std::vector<EnvelopeDocument> documents;         // "documents"
    std::vector<Recipient> recipients;               // "recipients"
    std::vector<EnvelopeEvent> recentEvents;         // "recent_events"
    std::vector<std::string> actions;                // "actions"

    static std::optional<EnvelopeDetail> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EnvelopeDetail&) const = default;
};

// One entry of a package's table of contents.
struct PackageItem {
    std::optional<std::string> name;    // "name"
    std::optional<std::string> kind;    // "kind"
    std::optional<std::string> sha256;  // "sha256"
    std::optional<std::string> level;   // "level"

    static std::optional<PackageItem> fromJSON(const DeskJSON::Json& value);
    bool operator==(const PackageItem&) const = default;
};

// Where to download an envelope's signed package, and what it holds.
struct PackageLink {
    std::optional<std::string> url;                // "url"
    std::optional<DeskJSON::TimePoint> expiresAt;  // "expires_at"
    std::optional<std::string> sha256;  // "sha256": hex or Base64, as the server gives it
    std::int64_t size = 0;              // "size", bytes
    std::vector<PackageItem> contents;  // "contents"

    static std::optional<PackageLink> fromJSON(const DeskJSON::Json& value);
    bool operator==(const PackageLink&) const = default;
};

// One event of the user's account (event stream or missed-events request).
struct UserEvent {
    std::int64_t seq = 0;                     // "seq"
    std::optional<std::string> type;          // "type"
    std::optional<DeskJSON::TimePoint> at;    // "at"
    std::optional<EnvelopeSummary> envelope;  // "envelope"
    std::optional<DeskSummary> summary;       // "summary"

    static std::optional<UserEvent> fromJSON(const DeskJSON::Json& value);
    bool operator==(const UserEvent&) const = default;
};

// One answer of the missed-events request.
struct EventPage {
    std::vector<UserEvent> items;  // "items"
    bool hasMore = false;          // "has_more"

    static std::optional<EventPage> fromJSON(const DeskJSON::Json& value);
    bool operator==(const EventPage&) const = default;
};

}  // namespace tavremul
