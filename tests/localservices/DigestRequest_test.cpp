/*
 * Checks how the body of a digest request becomes a list of items or a single failure code. The
 * tests start from one valid entry, change one thing in it, wrap it in an items list and compare
 * the code, with "OK" standing for success. The last test covers the two text helpers, which
 * normalize a hash to upper-case hex and group characters by four.
 */
#include "localservices/DigestRequest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavremul {
namespace {

using nlohmann::json;

// 32 bytes 0x00..0x1F and their forms.
const std::string kDigestB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kDigestHexLower =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kDigestHexUpper =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// Valid, but with spaces and line ends around the name and after the hash, so every test that
// expects "OK" also relies on the trimming.
json item() {
    return json{{"digest_b64", kDigestB64},
                {"document_name", " sözleşme.pdf \n"},
                {"document_sha256", kDigestHexLower + "\n"}};
}

// The parser returns either a request or a Failure; folding both into one string lets the tables
// compare plain text.
std::string codeOf(const std::string& body) {
    auto r = DigestRequest::parse(
        ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (auto* f = std::get_if<DigestRequest::Failure>(&r)) return f->code;
    return "OK";
}

// For JSON values only. Raw bodies must use the overload above, since here they would be dumped as
// a quoted JSON string.
std::string codeOf(const json& j) {
    return codeOf(j.dump());
}

json withItems(std::vector<json> items) {
    return json{{"items", items}};
}

TEST(DigestRequest, ParsesAValidRequest) {
    // The second entry takes the other accepted forms: a lower-case algorithm name, the document
    // hash in Base64 and an unknown key, which is ignored.
    json second = item();
    second["digest_algorithm"] = "sha-256";
    second["document_sha256"] = kDigestB64;
    second["extra"] = 1;
    std::string body = withItems({item(), second}).dump();
    auto r = DigestRequest::parse(
        ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    auto* req = std::get_if<DigestRequest>(&r);
    ASSERT_TRUE(req);
    ASSERT_EQ(req->items.size(), 2u);
    EXPECT_EQ(req->items[0].digest.size(), 32u);
    // The last byte, 0x1F, shows that the digest was decoded to its end.
    EXPECT_EQ(req->items[0].digest[31], 0x1F);
    EXPECT_EQ(req->items[0].documentName, "sözleşme.pdf");
    EXPECT_EQ(req->items[0].documentHashHex, kDigestHexUpper);
    EXPECT_EQ(req->items[1].documentHashHex, kDigestHexUpper);
}

TEST(DigestRequest, FailureCodes) {
    auto with = [](const char* key, json value) {
        json i = item();
        if (value.is_null())
            i.erase(key);
        else
            i[key] = value;
        return withItems({i});
    };
    // Fifty entries are the most that is accepted; the fifty-first refuses the whole request.
    std::vector<json> fifty(50, item());
    std::vector<json> fiftyOne(51, item());
    EXPECT_EQ(codeOf(withItems(fifty)), "OK");
    EXPECT_EQ(codeOf(withItems(fiftyOne)), "TOO_MANY_ITEMS");

    // BAD_JSON means the text does not parse, which includes the invalid UTF-8 byte 0xFF. NO_ITEMS
    // means it parses but holds no filled list of objects under "items".
    const std::pair<std::string, std::string> raw[] = {
        {"not json", "BAD_JSON"},
        {"", "BAD_JSON"},
        {"{\"items\": [\xff]}", "BAD_JSON"},
        {"[]", "NO_ITEMS"},
        {"42", "NO_ITEMS"},
        {"{}", "NO_ITEMS"},
        {"{\"items\": []}", "NO_ITEMS"},
        {"{\"items\": {}}", "NO_ITEMS"},
        {"{\"items\": [1]}", "NO_ITEMS"},
    };
    for (const auto& [body, code] : raw) EXPECT_EQ(codeOf(body), code) << body;

    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    std::string turkish255;
    // Each of these letters takes two bytes in UTF-8, so the name has 510 bytes and is still
    // accepted: the limit of 255 counts characters.
    for (int i = 0; i < 255; ++i) turkish255 += "ş";
    // An algorithm that is not a string passes like a missing one. The digest must be strict
    // Base64 of exactly 32 bytes: 31 bytes, hex digits, an inner space and missing padding are all
    // refused.
    struct Case {
        const char* key;
        json value;  // null: removed
        const char* code;
    } cases[] = {
        {"digest_algorithm", "SHA-1", "DIGEST_ALGORITHM_NOT_SUPPORTED"},
        {"digest_algorithm", "Sha256", "OK"},
        {"digest_algorithm", 5, "OK"},
        {"digest_b64", nullptr, "BAD_DIGEST"},
        {"digest_b64", 5, "BAD_DIGEST"},
        {"digest_b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "BAD_DIGEST"},  // 31 bytes
        {"digest_b64", kDigestHexLower, "BAD_DIGEST"},
        {"digest_b64", "AAECAwQFBgcICQoLDA0ODxAREhMU FRYXGBkaGxwdHh8=", "BAD_DIGEST"},
        {"digest_b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "BAD_DIGEST"},
        {"document_name", "   \n", "DOCUMENT_NAME_REQUIRED"},
        {"document_name", nullptr, "DOCUMENT_NAME_REQUIRED"},
        {"document_name", 7, "DOCUMENT_NAME_REQUIRED"},
        {"document_name", name256, "DOCUMENT_NAME_REQUIRED"},
        {"document_name", name255, "OK"},
        {"document_name", turkish255, "OK"},
        {"document_sha256", nullptr, "BAD_DOCUMENT_HASH"},
        {"document_sha256", kDigestHexLower.substr(1), "BAD_DOCUMENT_HASH"},
        {"document_sha256", 12, "BAD_DOCUMENT_HASH"},
        {"document_sha256", "", "BAD_DOCUMENT_HASH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf(with(c.key, c.value)), c.code) << c.key << " " << c.value.dump();
    }

    // The first failing entry decides; later ones are not looked at.
    json bad = item();
    bad["digest_b64"] = "x";
    json worse = item();
    worse["digest_algorithm"] = "MD5";
    // The second entry fails on its digest, so the unsupported algorithm of the third is never
    // reported.
    EXPECT_EQ(codeOf(withItems({item(), bad, worse})), "BAD_DIGEST");
}

TEST(DigestRequest, DeepNestingIsRefusedWithoutCrashing) {
    // A parser that called itself once per bracket could run out of stack here. Unclosed, the text
    // is not JSON; closed, it is valid, but an array at the top has no items.
    std::string deep(200000, '[');
    EXPECT_EQ(codeOf(deep), "BAD_JSON");
    deep += std::string(200000, ']');
    EXPECT_EQ(codeOf(deep), "NO_ITEMS");
}

TEST(DigestRequest, HexAndGrouped) {
    EXPECT_EQ(DigestRequest::hex(std::nullopt), std::nullopt);
    EXPECT_EQ(DigestRequest::hex(" \n"), std::nullopt);
    EXPECT_EQ(DigestRequest::hex(kDigestHexLower + "\r\n"), kDigestHexUpper);
    EXPECT_EQ(DigestRequest::hex(kDigestB64), kDigestHexUpper);
    EXPECT_EQ(DigestRequest::hex(kDigestHexLower.substr(0, 63)), std::nullopt);
    // Valid Base64, but it decodes to 3 bytes where 32 are needed.
    EXPECT_EQ(DigestRequest::hex("AAAA"), std::nullopt);

    EXPECT_EQ(DigestRequest::grouped("0123456789"), "0123 4567 89");
    // No space follows a last group that is full.
    EXPECT_EQ(DigestRequest::grouped("01234567"), "0123 4567");
    EXPECT_EQ(DigestRequest::grouped(""), "");
    // Groups count characters, not bytes; cutting after four bytes would leave only two of these
    // letters together.
    EXPECT_EQ(DigestRequest::grouped("çğıöşü"), "çğıö şü");
}

}  // namespace
}  // namespace tavremul
