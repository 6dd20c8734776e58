#pragma once

// The records with which support tickets are opened and read through a linked desk account. The
// times of a ticket stay the server's text and are never parsed. Fields are in wire order.

#include <cstdint>
#include <optional>
#include <string>

#include "desk/model/DeskJSON.h"

namespace tavremul {

// The technical context of this machine that may travel with a ticket (written only; every
// field only when present).
struct SupportClientContext {
    std::optional<std::string> appVersion;       // "app_version"
    std::optional<std::string> build;            // "build"
    std::optional<std::string> appType;          // "app_type"
    std::optional<std::int64_t> uptimeSeconds;   // "uptime_seconds"
    std::optional<std::string> deviceModel;      // "device_model"
    std::optional<std::string> osVersion;        // "os_version"
    std::optional<std::string> timezone;         // "timezone"
    std::optional<std::string> architecture;     // "architecture"
    std::optional<std::int64_t> diskFreeBytes;   // "disk_free_bytes"
    std::optional<std::int64_t> diskTotalBytes;  // "disk_total_bytes"
    std::optional<std::string> locale;           // "locale"

    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const SupportClientContext&) const = default;
};

// The body that opens a ticket (written only). Subject, body and category are always written,
// also when empty.
struct SupportRequest {
    std::string subject;                                // "subject"
    std::string body;                                   // "body"
    std::string category;                               // "category"
    std::optional<std::string> attachmentMediaId;       // "attachment_media_id"
    std::optional<SupportClientContext> clientContext;  // "client_context"
    std::optional<std::string> lang;                    // "lang"

    DeskJSON::OrderedJson toJSON() const;
    bool operator==(const SupportRequest&) const = default;
};

// One ticket as the ticket list gives it.
struct SupportTicketRow {
    std::optional<std::string> id;         // "id"
    std::optional<std::string> category;   // "category"
    std::optional<std::string> subject;    // "subject"
    std::optional<std::string> status;     // "status"
    std::optional<std::string> createdAt;  // "created_at", the server's text
    std::optional<std::string> updatedAt;  // "updated_at", the server's text
    bool hasReply = false;                 // "has_reply"

    static std::optional<SupportTicketRow> fromJSON(const DeskJSON::Json& value);
    bool operator==(const SupportTicketRow&) const = default;
};

// One ticket in full; also the answer to opening a ticket.
struct SupportTicketDetail {
    std::optional<std::string> id;                 // "id"
    std::optional<std::string> category;           // "category"
    std::optional<std::string> subject;            // "subject"
    std::optional<std::string> body;               // "body"
    std::optional<std::string> status;             // "status"
    std::optional<std::string> lang;               // "lang"
    std::optional<std::string> attachmentMediaId;  // "attachment_media_id"
    std::optional<std::string> adminReply;         // "admin_reply": the support team's answer
    std::optional<std::string> createdAt;          // "created_at", the server's text
    std::optional<std::string> updatedAt;          // "updated_at", the server's text
    std::optional<std::string> repliedAt;          // "replied_at", the server's text

    static std::optional<SupportTicketDetail> fromJSON(const DeskJSON::Json& value);
    bool operator==(const SupportTicketDetail&) const = default;
};

}  // namespace tavremul
