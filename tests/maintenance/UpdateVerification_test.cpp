// The installer package check's rules: digests compared as text, gpgv's status lines, the file
// digest, and the refusals that need no signature.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ReleaseKeys.h"
#include "TestSupport.h"
#include "foundation/Bytes.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "support/UpdateVerification.h"

namespace tavremul {
namespace {

namespace UV = UpdateVerification;

// Each row pairs a computed digest with an announced one that may be absent. Blanks at the ends
// and letter case don't count, so "abc" matches " ABC\n". An announced digest that is absent,
// empty or blank after trimming matches nothing, and the last row extends this to two empty
// strings: being equal is not enough when there is no digest.
TEST(UpdateVerification, DigestsCompareTrimmedAndWithoutLetterCase) {
    struct Case {
        std::string computed;
        std::optional<std::string> expected;
        bool matches;
    } cases[] = {
        {"abc", " ABC\n", true}, {"ABC", " abc ", true},    {"abc", "abd", false},
        {"abc", "", false},      {"abc", " \t\r\n", false}, {"abc", std::nullopt, false},
        {"", "abc", false},      {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UV::hashMatches(c.computed, c.expected), c.matches)
            << c.computed << " / " << c.expected.value_or("(none)");
    }
}

// The pinned fingerprint must appear on a VALIDSIG status line, either as the signing key or as
// the primary key at the end. A GOODSIG line or gpgv's prose naming the same fingerprint proves
// nothing here, and an empty pin matches no signature.
TEST(UpdateVerification, OnlyAValidSignatureByThePinnedKeyOrItsPrimaryCounts) {
    const std::string pin = "0123456789ABCDEF0123456789ABCDEF01234567";
    const std::string another = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
    // The signing key comes first after the keyword and the primary key last; the fields between
    // them stay the same in each row that uses this helper.
    auto validsig = [](const std::string& key, const std::string& primary) {
        return "[GNUPG:] VALIDSIG " + key + " 2026-12-16 1797000000 0 4 0 22 10 00 " + primary +
               "\n";
    };
    // The last row cuts the pin to its first 39 digits as signing key, so a comparison by prefix
    // would wrongly pass it.
    struct Case {
        std::string output;
        std::string fingerprint;
        bool valid;
    } cases[] = {
        {"[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 0123 x\n" + validsig(pin, pin), pin, true},
        {validsig(pin, pin), "0123456789abcdef0123456789abcdef01234567", true},
        {validsig(another, pin), pin, true},  // a signing subkey of the pinned key
        {validsig(another, another), pin, false},
        {"[GNUPG:] GOODSIG " + pin + " Tavremul Release\n", pin, false},
        {"[GNUPG:] BADSIG 0123 x\n", pin, false},
        {"gpgv: Good signature from " + pin + "\n", pin, false},
        {" [GNUPG:] VALIDSIG " + pin + "\n", pin, false},  // not a status line
        {validsig(pin, pin), "", false},
        {validsig(pin.substr(0, 39), another), pin, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UV::gpgvOutputValid(c.output, c.fingerprint), c.valid) << c.output;
}

TEST(UpdateVerification, FileDigestIsLowerCaseHexInChunks) {
    test::TempDir dir;
    test::writeFile(dir / "empty", std::string());
    EXPECT_EQ(UV::sha256Hex(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // More than two chunks, the last one partial.
    Bytes large((std::size_t(5) << 19) + 7);
    // The buffer holds 5 * 524288 + 7 = 2621447 bytes. As 31 is odd, the pattern runs through all
    // 256 byte values before it repeats.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
    test::writeFile(dir / "large", large);
    // The expected digest is taken over the whole buffer in memory, so reading the file piece by
    // piece must not change the result.
    EXPECT_EQ(UV::sha256Hex(dir / "large"), hexString(Digest::sha256(large)));
    EXPECT_THROW(UV::sha256Hex(dir / "missing"), std::filesystem::filesystem_error);
    EXPECT_THROW(UV::sha256Hex(dir.path()), std::filesystem::filesystem_error);  // a folder
}

// Each test gets its own folder with a freshly signed package, while the key pairs are shared by
// all of them.
class UpdateVerificationSigned : public ::testing::Test {
protected:
    void SetUp() override {
        // This is only the start of a Debian archive. That verify still accepts it shows that the
        // verdict rests on digest and signature, not on the package's structure.
        test::writeFile(package, std::string("!<arch>\ndebian-binary\n"));
        keys.sign(package, keys.good);
        // Taken after signing, so the digest describes the file as verify will find it.
        digest = UV::sha256Hex(package);
    }
    // Made once for the test program: key generation starts an agent.
    static test::ReleaseKeys& releaseKeys() {
        static test::ReleaseKeys made;
        return made;
    }

    test::ReleaseKeys& keys = releaseKeys();
    test::TempDir dir;
    // Built from dir, which therefore has to stay declared above it.
    std::filesystem::path package = dir / "Tavremul-1.2.deb";
    std::string digest;
};

// An empty optional from verify means accepted; otherwise it holds the message for the user. The
// first two calls differ in the pin alone, so the pin decides.
TEST_F(UpdateVerificationSigned, TheKeyringAloneIsNotEnoughWithoutThePin) {
    const std::string refusal =
        localizedFormat("core_update_pkg_signature_invalid", "Tavremul (" + keys.other + ")");
    EXPECT_EQ(UV::verify(package, digest, {keys.keyring, keys.good}), std::nullopt);
    EXPECT_EQ(UV::verify(package, digest, {keys.keyring, keys.other}), refusal);
    // A build without a pinned signer or keyring passes nothing.
    EXPECT_NE(UV::verify(package, digest, {keys.keyring, ""}), std::nullopt);
    EXPECT_NE(UV::verify(package, digest, {"", keys.good}), std::nullopt);
    EXPECT_NE(UV::verify(package, digest, {dir / "no-keyring.gpg", keys.good}), std::nullopt);
}

TEST_F(UpdateVerificationSigned, ADigestOfOnlyBlanksIsRefusedBeforeTheFileIsRead) {
    // The file does not exist, yet the answer is about the digest: that check comes first.
    EXPECT_EQ(UV::verify(dir / "missing.deb", " \r\n\t", {keys.keyring, keys.good}),
              localizedFormat("core_update_no_sha256"));
    EXPECT_EQ(UV::verify(dir / "missing.deb", std::nullopt, {keys.keyring, keys.good}),
              localizedFormat("core_update_no_sha256"));
    // With a usable digest the same path gives the file error instead, which shows that the two
    // refusals above came before any read.
    EXPECT_EQ(
        UV::verify(dir / "missing.deb", digest, {keys.keyring, keys.good}),
        localizedFormat("app_update_download_failed",
                        std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

}  // namespace
}  // namespace tavremul
