/*
 * Converts support tickets between records and JSON: the request and its client context are only
 * written, the list row and the full ticket only read. Writing adds members in the order of the
 * statements, and the ordered JSON type keeps that order. Reading fails only when the value is not
 * an object; each member is otherwise taken on its own.
 */
#include "desk/model/DeskSupportModels.h"

namespace tavremul {

using namespace DeskJSON;

OrderedJson SupportClientContext::toJSON() const {
    // Starting from an explicit object makes a context with no fields write {} instead of null.
    OrderedJson out = OrderedJson::object();
    putIfPresent(out, "app_version", appVersion);
    putIfPresent(out, "build", build);
    putIfPresent(out, "app_type", appType);
    putIfPresent(out, "uptime_seconds", uptimeSeconds);
    putIfPresent(out, "device_model", deviceModel);
    putIfPresent(out, "os_version", osVersion);
    putIfPresent(out, "timezone", timezone);
    putIfPresent(out, "architecture", architecture);
    putIfPresent(out, "disk_free_bytes", diskFreeBytes);
    putIfPresent(out, "disk_total_bytes", diskTotalBytes);
    putIfPresent(out, "locale", locale);
    return out;
}

OrderedJson SupportRequest::toJSON() const {
    OrderedJson out = OrderedJson::object();
    out["subject"] = subject;
    out["body"] = body;
    out["category"] = category;
    putIfPresent(out, "attachment_media_id", attachmentMediaId);
    // Goes to the template overload, which calls the context's own toJSON. A context that is
    // present but has no fields still writes "client_context": {}.
    putIfPresent(out, "client_context", clientContext);
    putIfPresent(out, "lang", lang);
    return out;
}

std::optional<SupportTicketRow> SupportTicketRow::fromJSON(const Json& value) {
    // The only failure: {} is accepted and gives a row with every text absent and hasReply false.
    if (!value.is_object()) return std::nullopt;
    SupportTicketRow out;
    out.id = text(value, "id");
    out.category = text(value, "category");
    out.subject = text(value, "subject");
    out.status = text(value, "status");
    out.createdAt = text(value, "created_at");
    out.updatedAt = text(value, "updated_at");
    out.hasReply = flag(value, "has_reply");
    return out;
}

std::optional<SupportTicketDetail> SupportTicketDetail::fromJSON(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    SupportTicketDetail out;
    out.id = text(value, "id");
    out.category = text(value, "category");
    out.subject = text(value, "subject");
    out.body = text(value, "body");
    out.status = text(value, "status");
    out.lang = text(value, "lang");
    out.attachmentMediaId = text(value, "attachment_media_id");
    // Absent both when the member is missing and when it is null, so the two cannot be told apart
    // afterwards.
    out.adminReply = text(value, "admin_reply");
    out.createdAt = text(value, "created_at");
    out.updatedAt = text(value, "updated_at");
    out.repliedAt = text(value, "replied_at");
    return out;
}

}  // namespace tavremul
