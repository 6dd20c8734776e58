/*
 * Turns a multipart/form-data body into a map from lower-cased field names to byte ranges. Both
 * constructors check the content type and size first, then store the body in `body_`, and only
 * then run `read`, because the map's views point into that stored body. `read` hops from delimiter
 * to delimiter and asks `dispositionValue` for each part's field name. The lookups `text` and
 * `data` both go through `view` and copy what it finds.
 */
#include "localservices/http/MultipartForm.h"

#include <string.h>

#include <algorithm>

#include "foundation/DER.h"
#include "foundation/Utf8.h"
#include "signature/SigningError.h"

namespace tavremul {

namespace {

// The fixed texts of the local signing API's form reader (wire texts, not looked up).
constexpr const char* notMultipartText = "\u0130stek multipart/form-data olmal\u0131.";
constexpr const char* tooLargeText = "Dosya 64 MB s\u0131n\u0131r\u0131n\u0131 a\u015f\u0131yor.";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The result is a window into the caller's text, so it must not outlive that text.
std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimQuotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// First occurrence of `needle` in body[from, end), or npos. memmem is linear in the worst case
// for the needle lengths a head can carry, so a hostile boundary cannot make this quadratic.
std::size_t find(ByteView body, std::size_t from, std::string_view needle) {
    // Keeps the unsigned subtraction below from wrapping when a search would start past the end.
    if (from > body.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    // An empty view may carry a null pointer, which memmem must not see.
    if (body.size() - from < needle.size()) return std::string_view::npos;
    const void* hit = memmem(body.data() + from, body.size() - from, needle.data(), needle.size());
    if (!hit) return std::string_view::npos;
    // The offset counts from the start of the body, not from `from`, so callers can use it
    // directly as their next position.
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - body.data());
}

}  // namespace

MultipartForm::MultipartForm(const ServerRequest& request) {
    const std::string boundary =
        accept(request.header("content-type").value_or(std::string()), request.body.size());
    body_ = request.body;  // shares the request's bytes
    read(boundary);
}

MultipartForm::MultipartForm(std::string_view contentType, ByteView body) {
    const std::string boundary = accept(contentType, body.size());
    // Must come before `read`: the parts have to point into the form's own body, not into the
    // caller's `body` argument.
    body_ = body;
    read(boundary);
}

// For `multipart/form-data; boundary="aB"; x=1` the text after the nine characters of `boundary=`
// is `"aB"; x=1`, which is cut at the semicolon and stripped of quotes to give aB. The value comes
// from the original text because its letter case matters when the body is searched.
std::optional<std::string> MultipartForm::boundary(std::string_view contentType) {
    const std::string lower = utf8::asciiLower(contentType);
    // With position 0, rfind tests the start of the text only.
    if (lower.rfind("multipart/form-data", 0) != 0) return std::nullopt;
    const std::size_t at = lower.find("boundary=");
    if (at == std::string::npos) return std::nullopt;
    // ASCII lower-casing keeps every byte position, so the offset holds in the original text.
    std::string_view value = trimSpace(contentType.substr(at + 9));
    if (const std::size_t semicolon = value.find(';'); semicolon != std::string_view::npos) {
        value = value.substr(0, semicolon);
    }
    return std::string(trimQuotes(value));
}

std::string MultipartForm::accept(std::string_view contentType, std::size_t bodySize) {
    const auto found = boundary(contentType);
    if (!found) throw SigningError(notMultipartText);
    // A body of exactly `maxBodyBytes` still passes.
    if (bodySize > maxBodyBytes) throw SigningError(tooLargeText);
    return *found;
}

// With boundary ab, a part holding 1234 lies between a blank line and CR LF `--ab`. `dataStart` is
// the offset of the 1, `next` is `dataStart` + 6, and the stored length is `next` - 2 -
// `dataStart` = 4.
void MultipartForm::read(const std::string& boundary) {
    const ByteView body = body_.view();
    const std::string delimiter = "--" + boundary;
    const std::size_t first = find(body, 0, delimiter);
    // A body without the delimiter is not an error; the form simply has no parts.
    if (first == std::string_view::npos) return;

    std::size_t position = first + delimiter.size();
    for (;;) {
        // `position` is the end of a match here, so it is at most the body's size and the
        // subtraction cannot wrap.
        if (body.size() - position >= 2 && body[position] == '-' && body[position + 1] == '-') {
            break;  // the closing delimiter
        }
        position += 2;  // the line break after the delimiter, not examined
        // A body that ends right after a delimiter puts `position` two past the end.
        if (position > body.size()) break;
        const std::size_t headEnd = find(body, position, "\r\n\r\n");
        if (headEnd == std::string_view::npos) break;
        const std::size_t dataStart = headEnd + 4;
        const std::size_t next = find(body, dataStart, delimiter);
        if (next == std::string_view::npos) break;  // a part without a following delimiter

        const std::string header = DER::utf8Text(body.subspan(position, headEnd - position));
        // An empty field has `next` equal to `dataStart` + 2 and is kept with length 0. Anything
        // shorter would make the length wrap around, so such a part is skipped, as is one without
        // a name.
        if (const auto name = dispositionValue(header, "name"); name && next >= dataStart + 2) {
            // The line break before the next delimiter is not part of the data.
            parts_[utf8::asciiLower(*name)] = body.subspan(dataStart, next - 2 - dataStart);
        }
        position = next + delimiter.size();
    }
}

// Splits each content-disposition line at semicolons and takes the first piece that begins with
// the parameter and an equals sign. Asked for name, it passes over `filename="a.xml"`, since the
// piece has to start with the parameter, and returns pin for `name="pin"`.
std::optional<std::string> MultipartForm::dispositionValue(std::string_view headerText,
                                                           std::string_view parameter) {
    std::size_t lineStart = 0;
    while (lineStart <= headerText.size()) {
        std::size_t lineEnd = headerText.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = headerText.size();
        const std::string_view line = headerText.substr(lineStart, lineEnd - lineStart);
        if (utf8::asciiLower(line).rfind("content-disposition", 0) == 0) {
            std::size_t pieceStart = 0;
            while (pieceStart <= line.size()) {
                std::size_t pieceEnd = line.find(';', pieceStart);
                if (pieceEnd == std::string_view::npos) pieceEnd = line.size();
                const std::string_view piece =
                    trimSpace(line.substr(pieceStart, pieceEnd - pieceStart));
                const std::string lower = utf8::asciiLower(piece);
                if (lower.size() > parameter.size() &&
                    lower.compare(0, parameter.size(), parameter) == 0 &&
                    lower[parameter.size()] == '=') {
                    // Cut from `piece` rather than `lower`, so the value keeps its letter case.
                    return std::string(trimQuotes(piece.substr(parameter.size() + 1)));
                }
                pieceStart = pieceEnd + 1;
            }
        }
        // After the last line this lies beyond the text's size, which ends the loop.
        lineStart = lineEnd + 2;
    }
    return std::nullopt;
}

std::optional<std::string> MultipartForm::text(std::string_view name) const {
    const auto part = view(name);
    if (!part) return std::nullopt;
    return DER::utf8Text(*part);
}

std::optional<Bytes> MultipartForm::data(std::string_view name) const {
    const auto part = view(name);
    if (!part) return std::nullopt;
    return Bytes(part->begin(), part->end());
}

std::optional<ByteView> MultipartForm::view(std::string_view name) const {
    // Keys were lower-cased when stored, so the lookup has to do the same.
    const auto it = parts_.find(utf8::asciiLower(name));
    if (it == parts_.end()) return std::nullopt;
    return it->second;
}

}  // namespace tavremul
