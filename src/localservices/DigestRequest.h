#pragma once

// The request format of hash signing: up to 50 SHA-256 digests, each with the name of its
// document and the document's own SHA-256 for the user to compare; and the record the
// hash-signing consent is shown.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

struct DigestRequest {
    struct Item {
        Bytes digest;                 // the SHA-256 digest to sign, 32 bytes
        std::string documentName;     // trimmed, 1 to 255 characters
        std::string documentHashHex;  // 64 upper-case hexadecimal digits
    };

    // Why a request was refused: "BAD_JSON", "NO_ITEMS", "TOO_MANY_ITEMS",
    // "DIGEST_ALGORITHM_NOT_SUPPORTED", "BAD_DIGEST", "DOCUMENT_NAME_REQUIRED" or
    // "BAD_DOCUMENT_HASH".
    struct Failure {
        std::string code;
    };

    static constexpr std::size_t maxItems = 50;
    static constexpr std::size_t maxDocumentName = 255;

    std::vector<Item> items;

    // Reads a request body strictly; the first failing check gives the failure. Never throws.
    static std::variant<DigestRequest, Failure> parse(ByteView body);

    // The upper-case hexadecimal form of a 32-byte hash given as 64 hexadecimal digits or as
    // Base64; nothing when it is neither.
    static std::optional<std::string> hex(const std::optional<std::string>& text);

    // The text in groups of four characters separated by single spaces.
    static std::string grouped(std::string_view text);
};

// What the hash-signing consent shows.
struct DigestApprovalRequest {
    std::string origin;  // the request's "Origin" value as sent
    std::vector<DigestRequest::Item> documents;
    std::string certificateName;    // common name of the card certificate's subject
    std::string certificateIssuer;  // common name of its issuer
    std::chrono::system_clock::time_point certificateNotAfter;
};

}  // namespace tavremul
