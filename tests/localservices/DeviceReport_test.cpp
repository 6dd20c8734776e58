// The device report against a real PKCS#11 token (SoftHSM2 through "EIMZA_PKCS11_LIB"), with
// `openssl x509` as the independent reader of the certificate's fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SoftHsmToken.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "localservices/DeviceReport.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

using namespace tavremul;
using namespace tavremul::test;
using Object = DeviceReport::Object;
namespace fs = std::filesystem;

namespace {

constexpr const char* pin = "123456";

// One field of `openssl x509 -noout -<option>` ("serial=0A1B" -> "0A1B").
std::string opensslField(const fs::path& certPem, const std::string& option) {
    // Asking for ISO 8601 gives dates the fixed layout that isoFromOpenssl cuts by position; for
    // the serial the option changes nothing.
    const auto r = runOk({"openssl", "x509", "-in", certPem.string(), "-noout", "-" + option,
                          "-dateopt", "iso_8601"});
    // The line end goes, so the value can be compared as it is.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // Without a '=' find gives npos, and npos + 1 wraps to 0, so the whole text comes back.
    return out.substr(out.find('=') + 1);
}

// "2026-12-16 06:00:31Z" -> "2026-12-16T06:00:31.000Z"
std::string isoFromOpenssl(std::string text) {
    // The text must be longer than ten characters: index 10 is the space between date and time.
    text[10] = 'T';
    // The first 19 characters end at the seconds and drop the Z. Certificate times carry whole
    // seconds, so the milliseconds are zero.
    return text.substr(0, 19) + ".000Z";
}

// Turns a fingerprint such as "AB:CD:EF" into the plain digits "ABCDEF" that the report uses.
std::string withoutColons(std::string text) {
    std::erase(text, ':');
    return text;
}

// The DER goes in on standard input, and -A keeps the output on one line, so no line breaks need
// removing before the comparison.
std::string base64(const Bytes& der) {
    const auto r = runOk({"openssl", "base64", "-A"}, std::string(der.begin(), der.end()));
    return r.out;
}

// One token serves the whole suite, while the PKCS#11 module is unloaded before and after each
// test, so none starts with what an earlier one left loaded. Cards added by a test stay on the
// token for the tests after it.
class DeviceReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hsm = new SoftHsmToken();
        serial = hsm->addCard("Card EC", pin, TestPki::shared().ecSigner.keyPem,
                              TestPki::shared().ecSigner.der);
    }
    // The module is let go first, while the token it works on still exists.
    static void TearDownTestSuite() {
        Pkcs11::unloadForTesting();
        delete hsm;
        hsm = nullptr;
    }
    void SetUp() override { Pkcs11::unloadForTesting(); }
    void TearDown() override { Pkcs11::unloadForTesting(); }

    // Static because SetUpTestSuite runs once, before any fixture object exists.
    static SoftHsmToken* hsm;
    static std::string serial;
    ScopedSupportFolder support;
};

SoftHsmToken* DeviceReportTest::hsm = nullptr;
std::string DeviceReportTest::serial;

}  // namespace

TEST_F(DeviceReportTest, AnswerForTheTokenInUseIsExactlyTheWireObject) {
    // The choice is made explicitly: with a second card on the shared token and no choice, the
    // card layer would ask for a selection instead of answering.
    CardSelection::setSelectedSerial(serial);
    const auto& signer = TestPki::shared().ecSigner;
    std::string reader;
    // The reader name comes from the module, so it is looked up by serial instead of being written
    // down as a constant.
    for (const auto& card : Pkcs11::cards()) {
        if (card.serial == serial) reader = card.reader;
    }
    // Stops here if the card was not found; otherwise an empty name would go into the expected
    // object.
    ASSERT_FALSE(reader.empty());

    // Serial numbers whose top bit is set keep their 00 byte, as the certificate encodes them.
    const std::string opensslSerial = opensslField(signer.certPem, "serial");
    // Dates, serial, thumbprint and raw data come from openssl, so the report is not checked
    // against its own code. The fingerprint line starts with "sha1 Fingerprint=", 17 characters,
    // followed by 20 bytes as 40 digits and 19 colons, 59 in all; without the colons 40 digits
    // remain.
    const Object certificate = {
        {"subject", "CN=Mehmet \u00d6z, O=Tavremul Test, C=TR"},
        {"issuer", "CN=Tavremul Test Root, O=Tavremul Test, C=TR"},
        {"serialNumber", opensslSerial},
        {"validFrom", isoFromOpenssl(opensslField(signer.certPem, "startdate"))},
        {"validTo", isoFromOpenssl(opensslField(signer.certPem, "enddate"))},
        {"signatureAlgorithm", "sha256ECDSA"},
        {"keySize", 256},
        {"keyType", "EC"},
        {"supportedHashAlgorithms", {"SHA-256"}},
        {"defaultHashAlgorithm", "SHA-256"},
        {"thumbprint", withoutColons(runOk({"openssl", "x509", "-in", signer.certPem.string(),
                                            "-noout", "-fingerprint", "-sha1"})
                                         .out.substr(17, 59))},
        {"rawData", base64(signer.der)},
        {"turkishIdNumber", nullptr},
        {"fullName", "Mehmet \u00d6z"},
        {"givenName", "Mehmet"},
        {"surname", "\u00d6z"},
    };
    // The whole object is compared, so a missing or additional field fails the test as much as a
    // wrong value does.
    const Object device = {
        {"name", "Card EC"},
        {"type", "PKCS#11"},
        {"model", "SoftHSM v2"},
        {"slot", 0},
        {"library", SoftHsmToken::module},
        {"hasCertificate", true},
        {"serialNumber", serial},
        {"reader", reader},
        {"certificate", certificate},
        {"supportedHashAlgorithms", {"SHA-256"}},
        {"defaultHashAlgorithm", "SHA-256"},
    };
    // These reader states are made up and independent of the token's real reader; they only have
    // to reach the answer's rows.
    const std::vector<ReaderState> readers = {{"Reader A", true, "3B8F", false}};
    const Object answer = DeviceReport::response(readers);
    // The expected rows come from CardMonitor::rows itself, so this checks that the answer passes
    // them on, not how a row is built.
    Object expected = {{"success", true},
                       {"devices", Object::array({device})},
                       {"readers", CardMonitor::rows(readers, Pkcs11::candidates())}};
    // DER puts a 00 byte before a positive number whose top bit is set, but openssl prints the
    // bare value: it shows 81AB where the certificate holds 0081AB. Any difference other than that
    // leading 00 still fails the comparison below.
    if (answer["devices"][0]["certificate"]["serialNumber"] != opensslSerial) {
        expected["devices"][0]["certificate"]["serialNumber"] = "00" + opensslSerial;
    }
    EXPECT_EQ(answer, expected) << answer.dump(2);
    EXPECT_EQ(answer["readers"].size(), 1u);
}

TEST_F(DeviceReportTest, CardErrorsBecomeAnEmptyListWithTheirReason) {
    CardSelection::setSelectedSerial(std::nullopt);
    const auto& signer = TestPki::shared().rsaSigner;
    // This card stays on the shared token beside "Card EC", which makes the choice ambiguous.
    const std::string other = hsm->addCard("Card Other", pin, signer.keyPem, signer.der, "02");
    // Unloading again makes the next call start afresh, with both tokens in view.
    Pkcs11::unloadForTesting();
    // Two tokens and no choice: the card layer asks for a selection, passed on unchanged.
    const Object answer = DeviceReport::response({});
    // A card error does not make the request fail: success stays true, and the reason explains the
    // empty list.
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["devices"], Object::array());
    EXPECT_EQ(answer["reason"], "CARD_SELECTION_REQUIRED");
    // Raises the same error directly, to compare its message with the answer's text. ADD_FAILURE
    // keeps the test from passing silently if nothing is thrown.
    try {
        Pkcs11::certificate();
        ADD_FAILURE() << "a selection should be required";
    } catch (const CardError& e) {
        EXPECT_EQ(answer["reason_text"], e.message());
    }
    // Naming a serial settles the ambiguity, and the same two tokens now give exactly one device.
    CardSelection::setSelectedSerial(other);
    auto devices = DeviceReport::devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "Card Other");
    EXPECT_EQ(devices[0]["certificate"]["keyType"], "RSA");
    EXPECT_EQ(devices[0]["certificate"]["keySize"], 2048);
    EXPECT_EQ(devices[0]["certificate"]["fullName"], "Ay\u015fe Y\u0131lmaz");
    // Eleven fields, as in the full object of the first test, though only some are compared here.
    EXPECT_EQ(devices[0].size(), 11u);
}

TEST(DeviceReport, WithoutACardInUseTheDeviceHasTheDefaultName) {
    const auto card = CardCertificate::make(TestPki::shared().ecSigner.der);
    ASSERT_TRUE(card);
    // Every text field is filled, so a value wrongly taken from a card that is not in use would
    // show up in the checks below.
    Pkcs11::CardInfo notInUse;
    notInUse.serial = "S1";
    notInUse.label = "Label";
    notInUse.model = "Model";
    notInUse.reader = "Reader";
    struct Case {
        nlohmann::json diagnosis;
        // A JSON value, not a string, so that null and "" stay different expectations.
        Object library;
    };
    // A null library stays null, a diagnosis without the key gives "", and a path is passed on as
    // it is.
    for (const auto& c : std::vector<Case>{{{{"library", nullptr}}, nullptr},
                                           {{{"tokens", nlohmann::json::array()}}, ""},
                                           {{{"library", "/x/lib.so"}}, "/x/lib.so"}}) {
        // The three functions stand in for the card layer, so no token is needed. They capture by
        // reference and are used only within this turn of the loop.
        const DeviceReport::CardAccess access{[&] { return *card; }, [&] { return c.diagnosis; },
                                              [&] { return std::vector{notInUse}; }};
        const auto devices = DeviceReport::devices(access);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0]["name"], "E-imza kart\u0131");
        EXPECT_EQ(devices[0]["model"], "");
        EXPECT_EQ(devices[0]["serialNumber"], "");
        EXPECT_EQ(devices[0]["reader"], "");
        EXPECT_EQ(devices[0]["library"], c.library);
        EXPECT_EQ(devices[0]["certificate"]["keyType"], "EC");
    }
}

TEST(DeviceReport, ReasonRules) {
    const CardError noToken("no token here", "NO_TOKEN");
    const CardError pinWrong("wrong pin", "PIN_INCORRECT");
    const CardError noCode("odd failure", std::nullopt);
    const std::string noCertText = localizedFormat("core_pkcs11_no_signing_certificate");
    const std::string muteText = localizedFormat("core_reason_card_mute");
    // A mute reader differs from the usable one by its empty third field and its last flag.
    const ReaderState mute{"R1", true, "", true};
    const ReaderState usable{"R2", true, "3B00", false};
    const ReaderState empty{"R3", false, "", false};
    using Reason = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::vector<ReaderState> readers;
        // An exception_ptr lets one table hold card errors, other exceptions and no error at all.
        std::exception_ptr error;
        Reason reason;
    };
    // A listed code is kept; a card error with another code or none becomes NO_TOKEN but keeps its
    // own message. An exception that is no card error becomes NO_CERT with the localized text. A
    // mute reader comes before the error, and counts even without one, unless a usable card is
    // beside it: then the error decides again.
    const std::vector<Case> cases = {
        {"no error", {}, nullptr, std::nullopt},
        {"listed code",
         {},
         std::make_exception_ptr(noToken),
         Reason{{"NO_TOKEN", "no token here"}}},
        {"other code", {}, std::make_exception_ptr(pinWrong), Reason{{"NO_TOKEN", "wrong pin"}}},
        {"no code", {}, std::make_exception_ptr(noCode), Reason{{"NO_TOKEN", "odd failure"}}},
        {"not a card error",
         {},
         std::make_exception_ptr(DER::DERError()),
         Reason{{"NO_CERT", noCertText}}},
        {"mute wins",
         {mute, empty},
         std::make_exception_ptr(noToken),
         Reason{{"CARD_MUTE", muteText}}},
        {"mute without error", {mute}, nullptr, Reason{{"CARD_MUTE", muteText}}},
        {"mute beside a usable card",
         {mute, usable},
         std::make_exception_ptr(pinWrong),
         Reason{{"NO_TOKEN", "wrong pin"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceReport::reason(c.readers, c.error), c.reason) << c.what;
    }
    // Each listed code passes through unchanged with its own message, even CARD_MUTE when it
    // arrives as an error and not from a reader.
    for (const char* code : {"NO_DRIVER", "DRIVER_LOAD_FAILED", "ARCH_UNSUPPORTED", "NO_TOKEN",
                             "NO_CERT", "CARD_SELECTION_REQUIRED", "CARD_MUTE"}) {
        EXPECT_EQ(DeviceReport::reason({}, std::make_exception_ptr(CardError("m", code))),
                  (Reason{{code, "m"}}));
    }
    // Ties the loop above to the real list: a code added there fails here until it is covered.
    EXPECT_EQ(DeviceReport::reasonCodes().size(), 7u);

    // The answer adds the reason only for an empty list, and only when there is one.
    const auto none = DeviceReport::response({}, [] { return std::vector<Object>{}; });
    EXPECT_FALSE(none.contains("reason"));
    EXPECT_FALSE(none.contains("reason_text"));
    const auto failed =
        DeviceReport::response({}, []() -> std::vector<Object> { throw DER::DERError(); });
    // An exception thrown while listing is caught and turned into a reason; it does not reach the
    // caller.
    EXPECT_EQ(failed["reason"], "NO_CERT");
    EXPECT_EQ(failed["reason_text"], noCertText);
    EXPECT_EQ(failed["success"], true);
    const auto listed = DeviceReport::response({mute}, [] {
        return std::vector<Object>{Object{{"name", "x"}}};
    });
    // The mute reader is passed in here too, but a device in the list leaves no reason to give.
    EXPECT_FALSE(listed.contains("reason"));
    EXPECT_EQ(listed["devices"].size(), 1u);
}

TEST(DeviceReport, NamesOfTheSubject) {
    const auto& pki = TestPki::shared();
    struct Case {
        const char* subject;
        // JSON values, because an absent name is null while a surname cut from a trailing space is
        // "".
        Object given, surname, id, fullName;
    };
    // Given name and surname attributes win; a missing one is taken from the common name, split at
    // its last space, so "Ali Veli Kaya" gives "Ali Veli" and "Kaya". Each falls back by itself:
    // with SN=Only the given name still comes from "Ali Kaya". One word gives null for both, a
    // trailing space gives an empty surname, and the full name is never trimmed.
    const std::vector<Case> cases = {
        {"/C=TR/serialNumber=12345678901/GN=Zeynep/SN=Kaya Demir/CN=Zeynep Kaya Demir", "Zeynep",
         "Kaya Demir", "12345678901", "Zeynep Kaya Demir"},
        {"/C=TR/CN=Ali Veli Kaya", "Ali Veli", "Kaya", nullptr, "Ali Veli Kaya"},
        {"/C=TR/SN=Only/CN=Ali Kaya", "Ali", "Only", nullptr, "Ali Kaya"},
        {"/C=TR/CN=Tekkelime", nullptr, nullptr, nullptr, "Tekkelime"},
        {"/C=TR/CN=Sondabo\u015fluk ", "Sondabo\u015fluk", "", nullptr, "Sondabo\u015fluk "},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each certificate a name of its own, names0 to names4.
        const auto id = pki.issue("names" + std::to_string(n++), "ec", c.subject,
                                  "basicConstraints=CA:FALSE\n");
        const Object info = DeviceReport::certificateInfo(X509Cert(id.der), true, 256);
        EXPECT_EQ(info["givenName"], c.given) << c.subject;
        EXPECT_EQ(info["surname"], c.surname) << c.subject;
        EXPECT_EQ(info["turkishIdNumber"], c.id) << c.subject;
        EXPECT_EQ(info["fullName"], c.fullName) << c.subject;
    }
}

TEST(DeviceReport, UnreadablePiecesBecomeEmptyOrNull) {
    // A certificate whose validity holds no dates, signed with an unknown algorithm, and whose
    // subject is a single common name without a space.
    const X509Cert real(TestPki::shared().ecSigner.der);
    // Builds a Name with one common name: a sequence of one set, holding one sequence of the
    // attribute's OID and a UTF8String (tag 0x0C).
    auto name = [](const std::string& cn) {
        return DER::sequence({DER::set(
            {DER::sequence({DER::oid("2.5.4.3"), DER::tlv(0x0C, Bytes(cn.begin(), cn.end()))})})});
    };
    // Used twice below, because X.509 repeats the algorithm outside the signed part and both must
    // agree.
    const Bytes algorithm = DER::sequence({DER::oid("1.2.3.4.5")});
    // The order is fixed by X.509: version (2 means v3), serial, algorithm, issuer, validity,
    // subject, key. Two octet strings stand where the dates belong, so the structure parses but no
    // time can be read. The key is borrowed from a real certificate.
    const Bytes tbs = DER::sequence({
        DER::tlv(0xA0, DER::integer(2)),
        DER::unsignedInteger(Bytes{0x00, 0x81, 0x02}),
        algorithm,
        name("Issuer"),
        DER::sequence({DER::tlv(0x04, Bytes{1}), DER::tlv(0x04, Bytes{2})}),
        name("Single"),
        real.publicKeyInfo,
    });
    // The signature is a bit string with no unused bits and one byte of content; reading the
    // fields does not need a genuine one.
    const Bytes der = DER::sequence({tbs, algorithm, DER::tlv(0x03, Bytes{0x00, 0x01})});
    const Object info = DeviceReport::certificateInfo(X509Cert(der), false, 0);
    // Each unreadable piece is replaced by itself, so the remaining fields are still filled in.
    EXPECT_EQ(info["validFrom"], "");
    EXPECT_EQ(info["validTo"], "");
    // With no name for the algorithm, its dotted OID is shown.
    EXPECT_EQ(info["signatureAlgorithm"], "1.2.3.4.5");
    EXPECT_EQ(info["subject"], "CN=Single");
    EXPECT_EQ(info["issuer"], "CN=Issuer");
    EXPECT_EQ(info["serialNumber"], "008102");  // as encoded, like the certificate
    EXPECT_EQ(info["givenName"], nullptr);
    EXPECT_EQ(info["surname"], nullptr);
    EXPECT_EQ(info["keySize"], 0);
    // A SHA-1 thumbprint is 20 bytes, so 40 digits, whatever the fields inside the certificate
    // hold.
    EXPECT_EQ(info["thumbprint"].get<std::string>().size(), 40u);

    // Attribute look-up on broken names gives nothing.
    const Bytes good = name("X");
    // One byte after a complete Name is enough for the whole look-up to give nothing.
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(DeviceReport::dnValue(good, "2.5.4.3"), "X");
    EXPECT_EQ(DeviceReport::dnValue(good, "2.5.4.4"), std::nullopt);
    EXPECT_EQ(DeviceReport::dnValue(trailing, "2.5.4.3"), std::nullopt);
    // The header announces five bytes and only one follows.
    EXPECT_EQ(DeviceReport::dnValue(Bytes{0x30, 0x05, 0x31}, "2.5.4.3"), std::nullopt);
    EXPECT_EQ(DeviceReport::dnValue({}, "2.5.4.3"), std::nullopt);
    // A broken RDN is skipped; the next one is still searched.
    const Bytes mixed = DER::sequence(
        {DER::tlv(0x31, Bytes{0x30, 0x09}),
         DER::set({DER::sequence({DER::oid("2.5.4.5"), DER::tlv(0x13, Bytes{'4', '2'})})})});
    // The first set holds a sequence that announces nine bytes and has none; the second is well
    // formed, and its value is found.
    EXPECT_EQ(DeviceReport::dnValue(mixed, "2.5.4.5"), "42");
}

TEST(DeviceReport, SmallHelpers) {
    EXPECT_EQ(DeviceReport::hex(Bytes{0x00, 0x0a, 0xff, 0x5C}), "000AFF5C");
    EXPECT_EQ(DeviceReport::hex({}), "");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.113549.1.1.5"), "sha1RSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.113549.1.1.11"), "sha256RSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.113549.1.1.12"), "sha384RSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.113549.1.1.13"), "sha512RSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.10045.4.3.2"), "sha256ECDSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.10045.4.3.3"), "sha384ECDSA");
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.10045.4.3.4"), "sha512ECDSA");
    // An OID outside the table comes back as it went in, although its neighbours .2 to .4 have
    // names.
    EXPECT_EQ(DeviceReport::algorithmName("1.2.840.10045.4.3.1"), "1.2.840.10045.4.3.1");
    using namespace std::chrono;
    EXPECT_EQ(DeviceReport::isoDate(system_clock::time_point(seconds(0))),
              "1970-01-01T00:00:00.000Z");
    // Milliseconds are kept and the time is UTC: 1767322800 seconds is 03:00:00 on 2 January 2026,
    // and the remaining 123 become the fraction.
    EXPECT_EQ(DeviceReport::isoDate(system_clock::time_point(milliseconds(1767322800123))),
              "2026-01-02T03:00:00.123Z");
}
