// The support package in a throw-away home: its place and name, exactly its entries (read back
// with unzip), the status text and the diagnosis, no secret of any kind inside, nothing left
// behind, and the failures that must not leave a file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <clocale>
#include <regex>
#include <string>
#include <vector>

#include "HealthFakes.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/DateFormat.h"
#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"
#include "secrets/PinSession.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"
#include "support/SupportPackage.h"
#include "support/SystemInfo.h"

using namespace tavremul;
using namespace tavremul::test;
namespace fs = std::filesystem;
using Holder = LocalServicesStatus::Holder;
using Clock = std::chrono::system_clock;

namespace {

// Expected texts are looked up by key instead of being spelled out, so the assertions hold
// whichever interface language the test runs in.
std::string packageText(const char* key) {
    return localizedFormat(key);
}

// Splits at line ends and keeps blank lines in the middle, but a final line end adds no empty last
// element: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines. The line counts asserted
// below rely on this.
std::vector<std::string> packageLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // On a last line without a line end, end is npos; end - start is then larger than what
        // remains, and substr cuts the length to the rest of the text.
        out.push_back(text.substr(start, end - start));
        // Has to come before the next statement: npos + 1 wraps to 0, and the loop would start
        // again from the beginning.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Lists the member names one per line in archive order, then sorts them, so callers can compare
// the whole list without depending on the order in which the entries were written. An extra entry
// makes that comparison fail too.
std::vector<std::string> entries(const fs::path& zip) {
    const auto listed = runOk({"unzip", "-Z1", zip.string()});
    auto names = packageLines(listed.out);
    std::sort(names.begin(), names.end());
    return names;
}

// With -p, unzip writes only the member's bytes to standard output, without names or headers, so
// the result can be compared byte for byte.
std::string entry(const fs::path& zip, const std::string& name) {
    return runOk({"unzip", "-p", zip.string(), name}).out;
}

// Every object of the document lists its members in sorted order.
void expectSortedKeys(const nlohmann::ordered_json& value, const std::string& where) {
    // The order is only visible because the value is an ordered_json, which keeps members as the
    // document lists them; a plain nlohmann::json would sort the keys itself. The recursion builds
    // a path such as "/pkcs11" for the failure message, and scalars pass unchecked.
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) {
            keys.push_back(key);
            expectSortedKeys(member, where + "/" + key);
        }
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << where;
    } else if (value.is_array()) {
        for (const auto& member : value) expectSortedKeys(member, where + "[]");
    }
}

// A home of its own with no Desktop, no helper log and a private temporary folder.
class SupportPackageTest : public ::testing::Test {
protected:
    // The shared test PKI keeps its folder in the temporary folder of the process's first use.
    static void SetUpTestSuite() { TestPki::shared(); }

    // Declared first because the members below build their values from it. Members are destroyed
    // in reverse order, so the environment overrides end before the folder object does.
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
    // Takes effect only after SetUpTestSuite has run, so the shared PKI folder is not created in
    // here, where TearDown would report it as left behind.
    ScopedEnv tmp{"TMPDIR", (home / "tmp").string()};
    // Archive names and the date line show local time, so the zone is fixed to make the expected
    // "1200" hold on a machine in any zone.
    ScopedTimeZone zone{"Europe/Istanbul"};
    const LocalServicesStatus services{Holder::app, Holder::legacy, true};

    void SetUp() override { fs::create_directory(home / "tmp"); }
    // GoogleTest also runs this after a failed ASSERT in the test body, so failing paths are
    // checked for leftovers as well.
    void TearDown() override {
        EXPECT_TRUE(listing(home / "tmp").empty()) << "left in the temporary folder";
    }
    fs::path helperLog() const { return home / ".local" / "state" / "Tavremul" / "helper.log"; }
};

}  // namespace

TEST_F(SupportPackageTest, NameEntriesAndPlace) {
    // A locale whose formatter could write other digits: the name keeps ASCII digits.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // The old name was copied into a std::string first, because the buffer that setlocale returns
    // may be overwritten by this call.
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    const auto now = fixedNow();  // 12:00 in Istanbul
    EXPECT_EQ(SupportPackage::archiveName(now), "tavremul-support-20261217-1200.zip");

    // Without a Desktop the package goes to the home folder, with exactly two entries.
    const auto first = SupportPackage::create(services, quietMachine(now));
    // Put back before the first ASSERT, which returns from the test body on failure and would
    // otherwise leave the changed locale to later tests. The first package is still built under
    // the changed locale.
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, home / "tavremul-support-20261217-1200.zip");
    EXPECT_TRUE(std::regex_match(first->filename().string(),
                                 std::regex("tavremul-support-[0-9]{8}-[0-9]{4}\\.zip")));
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    runOk({"unzip", "-tq", first->string()});
    EXPECT_EQ(entries(*first), (std::vector<std::string>{"diagnostics.json", "status.txt"}));

    // With a Desktop and a helper log: three entries, the log byte for byte.
    fs::create_directory(home / "Desktop");
    fs::create_directories(helperLog().parent_path());
    // A UTF-8 letter and control bytes would show up any conversion of the log on its way into the
    // archive.
    const std::string log = "helper started\n\xC3\x96rnek \x01\x02 binary tail\n";
    writeFile(helperLog(), log);
    // The same time gives the same file name, so only the folder tells this package from the first
    // one, which stays in the home folder.
    const auto second = SupportPackage::create(services, quietMachine(now));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->parent_path(), home / "Desktop");
    EXPECT_EQ(entries(*second),
              (std::vector<std::string>{"diagnostics.json", "helper.log", "status.txt"}));
    EXPECT_EQ(entry(*second, "helper.log"), log);

    // A second package in the same minute replaces the first, and nothing else is left there.
    fs::remove(helperLog());
    // 12:00:30 still formats as "1200", so the name is the same. With the helper log removed, the
    // contents must differ, which tells a replaced archive from one that was left alone or added
    // to.
    const auto third =
        SupportPackage::create(services, quietMachine(now + std::chrono::seconds(30)));
    // Compares the optionals themselves. As second is known to hold a path, equality also makes it
    // valid to dereference third.
    ASSERT_EQ(third, second);
    EXPECT_EQ(entries(*third), (std::vector<std::string>{"diagnostics.json", "status.txt"}));
    EXPECT_EQ(listing(home / "Desktop"),
              (std::vector<std::string>{"tavremul-support-20261217-1200.zip"}));
}

TEST_F(SupportPackageTest, StatusTextWithoutCardAndDiagnosisWithoutDriver) {
    const auto now = fixedNow();
    const auto package = SupportPackage::create(services, quietMachine(now));
    ASSERT_TRUE(package.has_value());
    const std::string status = entry(*package, "status.txt");
    // Guards the next line, since back() on an empty string is undefined.
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), '\n');
    const auto got = packageLines(status);
    // Stops here on a wrong count, because the fixed indexes below would read past the end of a
    // shorter list.
    ASSERT_EQ(got.size(), 13u) << status;
    EXPECT_EQ(got[0], localizedFormat("core_support_title", "Linux"));
    EXPECT_EQ(got[1], localizedFormat("core_support_date", "17.12.2026 12:00:00"));
    EXPECT_EQ(got[2], localizedFormat("core_support_product_version", AppInfo::version()));
    const auto machine = SystemInfo::architecture();
    EXPECT_EQ(got[3], localizedFormat("core_support_architecture", machine.name,
                                      localizedFormat("core_support_bits", machine.bits)));
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line depends on the machine.
    EXPECT_EQ(got[4].rfind(localizedFormat("core_support_os", "Linux"), 0), 0u) << got[4];
    EXPECT_EQ(got[6], "");
    EXPECT_EQ(got[7], localizedFormat("core_support_driver",
                                      localizedFormat("core_support_driver_missing", "no driver")));
    EXPECT_EQ(got[8], packageText("core_support_service_legacy"));
    EXPECT_EQ(got[9], localizedFormat("core_support_services_all", services.summary()));
    // The four certificate lines become one.
    EXPECT_EQ(got[10],
              localizedFormat("core_support_certificate_unreadable", "No card was found."));
    EXPECT_EQ(got[11], "");
    EXPECT_EQ(got[12], packageText("core_support_no_patient_data"));

    const std::string text = entry(*package, "diagnostics.json");
    const auto diagnosis = nlohmann::ordered_json::parse(text);
    expectSortedKeys(diagnosis, "");
    // Checked before the lookups below: operator[] on a non-const object adds a missing key as
    // null and would change the size.
    EXPECT_EQ(diagnosis.size(), 5u);
    EXPECT_EQ(diagnosis["tavremul"], AppInfo::version());
    EXPECT_EQ(diagnosis["arch"], machine.name);
    EXPECT_EQ(diagnosis["os"].get<std::string>().rfind("Linux", 0), 0u);
    EXPECT_TRUE(diagnosis["pkcs11"]["library"].is_null());
    EXPECT_EQ(diagnosis["pkcs11"]["library_error"], "no driver");
    EXPECT_EQ(diagnosis["readers"], nlohmann::ordered_json::array());
    // Looks for a line that starts with two spaces and a quote, which is a top-level member at an
    // indent of two.
    EXPECT_NE(text.find("\n  \""), std::string::npos) << "pretty-printed";
}

TEST_F(SupportPackageTest, CertificateLinesAndIssuerEncoding) {
    auto sources = quietMachine(fixedNow());
    const Bytes expired = TestPki::shared().expired.der;
    // Only the certificate source is replaced, and statusText is called directly, so no archive is
    // written in this test.
    sources.certificate = [expired] { return expired; };
    const auto facts = HealthCheck::CertificateFacts::read(expired);
    const auto got =
        packageLines(SupportPackage::statusText(services, sources.diagnose(), sources));
    // Without a card the text has 13 lines. Here the single line at index 10 becomes four, at 10
    // to 13, which makes 13 - 1 + 4 = 16.
    ASSERT_EQ(got.size(), 16u);
    const int days = HealthCheck::daysLeft(facts.notAfter, fixedNow());
    EXPECT_LT(days, 0);
    EXPECT_EQ(got[10], localizedFormat("core_support_certificate", facts.owner,
                                       DateFormat::format(facts.notAfter, "dd.MM.yyyy",
                                                          DateFormat::Zone::local),
                                       std::to_string(days)));
    // Checks the sign without relying on the translated sentence: if days is -3, "-" +
    // to_string(3) looks for "-3".
    EXPECT_NE(got[10].find("-" + std::to_string(-days)), std::string::npos);
    EXPECT_EQ(got[11], localizedFormat("core_support_issuer",
                                       "CN=Tavremul Test Root, O=Tavremul Test, C=TR"));
    EXPECT_EQ(got[12], localizedFormat("core_support_issuer_encoding",
                                       packageText("core_support_encoding_ascii")));
    EXPECT_EQ(got[13],
              localizedFormat("core_support_brand", packageText("core_support_brand_not_listed")));
    EXPECT_EQ(got[15], packageText("core_support_no_patient_data"));

    // Pairs of issuer and expected text. The first holds U+0085's neighbour range only once, as
    // U+009E, and is reported as garbled although a correct "Ş" follows. "ü" and "Ö" lie below
    // U+0100 and get the same text as plain ASCII or an empty name. The literals are split after
    // \x9E because the "a" of "ahin" would be read as one more hex digit.
    const std::vector<std::pair<std::string, std::string>> encodings = {
        // "Ş" (C5 9E) read as Latin-1: one C1 character, whatever else the name holds.
        {"CN=\xC3\x85\xC2\x9E"
         "ahin \xC5\x9E",
         localizedFormat("core_support_encoding_mojibake", "1")},
        {"CN=\xC5\x9E"
         "ahin",
         packageText("core_support_encoding_unicode")},
        {"CN=M\xC3\xBCller \xC3\x96z", packageText("core_support_encoding_ascii")},
        {"", packageText("core_support_encoding_ascii")},
    };
    for (const auto& [issuer, expected] : encodings)
        EXPECT_EQ(SupportPackage::encodingText(issuer), expected) << issuer;
}

TEST_F(SupportPackageTest, FailureLeavesNoFileAndSaysWhy) {
    // A folder where the archive should go: it cannot be replaced.
    const fs::path blocked = home / SupportPackage::archiveName(fixedNow());
    fs::create_directory(blocked);
    // Capturing starts just before the call, so the text read afterwards holds only what create
    // wrote and its prefix can be tested at position 0.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SupportPackage::create(services, quietMachine(fixedNow())).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("support package: ", 0), 0u) << err;
    // Only the blocking folder and the temporary folder may be there, so a half-written archive
    // beside the target would fail the comparison.
    EXPECT_EQ(listing(home.path()),
              (std::vector<std::string>{SupportPackage::archiveName(fixedNow()), "tmp"}));
}

// The real card and driver with a PIN in the session: the package holds neither the PIN nor
// the private key, in any entry or in the archive's bytes.
TEST_F(SupportPackageTest, NoSecretAnywhereWithARealCard) {
    const std::string pin = "Gizli-7391-PIN";
    const std::string soPin = "Yonetici-5820";
    const auto& signer = TestPki::shared().ecSigner;
    auto hsm = SoftHsmToken::fromCache("support-package-card", [&](SoftHsmToken& t) {
        t.addToken("Package Card", pin, soPin);
        t.importSigner("Package Card", pin, signer.keyPem, signer.der, "01");
    });
    // Unloaded before and after the test, so that a driver loaded for another test's token is not
    // carried over in either direction.
    Pkcs11::unloadForTesting();
    ScopedSupportFolder support;
    // SoftHSM2 also lists an empty token: the card is chosen, as a user would.
    CardSelection::setSelectedSerial(hsm->serialOf("Package Card"));
    PinSession::set(pin, hsm->serialOf("Package Card"));
    LocalSigningService::resetNotesForTesting();

    fs::create_directory(home / "Desktop");
    // No sources are passed, unlike in the other tests, so the package is built from the real card
    // and driver.
    const auto package = SupportPackage::create(services);
    // The session PIN and the card selection are cleared before the ASSERT below, which could
    // return early and leave them to later tests.
    PinSession::set("", std::nullopt);
    CardSelection::setSelectedSerial(std::nullopt);
    Pkcs11::unloadForTesting();
    ASSERT_TRUE(package.has_value());

    const std::string status = entry(*package, "status.txt");
    const std::string diagnosis = entry(*package, "diagnostics.json");
    // Shows that the card's certificate really was read; without that, finding no secret would
    // prove little.
    EXPECT_NE(status.find("Mehmet \u00d6z"), std::string::npos) << status;
    EXPECT_NE(status.find(localizedFormat("core_support_driver", SoftHsmToken::module)),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(diagnosis)["pkcs11"]["library"], SoftHsmToken::module);

    // The private scalar of the card's key, as openssl prints it, in every spelling.
    const auto text =
        runOk({"openssl", "pkey", "-in", signer.keyPem.string(), "-noout", "-text"}).out;
    std::string scalarHex;
    const auto priv = text.find("priv:");
    ASSERT_NE(priv, std::string::npos);
    // Skips the 5 characters of "priv:" and collects hex digits up to "pub:", leaving out colons
    // and white space. Stopping at the "p" keeps the "b" of "pub:" from being taken as a digit.
    for (std::size_t i = priv + 5; i < text.size() && text.compare(i, 4, "pub:") != 0; ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) scalarHex += text[i];
    // A leading zero byte makes 33 bytes, or 66 digits; the last 64 are the 32-byte scalar.
    if (scalarHex.size() > 64) scalarHex = scalarHex.substr(scalarHex.size() - 64);
    ASSERT_EQ(scalarHex.size(), 64u);
    const Bytes scalar = fromHex(scalarHex);
    std::string upperHex = scalarHex;
    for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string pem = readText(signer.keyPem);
    const std::string pemLine = packageLines(pem).at(1);  // the first line of Base64

    // The entries are searched in extracted form because compression would hide a secret in the
    // raw bytes; the raw bytes add the names and headers that extraction does not show.
    const Bytes raw = readFile(*package);
    const std::vector<std::pair<std::string, std::string>> places = {
        {"status.txt", status},
        {"diagnostics.json", diagnosis},
        {"archive bytes", std::string(raw.begin(), raw.end())}};
    // The scalar is built from iterators, so a zero byte inside it does not cut it short. An empty
    // secret would be found at position 0 and fail, not pass unnoticed.
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"PIN", pin},
        {"SO PIN", soPin},
        {"key scalar", std::string(scalar.begin(), scalar.end())},
        {"key scalar hex", scalarHex},
        {"key scalar HEX", upperHex},
        {"key PEM", pemLine},
        {"PEM header", "PRIVATE KEY"}};
    for (const auto& [where, content] : places)
        for (const auto& [what, secret] : secrets)
            EXPECT_EQ(content.find(secret), std::string::npos) << what << " in " << where;
}
