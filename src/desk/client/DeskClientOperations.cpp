// The operations of the desk web service, each built from the client's request machinery.

#include <algorithm>
#include <array>

#include "desk/client/DeskClient.h"
#include "desk/model/DeskRandom.h"
#include "desk/model/DeskText.h"
#include "desk/model/DeskURL.h"

namespace tavremul {

namespace {

// uploadSupportImage compares its type with these as whole, case-sensitive strings, so
// "image/PNG", or a type with a parameter after it, is refused.
const std::array<std::string_view, 5> imageTypes{"image/jpeg", "image/png", "image/heic",
                                                 "image/heif", "image/webp"};

// A random (version 4) UUID in its canonical upper-case text form.
std::string newUUID() {
    Bytes bytes = DeskRandom::bytes(16);
    // The high digit of byte 6 becomes 4, the version: 0xAB turns into 0x4B. It is the first digit
    // of the third group.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant, so the fourth group starts with 8, 9, A
    // or B: 0xFF turns into 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = upperHexString(bytes);
    // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12; the last substr takes all that
    // remains from digit 20.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// The file name inside the double quotes of a Content-Disposition header: backslashes doubled,
// double quotes escaped, and CR and LF written as %0D and %0A (as browsers do), so a name can
// never end the header line or start a header of its own.
std::string quotedFileName(std::string_view name) {
    std::string out;
    // Only a lower bound, since an escaped character grows to two or three: a three-character name
    // with one double quote in it comes out as four.
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// Builds a form body with a single part named "file". The image is not searched for the boundary,
// so the caller must pass one that will not occur in it; uploadSupportImage passes a fresh random
// UUID.
Bytes multipartBody(const std::string& boundary, const std::string& type,
                    const std::string& fileName, ByteView image) {
    // The name goes in twice: quoted for readers of plain filename, and percent-encoded as UTF-8
    // in filename* for those that know the extended form. The type is written as given, so it must
    // have been checked before. The empty line at the end separates the part's headers from the
    // image bytes.
    const std::string head = "--" + boundary + "\r\nContent-Type: " + type +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             quotedFileName(fileName) + "\"; filename*=utf-8''" +
                             DeskURL::escape(fileName) + "\r\n\r\n";
    // The leading CR LF belongs to the delimiter and not to the image, so the image arrives
    // without extra bytes. The two hyphens after the boundary mark the end of the whole body.
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    Bytes body;
    body.reserve(head.size() + image.size() + tail.size());
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), image.begin(), image.end());
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

}  // namespace

// The shared path of the plain signed-in reads. The request is passed as a function and not as a
// value, so that authorized can build a fresh one when it has to send again after a token refresh.
// The status is checked before the body is decoded, so an error answer is not read as a T.
template <class T>
std::optional<T> DeskClient::authorizedRead(const std::string& address) {
    const HttpResponse response = authorized([&] { return request(address); });
    check(response);
    return decode<T>(response);
}

// Goes through send and not authorized, because its callers, the start of a device link and the
// two card sign-in steps, work without a session of this client.
template <class T>
std::optional<T> DeskClient::post(const std::string& address, const DeskJSON::OrderedJson& body) {
    const HttpResponse response = send(jsonRequest(address, body));
    check(response);
    return decode<T>(response);
}

// ---- device link and card sign-in ----

std::optional<LinkStartResponse> DeskClient::linkStart(const LinkStartRequest& start) {
    return post<LinkStartResponse>(url(config_.apiRoot, "/device-link/start"), start.toJSON());
}

// One poll of a link request. The token travels in the query and the binding in a header; the
// binding has to be the one given to linkStart, which is why DeskLink keeps one for its whole
// life.
std::optional<LinkStatus> DeskClient::linkStatus(const std::string& token,
                                                 const std::string& binding) {
    HttpRequest poll =
        request(url(config_.apiRoot, "/device-link/status?token=" + DeskURL::escape(token)));
    poll.headers.emplace_back("X-Link-Binding", binding);
    const HttpResponse response = send(std::move(poll));
    check(response);
    auto status = decode<LinkStatus>(response);
    // The tokens are stored before the status is returned, so a caller that sees "approved" can
    // make signed-in calls at once. Any other status leaves the stored tokens as they are.
    if (status && status->status == "approved") store(status->tokens);
    return status;
}

std::optional<EsignChallenge> DeskClient::esignChallenge() {
    DeskJSON::OrderedJson body = DeskJSON::OrderedJson::object();
    body["method"] = "device";
    return post<EsignChallenge>(url(config_.authRoot, "/esign/challenge"), body);
}

// The token pair is handed back and not stored: it belongs to the card session, which
// linkFromEsign can then use to obtain the tokens this client keeps. Only a 404 becomes an empty
// result; other failures reach the caller unchanged.
std::optional<TokenPair> DeskClient::esignVerify(const std::string& requestId,
                                                 const std::string& signatureBase64,
                                                 const std::string& certificateBase64) {
    DeskJSON::OrderedJson body = DeskJSON::OrderedJson::object();
    body["request_id"] = requestId;
    body["signature"] = signatureBase64;
    body["certificate"] = certificateBase64;
    try {
        return post<TokenPair>(url(config_.authRoot, "/esign/verify"), body);
    } catch (const DeskError& e) {
        if (e.status() == 404) return std::nullopt;  // no account for this card
        throw;
    }
}

// Uses a card session to link this device. What is stored is the pair in the answer, never the
// session passed in. Of the device only the name, platform and version are sent; its kind and
// binding are left out.
void DeskClient::linkFromEsign(const TokenPair& session, const LinkStartRequest& device) {
    const std::string address = url(config_.apiRoot, "/device-link/from-esign");
    DeskJSON::OrderedJson body = DeskJSON::OrderedJson::object();
    DeskJSON::putIfPresent(body, "device_name", device.deviceName);
    DeskJSON::putIfPresent(body, "platform", device.platform);
    DeskJSON::putIfPresent(body, "app_version", device.appVersion);
    HttpRequest link = jsonRequest(address, body);
    // The card session's own bearer: a 401 here ends no session of this client.
    link.headers.emplace_back("Authorization", "Bearer " + session.accessToken.value_or(""));
    const HttpResponse response = send(std::move(link));
    check(response);
    store(decode<TokenPair>(response));
}

// ---- the desk ----

DeskClient::Counts DeskClient::deskCounts(const std::optional<std::string>& etag) {
    const std::string address = url(config_.apiRoot, "/me/desk/summary");
    const HttpResponse response = authorized([&] {
        HttpRequest get = request(address);
        // An empty tag counts as no tag, so the request is then unconditional and asks for the
        // full summary.
        if (etag && !etag->empty()) get.headers.emplace_back("If-None-Match", *etag);
        return get;
    });
    // Tested before check and decode, since a 304 carries no body to decode. The empty summary
    // tells the caller to go on using the one it has, and the tag sent comes back for the next
    // call.
    if (response.status == 304) return {std::nullopt, etag};
    check(response);
    return {decode<DeskSummary>(response), response.header("ETag")};
}

// Optional filters are left out when blank instead of being sent empty. For box "completed", no
// role, query "tax", page 2 and page size 50 the query string is
// box=completed&q=tax&page=2&page_size=50&sort=completed_desc. The page numbers are passed on
// without a range check.
std::optional<EnvelopePage> DeskClient::envelopes(const std::string& box,
                                                  const std::optional<std::string>& role,
                                                  const std::optional<std::string>& query,
                                                  std::int64_t page, std::int64_t pageSize) {
    std::string path = "/me/envelopes?box=" + DeskURL::escape(box);
    if (role && !role->empty()) path += "&role=" + DeskURL::escape(*role);
    if (query) {
        // Trimmed first, so that a query of blanks alone adds no q parameter.
        const std::string_view trimmed = DeskText::trim(*query);
        if (!trimmed.empty()) path += "&q=" + DeskURL::escape(trimmed);
    }
    path += "&page=" + std::to_string(page) + "&page_size=" + std::to_string(pageSize);
    if (box == "completed") path += "&sort=completed_desc";
    return authorizedRead<EnvelopePage>(url(config_.apiRoot, path));
}

std::optional<EnvelopeDetail> DeskClient::detail(const std::string& envelopeId) {
    return authorizedRead<EnvelopeDetail>(
        url(config_.apiRoot, "/envelopes/" + DeskURL::escape(envelopeId)));
}

std::optional<PackageLink> DeskClient::package(const std::string& envelopeId) {
    return authorizedRead<PackageLink>(
        url(config_.apiRoot, "/envelopes/" + DeskURL::escape(envelopeId) + "/package"));
}

// The position is the caller's to keep and advance; nothing is remembered here between calls.
std::optional<EventPage> DeskClient::events(std::int64_t after) {
    return authorizedRead<EventPage>(
        url(config_.apiRoot, "/events?after=" + std::to_string(after)));
}

std::optional<LinkedDeviceList> DeskClient::linkedDevices() {
    return authorizedRead<LinkedDeviceList>(url(config_.apiRoot, "/linked-devices"));
}

// Finds this device's entry in the server's list, asks the server to delete it, then clears the
// local state. When there is no list, no entry marked current or no usable id, only the local
// clearing is done and no error is raised.
void DeskClient::disconnect() {
    // The site call needs the tokens, so they are forgotten only after it has been tried; but
    // they are forgotten on every path.
    try {
        const auto list = linkedDevices();
        if (!list) {
            clearLocal();
            return;
        }
        const auto current = std::find_if(list->devices.begin(), list->devices.end(),
                                          [](const LinkedDevice& d) { return d.current; });
        // An empty id would address the whole device collection: treated like no id.
        if (current == list->devices.end() || !current->id || current->id->empty()) {
            clearLocal();
            return;
        }
        const std::string address =
            url(config_.apiRoot, "/linked-devices/" + DeskURL::escape(*current->id));
        (void)authorized([&] { return request(address, "DELETE"); });  // any status will do
    } catch (...) {
        // Also reached when reading the list failed. The failure is passed on, so the caller
        // learns that the server may still list the device although this side has forgotten it.
        clearLocal();
        throw;
    }
    clearLocal();
}

// ---- support ----

std::optional<SupportTicketDetail> DeskClient::openSupportTicket(const SupportRequest& ticket) {
    // Built once, outside the function given to authorized, so that a repeated request carries the
    // same ticket.
    const DeskJSON::OrderedJson body = ticket.toJSON();
    const std::string address = url(config_.apiRoot, "/support/tickets");
    const HttpResponse response = authorized([&] { return jsonRequest(address, body); });
    check(response);
    return decode<SupportTicketDetail>(response);
}

std::optional<std::vector<SupportTicketRow>> DeskClient::supportTickets() {
    return authorizedRead<std::vector<SupportTicketRow>>(url(config_.apiRoot, "/support/tickets"));
}

std::optional<SupportTicketDetail> DeskClient::supportTicket(const std::string& id) {
    return authorizedRead<SupportTicketDetail>(
        url(config_.apiRoot, "/support/tickets/" + DeskURL::escape(id)));
}

// All three checks come before any network use. Their order decides the error when several apply:
// an empty image of an unknown type is reported as empty. An image of exactly maxImageBytes is
// still accepted.
std::string DeskClient::uploadSupportImage(ByteView image, const std::string& type,
                                           const std::optional<std::string>& name) {
    if (image.empty()) throw DeskError::mediaEmpty();
    if (image.size() > maxImageBytes) throw DeskError::mediaTooLarge();
    if (std::find(imageTypes.begin(), imageTypes.end(), type) == imageTypes.end())
        throw DeskError::mediaUnsupported();
    const std::string address = url(config_.apiRoot, "/media/image");
    const std::string fileName = name && !name->empty() ? *name : "screenshot";
    // Made once per upload and used in both the body and the Content-Type header. The two must
    // agree, or the server cannot find the part.
    const std::string boundary = newUUID();
    const Bytes body = multipartBody(boundary, type, fileName, image);
    const HttpResponse response = authorized([&] {
        HttpRequest upload = request(address, "POST");
        upload.headers.emplace_back("Content-Type",
                                    "multipart/form-data; boundary=\"" + boundary + "\"");
        upload.body = body;  // a retry after a refresh sends the same bytes
        return upload;
    });
    check(response);
    const auto media = decode<MediaResponse>(response);
    // An upload that succeeded without an id is useless to the caller, who needs it to refer to
    // the image, so it counts as a bad answer.
    if (!media || !media->id || media->id->empty()) throw DeskError::badResponse(502);
    return *media->id;
}

// ---- package download ----

Bytes DeskClient::download(const std::string& address) {
    // Checked before anything is sent: the address must name a host, and plain http may only go
    // to this machine: a loopback address literal or "localhost", which the HTTP client answers
    // itself with the loopback addresses, never asking a name resolver. No other scheme at all.
    const auto parts = DeskURL::parse(address);
    // The lines below dereference scheme and host and rely on this test.
    if (!parts || !parts->scheme || !parts->host || parts->host->empty())
        throw DeskError::badDownloadURL();
    // Schemes are compared in lower case, so "HTTPS" passes like "https".
    const std::string scheme = DeskText::asciiLower(*parts->scheme);
    if (scheme != "https" && !(scheme == "http" && DeskURL::isLoopback(*parts->host)))
        throw DeskError::badDownloadURL();
    HttpRequest get = request(address);
    // The whole body is held in memory and returned as bytes, so its size is capped before the
    // request is sent.
    get.maxBodyBytes = maxDownloadBytes;
    const HttpResponse response = send(std::move(get));
    check(response);
    return response.body;
}

}  // namespace tavremul
