// "--paket-dogrula <package> <sha256>" in the real program: one line, "OK" and exit status 0 for
// a package whose digest and release signature check out, else the reason and exit status 2.

#include <gtest/gtest.h>

#include <cctype>

#include "ProgramRun.h"
#include "ReleaseKeys.h"
#include "TestSupport.h"
#include "foundation/Localization.h"
#include "support/UpdateVerification.h"

namespace tavremul {
namespace {

TEST(PackageCheckSwitch, AnswersWithTheFirstFailedCheckAndItsExitStatus) {
    test::ReleaseKeys keys;
    test::PrivateHome home;
    test::TempDir dir;
    // The program speaks English here, and so does this process.
    test::ScopedEnv language("LANGUAGE", "en");
    test::ScopedSupportFolder support;
    AppLanguage::resetForTesting();

    const auto unsigned_ = dir / "unsigned.deb";
    const auto good = dir / "good.deb";
    const auto other = dir / "other.deb";
    for (const auto& file : {unsigned_, good, other})
        test::writeFile(file, "package " + file.filename().string());
    keys.sign(good, keys.good);
    keys.sign(other, keys.other);  // same user id, in the keyring too, but not the pinned key
    const std::string digest = UpdateVerification::sha256Hex(good);
    std::string upperHex = digest;
    for (char& ch : upperHex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string refused =
        localizedFormat("core_update_pkg_signature_invalid", "Tavremul (" + keys.good + ")");

    struct Case {
        const char* name;
        std::filesystem::path package;
        std::string sha256;
        std::string answer;
        int status;
    } cases[] = {
        {"no digest", good, " \n", localizedFormat("core_update_no_sha256"), 2},
        {"wrong digest", unsigned_, digest,
         localizedFormat("core_update_sha256_mismatch", UpdateVerification::sha256Hex(unsigned_)),
         2},
        {"right digest, no signature", unsigned_, UpdateVerification::sha256Hex(unsigned_), refused,
         2},
        {"another key, same user id", other, UpdateVerification::sha256Hex(other), refused, 2},
        {"good signature, upper-case digest", good, " " + upperHex + "\t", "OK", 0},
    };
    auto environment = home.environment();
    environment.merge(keys.settings());
    environment["LANGUAGE"] = "en";
    for (const Case& c : cases) {
        const test::ProcessResult result =
            test::run({TAVREMUL_PROGRAM, "--paket-dogrula", c.package.string(), c.sha256}, {},
                      environment, 60);
        EXPECT_EQ(result.out, c.answer + "\n") << c.name;
        EXPECT_EQ(result.exitCode, c.status) << c.name;
    }
    // Without the test settings, the good package fails against the build's own signer.
    const test::ProcessResult pinned = test::run(
        {TAVREMUL_PROGRAM, "--paket-dogrula", good.string(), digest}, {}, home.environment(), 60);
    EXPECT_EQ(pinned.exitCode, 2);
}

}  // namespace
}  // namespace tavremul
