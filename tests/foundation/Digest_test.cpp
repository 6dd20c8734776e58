/*
 * Checks the digests against known values and the mapping from object identifiers to algorithms.
 * Each message is hashed as one view and again as a list of pieces, and both must give the same
 * hex text. The short forms for SHA-1 and SHA-256 are then compared with the general call.
 */
#include "foundation/Digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {
namespace {

// Copies nothing: the view points at the characters of the text, which must outlive it. The
// messages here are string literals, so they do.
ByteView view(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The published test vectors of "abc" and of the empty message, for every algorithm, so that a
// wrong method behind an algorithm shows.
TEST(Digest, KnownVectors) {
    const struct {
        DigestAlgorithm algorithm;
        std::string_view message;
        std::string_view hex;
    } cases[] = {
        {DigestAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestAlgorithm::sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {DigestAlgorithm::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {DigestAlgorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestAlgorithm::sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexString(Digest::compute(c.algorithm, view(c.message))), c.hex) << c.hex;
        // The pieces form gives the same digest however the message is cut.
        for (std::size_t cut = 0; cut <= c.message.size(); ++cut) {
            // An empty piece always sits in the middle, and the cuts at 0 and at the full length
            // make an outer piece empty too. For "abc" that is four cuts; the empty message gets
            // one, with three empty pieces.
            const std::vector<ByteView> pieces{view(c.message.substr(0, cut)), ByteView(),
                                               view(c.message.substr(cut))};
            EXPECT_EQ(hexString(Digest::compute(c.algorithm, pieces)), c.hex) << cut;
        }
    }
    EXPECT_EQ(Digest::sha1(view("abc")), Digest::compute(DigestAlgorithm::sha1, view("abc")));
    EXPECT_EQ(Digest::sha256(view("abc")), Digest::compute(DigestAlgorithm::sha256, view("abc")));
}

TEST(Digest, AlgorithmOfIdentifier) {
    // The identifier has to match as a whole. The one ending in 2.10 begins with the text of
    // SHA-256's 2.1, and the one ending in 4.2 is the start of all three SHA-2 entries, so
    // comparing prefixes would give an algorithm for them.
    const struct {
        std::string_view oid;
        std::optional<DigestAlgorithm> expected;
    } cases[] = {
        {"1.3.14.3.2.26", DigestAlgorithm::sha1},
        {"2.16.840.1.101.3.4.2.1", DigestAlgorithm::sha256},
        {"2.16.840.1.101.3.4.2.2", DigestAlgorithm::sha384},
        {"2.16.840.1.101.3.4.2.3", DigestAlgorithm::sha512},
        {"2.16.840.1.101.3.4.2.4", std::nullopt},  // SHA-224
        {"2.16.840.1.101.3.4.2.10", std::nullopt},
        {"2.16.840.1.101.3.4.2", std::nullopt},
        {"1.2.840.113549.1.1.11", std::nullopt},  // a signature algorithm, not a digest
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Digest::algorithmOf(c.oid), c.expected) << c.oid;
}

}  // namespace
}  // namespace tavremul
