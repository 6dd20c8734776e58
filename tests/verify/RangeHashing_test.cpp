// Digests of byte ranges taken from an input: the plain bounded pass and the SHA-256 prefix
// hashed on its own thread give exactly the digest of the ranges' bytes put together, for ranges
// that end on, before and after the thread's step boundaries, from memory and from a file.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "verify/RangeHashing.h"

namespace tavremul::SignatureVerifier {
namespace {

Bytes oneShot(const EVP_MD* md, const Bytes& bytes, std::span<const ByteRange> ranges) {
    Bytes joined;
    for (const ByteRange& r : ranges) {
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(r.offset);
        joined.insert(joined.end(), at, at + static_cast<std::ptrdiff_t>(r.length));
    }
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(joined.data(), joined.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

TEST(RangeHashing, EveryWayGivesTheDigestOfTheRanges) {
    constexpr std::int64_t kStep = PrefixHasher::kStep;
    // Large enough for the thread, with a tail shorter than a step.
    const std::int64_t size = PrefixHasher::kThreshold + kStep + 12345;
    Bytes bytes(static_cast<std::size_t>(size));
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 8 == 0 ? random() : bytes[i - 1] * 31 + 7);
    }
    test::TempDir dir;
    test::writeFile(dir / "big", bytes);
    const PdfInput inputs[] = {PdfInput::holding(bytes), PdfInput::openFile(dir / "big")};

    const std::vector<std::vector<ByteRange>> cases = {
        {{0, size}},
        {{0, 0}, {0, size}},
        {{0, kStep}, {kStep + 100, 50}},
        {{0, 3 * kStep - 1}, {3 * kStep + 40000, size - 3 * kStep - 40000}},
        {{0, 3 * kStep + 1}, {size - 10, 10}},
        {{0, size - 1}},
        {{0, 17}, {size - 17, 17}},
    };
    std::vector<Bytes> expectations;
    for (const auto& ranges : cases) expectations.push_back(oneShot(EVP_sha256(), bytes, ranges));
    for (const PdfInput& input : inputs) {
        PrefixHasher hasher(input);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto& ranges = cases[i];
            const Bytes& expected = expectations[i];
            const auto threaded = hasher.digest(ranges);
            ASSERT_TRUE(threaded) << ranges.front().length;
            EXPECT_EQ(*threaded, expected) << ranges.front().length;
            EXPECT_EQ(digestRanges("2.16.840.1.101.3.4.2.1", input, ranges), expected);
        }
        const std::vector<ByteRange> tail = {{5, 1000}, {size - 20, 20}};
        EXPECT_FALSE(hasher.digest(tail));  // the thread's digest starts the input
        EXPECT_EQ(digestRanges("2.16.840.1.101.3.4.2.3", input, tail),
                  oneShot(EVP_sha512(), bytes, tail));
        EXPECT_EQ(digestRanges("1.3.14.3.2.26", input, tail), oneShot(EVP_sha1(), bytes, tail));
    }
}

// A small input starts no thread; a range outside the input cannot be hashed.
TEST(RangeHashing, SmallInputsAndRangesOutsideTheInput) {
    const Bytes bytes(1000, 0x41);
    const PdfInput input = PdfInput::holding(bytes);
    PrefixHasher hasher(input);
    const std::vector<ByteRange> all = {{0, 1000}};
    EXPECT_FALSE(hasher.digest(all));
    EXPECT_EQ(digestRanges("", input, all), oneShot(EVP_sha256(), bytes, all));
    const std::vector<ByteRange> outside = {{0, 1001}};
    EXPECT_THROW(digestRanges("", input, outside), PdfReadError);
}

}  // namespace
}  // namespace tavremul::SignatureVerifier
