// POST "/api/sign-hash" and the e-prescription endpoint as a web page meets them: the test host
// serves them on loopback ports with our fake PKCS#11 module as the card (its log shows every
// call that reached the card), the consent is answered by the test over the host's input, curl
// is the client, and openssl and xmlsec1 check the signatures.

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "HostClient.h"
#include "SecretRemnants.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "localservices/MedulaService.h"
#include "localservices/OriginAllowlist.h"
#include "localservices/http/ServiceText.h"
#include "secrets/PinSession.h"
#include "signature/XmlSupport.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Answer;
using test::curl;
using test::Host;

const std::string rightPin = "4321";
const std::string allowedOrigin = "https://app.tavremul.com.tr";

std::string b64(ByteView bytes) {
    return XmlSupport::base64(bytes);
}

// Both digest fields come from one SHA-256 of `content`: 32 bytes, sent as 44 Base64 characters
// and as 64 hexadecimal digits. The content itself is not part of the request.
json signHashAndMedulaItem(const std::string& name, const std::string& content) {
    const Bytes digest = Digest::sha256(toBytes(content));
    return {{"digest_b64", b64(digest)},
            {"document_name", name},
            {"document_sha256", hexString(digest)}};
}

// A test host with the fake card made of `identity`; the card's calls go to calls.log.
class FakeCardHost {
public:
    // The configuration file has to be written before the host starts, since the host's
    // environment points the card module to it. `extra` adds further configuration lines, each
    // ending in a line break.
    FakeCardHost(const test::TestPki::Identity& identity, std::vector<std::string> args,
                 const std::string& extra = "") {
        test::writeFile(dir.path() / "fake.conf",
                        "key=" + identity.keyPem.string() + "\ncert=" + identity.certDer.string() +
                            "\nlog=" + log().string() + "\npin=" + rightPin + "\n" + extra);
        // Makes the host print a "consent" line and wait for the answer on its input; without this
        // option it has no alert to show.
        args.insert(args.begin(), "--consent");
        host = std::make_unique<Host>(
            args, std::map<std::string, std::string>{
                      {"EIMZA_PKCS11_LIB", TAVREMUL_FAKEP11_PATH},
                      {"TAVREMUL_FAKEP11_CONFIG", (dir.path() / "fake.conf").string()},
                      {"XDG_DATA_HOME", (dir.path() / "data").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
        // Stays 0 when the host did not come up, so tests check it before they send a request.
        port = host->port("ready");
    }

    fs::path log() const { return dir.path() / "calls.log"; }
    // The card calls named `prefix` so far.
    int calls(const std::string& prefix) const {
        // No log file yet means that no call has been logged.
        if (!fs::exists(log())) return 0;
        std::istringstream in(test::readText(log()));
        int n = 0;
        // Counts lines that start with `prefix`. The empty prefix therefore counts every call, and
        // "C_Sign" also counts "C_SignInit".
        for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // POST "/api/sign-hash" in the background; the caller answers the consent.
    std::future<Answer> post(const std::string& body,
                             std::vector<std::string> headers = {"Origin: " + allowedOrigin}) {
        // The fourth entry is a placeholder that is replaced once the body's file name is known.
        // Headers are only appended behind it, so its index stays 3.
        std::vector<std::string> options = {"-H", "Content-Type: application/json", "--data-binary",
                                            "@-"};
        for (const auto& h : headers) {
            options.push_back("-H");
            options.push_back(h);
        }
        // Each request gets its own file, as an earlier curl may still be reading the previous
        // one. A file is also needed for size: the largest bodies here exceed the 128 KiB that
        // Linux allows for one argument.
        const fs::path file = dir.path() / ("body" + std::to_string(++bodies) + ".json");
        test::writeFile(file, body);
        options[3] = "@" + file.string();
        // The lambda owns copies of the URL and the options, so it does not depend on this
        // function's locals. The future of std::async waits in its destructor, so a test that
        // leaves early still waits for curl to end.
        return std::async(std::launch::async,
                          [url = url("/api/sign-hash"), options] { return curl(url, options); });
    }
    // The next consent the host shows, as JSON (null when none came).
    json consent() {
        // Takes one line from the host's output, whatever it is. A line of another kind is used up
        // and gives null as well, so calls must follow the order in which the host prints.
        auto line = host->readLine();
        if (!line || line->rfind("consent ", 0) != 0) return nullptr;
        // 8 is the length of "consent ", and the rest of the line is the JSON.
        return json::parse(line->substr(8));
    }

    // Declared before `host`, so it is destroyed after it: the host is gone before its
    // configuration, log and data directory are.
    test::TempDir dir;
    std::unique_ptr<Host> host;
    std::uint16_t port = 0;
    int bodies = 0;
};

class SignHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { OriginAllowlist::isAllowed(allowedOrigin); }
};

// Sends requests that each break one rule, and expects status, code and text without a consent or
// a card call. Then come a body of exactly the largest size, a declined consent and an empty PIN,
// which do reach the alert.
TEST_F(SignHash, RefusalsComeBeforeTheAlertAndNeverTouchTheCard) {
    FakeCardHost card(test::TestPki::shared().rsaSigner, {});
    ASSERT_NE(card.port, 0);
    const std::string good = json{{"items", {signHashAndMedulaItem("a.pdf", "a")}}}.dump();
    json many = json::array();
    // Names and digests all differ and are valid, so the number of items is the only thing wrong.
    for (int i = 0; i < 51; ++i)
        many.push_back(signHashAndMedulaItem("d" + std::to_string(i), std::to_string(i)));
    json badAlgorithm = signHashAndMedulaItem("a", "a");
    badAlgorithm["digest_algorithm"] = "SHA-1";
    json shortDigest = signHashAndMedulaItem("a", "a");
    // Valid Base64 of 31 bytes, one short of a SHA-256 digest, so the length check has to catch
    // it.
    shortDigest["digest_b64"] = b64(Bytes(31, 7));
    json hexDigest = signHashAndMedulaItem("a", "a");
    // 64 hexadecimal digits are also valid Base64 and decode to 48 bytes. Decoding alone would
    // accept them; only the length of 48 instead of 32 gives them away.
    hexDigest["digest_b64"] = hexString(Digest::sha256(toBytes("a")));
    json blankName = signHashAndMedulaItem("   ", "a");
    json longName = signHashAndMedulaItem(std::string(256, 'n'), "a");
    json badHash = signHashAndMedulaItem("a", "a");
    // One digit short of the 64 that a SHA-256 needs.
    badHash["document_sha256"] = std::string(63, 'a');

    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
        int status;
        std::string code;
        std::string key;  // the text's key; empty: not checked
    };
    // One byte more than 262,144. It is sent without an origin too, where the answer must be
    // ORIGIN_REQUIRED: the origin is checked before the size.
    const std::string over = std::string(262145, ' ');
    // "Origin;" is curl's form for a header with an empty value, and it must be treated like a
    // missing one. The "blank name" case puts a good item first, so one bad item refuses the whole
    // request.
    const std::vector<Case> cases = {
        {"no origin", good, {}, 403, "ORIGIN_REQUIRED", "srv_sign_hash_origin_required"},
        {"empty origin",
         good,
         {"Origin;"},
         403,
         "ORIGIN_REQUIRED",
         "srv_sign_hash_origin_required"},
        {"no origin, body too large", over, {}, 403, "ORIGIN_REQUIRED", ""},
        {"origin not allowed",
         good,
         {"Origin: https://evil.example"},
         403,
         "ORIGIN_NOT_ALLOWED",
         ""},
        {"one byte over the limit",
         over,
         {"Origin: " + allowedOrigin},
         413,
         "TOO_LARGE",
         "srv_sign_hash_too_large"},
        {"not JSON",
         "{items:",
         {"Origin: " + allowedOrigin},
         400,
         "BAD_JSON",
         "srv_sign_hash_bad_request_bad_json"},
        {"array at the top",
         "[]",
         {"Origin: " + allowedOrigin},
         400,
         "NO_ITEMS",
         "srv_sign_hash_bad_request_no_items"},
        {"bare number", "7", {"Origin: " + allowedOrigin}, 400, "NO_ITEMS", ""},
        {"empty items", R"({"items":[]})", {"Origin: " + allowedOrigin}, 400, "NO_ITEMS", ""},
        {"51 items",
         json{{"items", many}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "TOO_MANY_ITEMS",
         "srv_sign_hash_bad_request_too_many_items"},
        {"SHA-1",
         json{{"items", {badAlgorithm}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "DIGEST_ALGORITHM_NOT_SUPPORTED",
         "srv_sign_hash_bad_request_digest_algorithm_not_supported"},
        {"31-byte digest",
         json{{"items", {shortDigest}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "BAD_DIGEST",
         "srv_sign_hash_bad_request_bad_digest"},
        {"hexadecimal digest",
         json{{"items", {hexDigest}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "BAD_DIGEST",
         ""},
        {"blank name",
         json{{"items", {signHashAndMedulaItem("a", "a"), blankName}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "DOCUMENT_NAME_REQUIRED",
         "srv_sign_hash_bad_request_document_name_required"},
        {"256-character name",
         json{{"items", {longName}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "DOCUMENT_NAME_REQUIRED",
         ""},
        {"63 hexadecimal digits",
         json{{"items", {badHash}}}.dump(),
         {"Origin: " + allowedOrigin},
         400,
         "BAD_DOCUMENT_HASH",
         "srv_sign_hash_bad_request_bad_document_hash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waits for the answer without answering a consent, so a case passes only if it is refused
        // before the alert.
        const Answer a = card.post(c.body, c.headers).get();
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.object.value("code", ""), c.code);
        // The default is `true`, so an answer that lacks "success" fails here as well.
        EXPECT_EQ(a.object.value("success", true), false);
        if (!c.key.empty()) {
            EXPECT_EQ(a.object.value("error", ""), localizedFormat(c.key));
        }
    }
    // Nothing was shown and the card was never called.
    EXPECT_EQ(card.calls(""), 0);

    // Exactly 262,144 bytes are read and reach the alert (the last request's consent is the
    // first line the host prints).
    json padded = {{"items", {signHashAndMedulaItem("sinir.pdf", "s")}}, {"pad", ""}};
    // The size is measured with an empty "pad". Each 'p' needs no escaping and adds one byte, so
    // the missing number of them brings the text to exactly 262,144.
    padded["pad"] = std::string(262144 - padded.dump().size(), 'p');
    ASSERT_EQ(padded.dump().size(), 262144u);
    auto answer = card.post(padded.dump());
    const json shown = card.consent();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["documents"][0]["name"], "sinir.pdf");
    // The host holds the request until this line arrives; only then can the future below become
    // ready.
    card.host->writeLine("decline");
    const Answer declined = answer.get();
    EXPECT_EQ(declined.status, 403);
    EXPECT_EQ(declined.object["code"], "USER_DECLINED");
    EXPECT_EQ(declined.object["error"], localizedFormat("srv_sign_hash_declined"));
    // An empty PIN is a refusal as well; the card is read for its certificate but never asked
    // to sign or log in.
    answer = card.post(good);
    ASSERT_TRUE(card.consent().is_object());
    // Nothing follows the blank, so the PIN is empty.
    card.host->writeLine("pin ");
    EXPECT_EQ(answer.get().object["code"], "USER_DECLINED");
    EXPECT_EQ(card.calls("C_Login"), 0);
    // The prefix covers C_SignInit too, so no signature was even begun.
    EXPECT_EQ(card.calls("C_Sign"), 0);
}

TEST_F(SignHash, NoConsentAlertYetAnswersUiNotReady) {
    test::TempDir dir;
    // Started without "--consent", so no alert is available to the service.
    Host host({}, {{"XDG_DATA_HOME", (dir.path() / "data").string()}});
    const std::uint16_t port = host.port("ready");
    ASSERT_NE(port, 0);
    // The body is not JSON, yet the answer is 503 and not BAD_JSON: the missing alert is noticed
    // before the body is parsed.
    const Answer a = curl("http://127.0.0.1:" + std::to_string(port) + "/api/sign-hash",
                          {"-H", "Origin: " + allowedOrigin, "--data", "not json"});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.object["code"], "UI_NOT_READY");
    EXPECT_EQ(a.object["error"], localizedFormat("srv_sign_hash_no_ui"));
}

// Runs the whole path once for an RSA and once for an EC key: three digests in one request, one
// consent, one PIN, three signatures. Each signature is then checked by openssl against the digest
// computed here, not against anything the host returned.
TEST_F(SignHash, EachDigestIsSignedOnceTheUserAgreesAndOpensslVerifiesIt) {
    struct Case {
        const char* name;
        const test::TestPki::Identity& identity;
        const char* algorithm;
        const char* encoding;
    };
    const auto& pki = test::TestPki::shared();
    // The list lives as long as the loop, and `identity` refers to the shared test PKI, so the
    // references stay valid in each round.
    for (const Case& c : {Case{"RSA", pki.rsaSigner, "RSA_SHA256", "PKCS1_V15"},
                          Case{"EC", pki.ecSigner, "ECDSA_SHA256", "DER"}}) {
        SCOPED_TRACE(c.name);
        FakeCardHost card(c.identity, {});
        ASSERT_NE(card.port, 0);
        json items = json::array();
        for (int i = 0; i < 3; ++i)
            items.push_back(signHashAndMedulaItem("belge-" + std::to_string(i) + ".pdf",
                                                  "belge " + std::to_string(i)));
        // Sent in the background because the answer comes only after the PIN line below; waiting
        // for it here would block the test.
        auto answer = card.post(json{{"items", items}}.dump());
        const json shown = card.consent();
        ASSERT_TRUE(shown.is_object());
        EXPECT_EQ(shown["origin"], allowedOrigin);
        ASSERT_EQ(shown["documents"].size(), 3u);
        EXPECT_EQ(shown["documents"][2]["name"], "belge-2.pdf");
        // The third item is checked, not the first, so a mix-up in the order would show. The hash
        // is displayed in upper case.
        EXPECT_EQ(shown["documents"][2]["hash"],
                  ServiceText::asciiUpper(hexString(Digest::sha256(toBytes("belge 2")))));
        // The certificate's names are shown before a PIN was given, so they have to be read
        // without a login.
        EXPECT_FALSE(shown["certificateName"].get<std::string>().empty());
        EXPECT_FALSE(shown["certificateIssuer"].get<std::string>().empty());
        card.host->writeLine("pin " + rightPin);
        const Answer a = answer.get();
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.object["success"], true);
        // The answer carries the signer's certificate as DER, byte for byte the one on the card.
        EXPECT_EQ(test::base64Decode(a.object["certificate_b64"]),
                  test::readFile(c.identity.certDer));
        ASSERT_EQ(a.object["items"].size(), 3u);

        const fs::path pub = card.dir.path() / "pub.pem";
        // pkeyutl is given a bare public key with -pubin, so the key is first taken out of the
        // certificate.
        test::runOk({"openssl", "x509", "-in", c.identity.certPem.string(), "-pubkey", "-noout",
                     "-out", pub.string()});
        // Signature i is checked against digest i, so the answer must keep the order of the
        // request.
        for (std::size_t i = 0; i < 3; ++i) {
            const json& signed_ = a.object["items"][i];
            EXPECT_EQ(signed_["algorithm"], c.algorithm);
            EXPECT_EQ(signed_["signature_encoding"], c.encoding);
            const fs::path digest = card.dir.path() / ("digest" + std::to_string(i));
            const fs::path signature = card.dir.path() / ("sig" + std::to_string(i));
            test::writeFile(digest, Digest::sha256(toBytes("belge " + std::to_string(i))));
            test::writeFile(signature, test::base64Decode(signed_["signature_b64"]));
            // The input file holds the 32-byte digest, not the document. "digest:sha256" tells
            // openssl which hash it is, which the PKCS#1 v1.5 check needs because the hash's
            // identifier is part of the signed block.
            const auto r = test::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                      pub.string(), "-pkeyopt", "digest:sha256", "-in",
                                      digest.string(), "-sigfile", signature.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        // One signing operation for each of the three digests, all under a single PIN entry.
        EXPECT_EQ(card.calls("C_SignInit"), 3);
    }
}

// Follows the hold on web PINs through its states: a wrong PIN from a page sets it, a wrong PIN in
// the alert leaves it in place, and the right PIN in the alert ends it. signByIndex() is the
// probe, since its PIN comes from the page.
TEST_F(SignHash, AWrongPinAnswers401AndTheRightOneFromTheAlertLiftsTheWebPinHold) {
    // After a wrong PIN the card reports few tries left.
    FakeCardHost card(test::TestPki::shared().rsaSigner, {}, "flags_after_wrong=0x10000\n");
    ASSERT_NE(card.port, 0);
    // Sends a multipart form as a page would; "file" is a plain text field here, not an upload.
    auto signByIndex = [&card](const std::string& pin) {
        return curl(card.url("/api/sign-by-index"),
                    {"-H", "Origin: " + allowedOrigin, "-F", "pin=" + pin, "-F", "file=belge"});
    };
    const std::string body =
        json{{"items", {signHashAndMedulaItem("a.pdf", "a"), signHashAndMedulaItem("b.pdf", "b")}}}
            .dump();

    // A web page's wrong PIN: from now on web PINs are held back.
    Answer a = signByIndex("0000");
    EXPECT_EQ(a.object["code"], "PIN_INCORRECT");
    // The PIN is right this time and is still refused with PIN_REQUIRED: the hold does not depend
    // on the value sent.
    a = signByIndex(rightPin);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.object["code"], "PIN_REQUIRED");

    // The PIN typed into the alert is the user's own: it reaches the card. A wrong one answers
    // 401 with the card's code and no signature.
    auto answer = card.post(body);
    ASSERT_TRUE(card.consent().is_object());
    card.host->writeLine("pin 0000");
    a = answer.get();
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.object["code"], "PIN_INCORRECT");
    // Two items were asked for, and a failed login must not leave a partial list in the answer.
    EXPECT_FALSE(a.object.contains("items"));
    // Follows from the `flags_after_wrong` setting given to the fake card above.
    EXPECT_EQ(a.object["pinCountLow"], true);
    // The login failed, so signing was not started for either item.
    EXPECT_EQ(card.calls("C_SignInit"), 0);
    // The failed attempt in the alert has not lifted the hold, even for the right PIN.
    EXPECT_EQ(signByIndex(rightPin).object["code"], "PIN_REQUIRED");

    // The right one signs and lifts the hold.
    answer = card.post(body);
    ASSERT_TRUE(card.consent().is_object());
    card.host->writeLine("pin " + rightPin);
    a = answer.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.object["items"].size(), 2u);
    // The same call that was refused twice with PIN_REQUIRED now signs.
    a = signByIndex(rightPin);
    EXPECT_EQ(a.status, 200) << a.body;
}

// A PIN a web page sends leaves no copy in the services' memory once its request is answered:
// not in the request buffers, the form, the PIN gate or the card layer, on the heap or on the
// stack of the thread that handled it. The card refuses it, so the PIN also passes the refusal
// path.
TEST_F(SignHash, AWebPinLeavesNoCopyInTheServicesMemory) {
    // The test is skipped where the memory search could not give a meaningful result.
    if (!test::secretSearchMeaningful) GTEST_SKIP() << "memory search under AddressSanitizer";
    // Differs from the card's PIN, so the login fails, and has eight digits, so that a match by
    // chance in the host's memory is unlikely.
    static constexpr const char* webPin = "61903857";
    FakeCardHost card(test::TestPki::shared().rsaSigner, {});
    ASSERT_NE(card.port, 0);
    const Answer a = curl(
        card.url("/api/sign-by-index"),
        {"-H", "Origin: " + allowedOrigin, "-F", std::string("pin=") + webPin, "-F", "file=belge"});
    EXPECT_EQ(a.status, 401) << a.body;
    EXPECT_EQ(a.object["code"], "PIN_INCORRECT");
    // Exactly one login shows that the PIN went all the way to the card, so the search below
    // covers the card layer as well as the request handling.
    EXPECT_EQ(card.calls("C_Login"), 1);
    // A short string moved from keeps all but its first byte.
    for (const char* part : {webPin, webPin + 1}) {
        // The host's process is searched, not this one, which holds the PIN in its own literal.
        // The host must still be running at this point.
        const auto remnants = test::secretRemnants(part, card.host->pid());
        EXPECT_TRUE(remnants.empty()) << test::describe(remnants);
    }
}

// MARK: - E-prescription

// The inner object of an answer body, through both JSON layers.
json inner(const std::string& body) {
    // The body is a JSON string whose value is JSON text again, so it takes two parses to reach
    // the fields.
    const json outer = json::parse(body);
    return json::parse(outer.get<std::string>());
}

// Writes the doubly encoded body by hand, so that answers are compared byte for byte and not only
// by meaning. Nothing is escaped here: the arguments must be free of quotes, backslashes and
// control characters. With the default `base64` the last field is present but empty; with
// std::nullopt it is left out.
std::string expectedBody(const std::string& code, const std::string& message,
                         std::optional<std::string> base64 = std::string()) {
    std::string text =
        "{\\\"SONUC_KOD\\\":\\\"" + code + "\\\",\\\"SONUC_MESAJ\\\":\\\"" + message + "\\\"";
    if (base64) text += ",\\\"IMZALI_ERECETE_XML_BASE64_STR\\\":\\\"" + *base64 + "\\\"";
    return "\"" + text + "}\"";
}

TEST(MedulaAnswers, BothLayersEscapeQuotesBackslashesAndControlCharacters) {
    // The length is given explicitly: 18 bytes, counting the line feed, the tab and the 0x01 byte.
    const std::string message = std::string("Hata: \"a\\b\"\n\t\x01 son", 18);
    // The line breaks inside the Base64 text are removed, not escaped, and the numeric code is
    // written as a string.
    const std::string innerText = MedulaService::xadesJSON(-1, message, "QUJD\r\nREVG\nR0g=");
    EXPECT_EQ(innerText,
              "{\"SONUC_KOD\":\"-1\",\"SONUC_MESAJ\":\"Hata: \\\"a\\\\b\\\"\\u000a\\u0009\\u0001 "
              "son\",\"IMZALI_ERECETE_XML_BASE64_STR\":\"QUJDREVGR0g=\"}");
    const auto response = MedulaService::wrapped(200, innerText);
    EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                    {"Content-Type", "application/json; charset=utf-8"}}));
    const std::string body = toString(response.body);
    EXPECT_EQ(body.front(), '"');
    EXPECT_EQ(body.back(), '"');
    const json object = inner(body);
    EXPECT_EQ(object["SONUC_KOD"], "-1");
    EXPECT_EQ(object["SONUC_MESAJ"], message);
    EXPECT_EQ(object["IMZALI_ERECETE_XML_BASE64_STR"], "QUJDREVGR0g=");
    // No raw control character may be left in the body, since JSON forbids them inside a string.
    for (char c : body) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

// The PIN checked before the consent is not the one signed with: one the session dropped while
// the user decided is never presented to the card.
TEST(MedulaAnswers, APinDroppedWhileTheUserDecidesIsNotUsed) {
    PinSession::set("123456", std::string("S1"));
    // The callback stands in for the user's decision. It clears the session's PIN first and then
    // agrees, so the PIN disappears exactly between the check and the signing.
    auto service = MedulaService::make([](const auto&) {
        PinSession::set(std::string(), std::nullopt);
        return true;
    });
    const std::string answer = service->sign(XmlSupport::base64("<a/>"), std::nullopt);
    // Also leaves the shared session empty for whichever test follows.
    EXPECT_TRUE(PinSession::current().pin.empty());
    // The user agreed, yet the error is the one for a missing PIN, so sign() must look the PIN up
    // again after the callback has returned.
    EXPECT_EQ(answer, MedulaService::xadesJSON(
                          -1, "Hata: " + localizedFormat("core_sign_pin_not_entered")));
}

TEST(MedulaAnswers, AFarPeerIsRefusedWithoutCorsHeaders) {
    auto service = MedulaService::make([](const auto&) { return true; });
    ServerRequest request;
    request.method = "POST";
    request.path = "/XADESimza";
    // The origin is on the allowlist, so the peer's address is the only reason for the first
    // refusal.
    request.headers = {{"origin", allowedOrigin}};
    request.remoteIsLoopback = false;
    const auto far = service->handle(request);
    EXPECT_EQ(far.status, 403);
    EXPECT_EQ(toString(far.body),
              expectedBody("-403", "Yaln\xC4\xB1z bu bilgisayardan istek kabul edilir."));
    // Just one header: an allowed origin gets no CORS headers either when the peer is not local.
    EXPECT_EQ(far.headers.size(), 1u);
    request.remoteIsLoopback = true;
    request.headers["host"] = "evil.example:3063";
    const auto rebound = service->handle(request);
    EXPECT_EQ(rebound.status, 403);
    EXPECT_EQ(rebound.headers.size(), 1u);
}

class Medula : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so the real one has to be read from the host's
        // output. The constructor takes the "ready" line first; the "medula" line is read after
        // it.
        card = std::make_unique<FakeCardHost>(test::TestPki::shared().rsaSigner,
                                              std::vector<std::string>{"--medula-port", "0"});
        ASSERT_NE(card->port, 0);
        medulaPort = card->host->port("medula");
        ASSERT_NE(medulaPort, 0);
    }
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(medulaPort) + path;
    }
    void setSessionPin() {
        // Gives the host a session PIN together with a card serial, as this endpoint's requests
        // carry no PIN themselves.
        card->host->writeLine("session-pin " + rightPin + " FAKE0001");
        // Commands and requests travel on different channels, so the "ok" must be awaited before a
        // request may rely on the PIN. It also has to be used up here, or the next readLine()
        // would return it in place of an "approve" line.
        ASSERT_EQ(card->host->readLine(), std::optional<std::string>("ok"));
    }

    std::unique_ptr<FakeCardHost> card;
    std::uint16_t medulaPort = 0;
};

// Runs in two halves around setSessionPin(): first the answers that need no PIN or report its
// absence, then the ping and the malformed bodies with a PIN set. Both halves use the IPv4 and the
// IPv6 loopback address.
TEST_F(Medula, ByteExactAnswersOnBothLoopbackAddresses) {
    const std::string pinMessage = "Pin giriniz!";
    const std::string base64Message = "Base64 decode hatas\xC4\xB1!";
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        // Without a PIN even the ping is refused.
        Answer a = curl(url(host, "/XADESimza"), {"--data-binary", "0"});
        // A missing PIN is reported by the code in the body; the HTTP status stays 200.
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, expectedBody("-100", pinMessage));
        // The whole list is compared, so names, values and order all count. The request had no
        // Origin, hence the "*".
        EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"access-control-allow-origin", "*"},
                                 {"access-control-allow-methods", "POST, OPTIONS"},
                                 {"access-control-allow-headers", "Content-Type"},
                                 {"content-type", "application/json; charset=utf-8"},
                                 {"content-length", std::to_string(a.body.size())},
                                 {"connection", "close"}}));

        // Unknown method or path.
        for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", "/XADESimza"}, {"POST", "/XADESimza2"}, {"POST", "/"}}) {
            a = curl(url(host, path), {"-X", method});
            EXPECT_EQ(a.status, 404) << method << " " << path;
            // This answer leaves the Base64 field out, while the other refusals carry it empty.
            EXPECT_EQ(a.body, expectedBody("-1", "Bilinmeyen u\xC3\xA7", std::nullopt));
        }
        // A refused origin: the message, no CORS headers.
        a = curl(url(host, "/XADESimza"), {"-H", "Origin: https://evil.example", "--data", "0"});
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, expectedBody("-403",
                                       "Bu site Tavremul'a imza iste\xC4\x9Fi "
                                       "g\xC3\xB6nderemez."));
        EXPECT_FALSE(a.hasCorsHeader());
        // The preflight of an allowed page.
        a = curl(url(host, "/XADESimza"), {"-X", "OPTIONS", "-H", "Origin: " + allowedOrigin, "-H",
                                           "Access-Control-Request-Headers: x-a, x-b"});
        EXPECT_EQ(a.status, 200);
        // The preflight succeeds with an empty body although no PIN is set yet, so it must be
        // answered before the PIN check.
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(a.header("access-control-allow-origin"), allowedOrigin);
        EXPECT_EQ(a.header("access-control-allow-methods"), "POST, OPTIONS");
        // The requested header names are returned as they were sent, not replaced by the default
        // "Content-Type".
        EXPECT_EQ(a.header("access-control-allow-headers"), "x-a, x-b");
    }

    // From here on the PIN check passes, so the same bodies get different answers.
    setSessionPin();
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        struct Case {
            const char* path;
            std::string body;
            std::string expected;
        };
        // "0" is the ping, with or without quotes around it. The path matches by its last part,
        // ignoring case and trailing slashes. "1" announces Base64 text: with nothing after it, or
        // with "@@@", decoding fails, and an empty body gets the same answer.
        for (const Case& c : {Case{"/XADESimza", "0", expectedBody("1", "OK")},
                              Case{"/a/b/xadesIMZA//", "\"0\"", expectedBody("1", "OK")},
                              Case{"/XADESimza", "", expectedBody("-1", base64Message)},
                              Case{"/XADESimza", "1", expectedBody("-1", base64Message)},
                              Case{"/XADESimza", "1@@@", expectedBody("-1", base64Message)}}) {
            const Answer a = curl(url(host, c.path), {"--data-binary", c.body});
            EXPECT_EQ(a.status, 200) << c.path << " " << c.body;
            EXPECT_EQ(a.body, c.expected) << c.path << " " << c.body;
        }
    }
    // Neither pings nor malformed bodies may reach the card's signing calls.
    EXPECT_EQ(card->calls("C_Sign"), 0);
}

TEST_F(Medula, TheUserDecidesAndTheSignedPrescriptionVerifiesWithXmlsec1) {
    setSessionPin();
    // In the Turkish single-byte encoding, not UTF-8: the signature carries the caller's bytes
    // unchanged ("\xC7" and "\xF0" are not replaced by U+FFFD).
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<ereceteBilgisi><ereceteNo>1A2B"
        "</ereceteNo><hasta>\xC7i\xF0"
        "dem</hasta></ereceteBilgisi>";
    // The pages send "1" and the Base64 text, in quotes, with line breaks.
    std::string encoded = XmlSupport::base64(xml);
    // Offset 40 lies well inside the text, so the decoder has to skip a line break in the middle,
    // not just at the ends.
    encoded.insert(40, "\r\n");
    const std::string body = "\"1" + encoded + "\"";

    struct Case {
        const char* name;
        std::vector<std::string> origin;
        // The name the host shows to the user; "-" stands for a missing or empty origin.
        std::string requester;
        std::string answer;
    };
    // The two refused rounds share the card with the allowed one, so the count of signing
    // operations at the end covers all three.
    for (const Case& c :
         {Case{"refused, no origin", {}, "-", "no"},
          Case{"refused, empty origin", {"-H", "Origin;"}, "-", "no"},
          Case{"allowed", {"-H", "Origin: " + allowedOrigin}, allowedOrigin, "yes"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.origin;
        options.insert(options.end(), {"--data-binary", body});
        // Refusals straight on [::1]:3063; the allowed one through port 5050's "/corsservice/".
        const std::string target =
            c.answer == "yes" ? card->url("/corsservice/XADESimza") : url("[::1]", "/XADESimza");
        // Capturing by reference is sound because `target` and `options` are declared before
        // `pending`, whose destructor waits for the thread. The call has to run in the background,
        // as curl gets its answer only after the decision below.
        auto pending = std::async(std::launch::async, [&] { return curl(target, options); });
        // A mismatch does not end the test here, so the answer is still written and curl does not
        // stay blocked.
        EXPECT_EQ(card->host->readLine(), "approve " + c.requester);
        card->host->writeLine(c.answer);
        const Answer a = pending.get();
        ASSERT_EQ(a.status, 200) << a.body;
        const json object = inner(a.body);
        if (c.answer == "no") {
            // The literal is split before "c" because "c" is a hexadecimal digit and would
            // otherwise be read as part of the \xB1 escape.
            EXPECT_EQ(a.body, expectedBody("-2",
                                           "\xC4\xB0mza kullan\xC4\xB1"
                                           "c\xC4\xB1 "
                                           "taraf\xC4\xB1ndan onaylanmad\xC4\xB1."));
            EXPECT_EQ(a.header("access-control-allow-origin"), "*");
            continue;
        }
        // Through port 5050's "/corsservice/" the e-prescription handler answers, with the
        // page's origin.
        EXPECT_EQ(a.header("access-control-allow-origin"), allowedOrigin);
        EXPECT_EQ(object["SONUC_KOD"], "1");
        EXPECT_EQ(object["SONUC_MESAJ"], "OK");
        const std::string signedBase64 = object["IMZALI_ERECETE_XML_BASE64_STR"];
        // The signed text comes back on one line, although the request's Base64 had a line break.
        EXPECT_EQ(signedBase64.find('\n'), std::string::npos);
        const fs::path signedFile = card->dir.path() / "signed.xml";
        test::writeFile(signedFile, test::base64Decode(signedBase64));
        const std::string signedText = test::readText(signedFile);
        // The prescription is carried whole, as its Base64, in the signature's Object.
        EXPECT_NE(signedText.find(">" + XmlSupport::base64(xml) + "</Object>"), std::string::npos);
        // The signature refers to SignedProperties by its Id, and without a DTD xmlsec1 has to be
        // told which attribute is an ID. The test root is the trusted certificate, so the signer's
        // chain is checked along with the signature.
        const auto r =
            test::run({"xmlsec1", "--verify", "--trusted-pem",
                       test::TestPki::shared().rootPem.string(), "--id-attr:Id",
                       "http://uri.etsi.org/01903/v1.3.2#:SignedProperties", signedFile.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // One signing operation in three rounds: the refused prescriptions never got as far as a
    // signature.
    EXPECT_EQ(card->calls("C_SignInit"), 1);
}

}  // namespace
}  // namespace tavremul
