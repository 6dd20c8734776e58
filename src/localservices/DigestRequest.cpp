/*
 * Checks the body of a hash-signing request and turns it into normalised items. parse() takes the
 * entries in order and returns at the first failing check, so a request is accepted whole or not
 * at all; it uses hex() to bring each document hash to one form. grouped() is a separate helper
 * that spaces a text out for reading.
 */
#include "localservices/DigestRequest.h"

#include <nlohmann/json.hpp>

#include "foundation/Bytes.h"
#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A text member, or nothing when it is absent or of another type.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::variant<DigestRequest, DigestRequest::Failure> DigestRequest::parse(ByteView body) {
    auto fail = [](const char* code) { return Failure{code}; };
    // The last argument turns exceptions off, so malformed input comes back as a discarded value.
    nlohmann::json root = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (root.is_discarded()) return fail("BAD_JSON");
    if (!root.is_object()) return fail("NO_ITEMS");
    auto items = root.find("items");
    if (items == root.end() || !items->is_array() || items->empty()) return fail("NO_ITEMS");
    if (items->size() > maxItems) return fail("TOO_MANY_ITEMS");

    DigestRequest request;
    for (const auto& entry : *items) {
        if (!entry.is_object()) return fail("NO_ITEMS");

        // An algorithm that is absent or not a string counts as SHA256. Hyphens and letter case
        // are ignored, so "sha-256" passes too.
        std::string algorithm = textMember(entry, "digest_algorithm").value_or("SHA256");
        std::string folded;
        for (char c : algorithm) {
            if (c != '-') folded.push_back(ServiceText::asciiUpper(c));
        }
        if (folded != "SHA256") return fail("DIGEST_ALGORITHM_NOT_SUPPORTED");

        auto digestText = textMember(entry, "digest_b64");
        std::optional<Bytes> digest = digestText ? parseBase64(*digestText) : std::nullopt;
        if (!digest || digest->size() != 32) return fail("BAD_DIGEST");

        std::string name(ServiceText::trim(textMember(entry, "document_name").value_or(""), true));
        if (name.empty() || ServiceText::scalarCount(name) > maxDocumentName) {
            return fail("DOCUMENT_NAME_REQUIRED");
        }

        auto hash = hex(textMember(entry, "document_sha256"));
        if (!hash) return fail("BAD_DOCUMENT_HASH");

        request.items.push_back(Item{std::move(*digest), std::move(name), std::move(*hash)});
    }
    return request;
}

std::optional<std::string> DigestRequest::hex(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = ServiceText::trim(*text, true);
    if (t.empty()) return std::nullopt;
    // Hexadecimal is tried first because 64 such digits are also Base64 characters and would
    // decode to 48 bytes, which the size check refuses. A padded Base64 hash of 32 bytes has 44
    // characters.
    if (t.size() == 64) {
        bool allHex = true;
        for (char c : t) allHex = allHex && isHexDigit(c);
        if (allHex) return ServiceText::asciiUpper(t);
    }
    auto bytes = parseBase64(t);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return upperHexString(*bytes);
}

std::string DigestRequest::grouped(std::string_view text) {
    std::string out;
    std::size_t inGroup = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the top bits 10, so only bytes that start a character are
        // counted and no character is split.
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts) {
            // The space is added only when a fifth character begins, so "ABCDEFGH" becomes "ABCD
            // EFGH" with none at the end.
            if (inGroup == 4) {
                out.push_back(' ');
                inGroup = 0;
            }
            ++inGroup;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tavremul
