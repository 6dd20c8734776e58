// The parts of the local signing API that a client cannot reach: the answer builders, the
// refused-origin notes, the e-prescription hook and the TLS start that fails and recovers.

#include "localservices/LocalSigningService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "SoftHsmToken.h"
#include "StoppedServers.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "localservices/AppServices.h"
#include "localservices/LocalTLS.h"
#include "secrets/SecretVault.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {
namespace {

using Object = LocalSigningService::Object;

// Checks the condition before the deadline, so one that already holds returns without sleeping and
// one that turns true during the last sleep still counts. Otherwise it polls every 2 ms and gives
// up after 20 seconds. The steady clock keeps a change of the system time from shortening or
// stretching the wait.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Parses the answer so that tests compare values and do not depend on spacing or escaping in the
// JSON text.
Object body(const LocalSigningService::Response& response) {
    return Object::parse(toString(response.body));
}

// Holds only while no test in this process starts the shared instance. The tests below therefore
// build their own with make().
TEST(LocalSigningService, OneSharedInstanceWithoutServersUntilStarted) {
    const auto& service = AppServices::local();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service.get(), AppServices::local().get());
    EXPECT_EQ(service->server(), nullptr);
    EXPECT_EQ(service->tlsServer(), nullptr);
}

TEST(LocalSigningService, ErrorObjectsOfThrownErrors) {
    // The error is held as an exception_ptr so that different exception types fit in one table and
    // keep their dynamic type until errorObject() looks at it.
    struct Case {
        const char* name;
        std::exception_ptr error;
        Object expected;
    };
    // A flag reaches the answer only if the error carries it: son_deneme becomes pinFinalTry, even
    // when false, and az_deneme becomes pinCountLow. An error without a code, or of a type that
    // has none, gets "ERROR".
    const std::vector<Case> cases = {
        {"last try",
         std::make_exception_ptr(
             CardError("PIN yanl\xC4\xB1\xC5\x9F", "PIN_INCORRECT", {{"son_deneme", true}}, true)),
         {{"success", false},
          {"error", "PIN yanl\xC4\xB1\xC5\x9F"},
          {"code", "PIN_INCORRECT"},
          {"pinFinalTry", true}}},
        {"few tries",
         std::make_exception_ptr(
             CardError("az", "PIN_INCORRECT", {{"son_deneme", false}, {"az_deneme", true}}, true)),
         {{"success", false},
          {"error", "az"},
          {"code", "PIN_INCORRECT"},
          {"pinFinalTry", false},
          {"pinCountLow", true}}},
        {"card error without code",
         std::make_exception_ptr(CardError("kart", std::nullopt)),
         {{"success", false}, {"error", "kart"}, {"code", "ERROR"}}},
        {"signing error",
         std::make_exception_ptr(SigningError("imza olmad\xC4\xB1")),
         {{"success", false}, {"error", "imza olmad\xC4\xB1"}, {"code", "ERROR"}}},
        {"other",
         std::make_exception_ptr(std::runtime_error("boom")),
         {{"success", false}, {"error", "boom"}, {"code", "ERROR"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalSigningService::errorObject(c.error), c.expected);
    }
}

TEST(LocalSigningService, JsonAnswersAlwaysSerialise) {
    Object object = {{"path", "a/b"}, {"name", std::string("bad \xFF\xFE utf-8")}};
    const auto response = LocalSigningService::json(200, object);
    EXPECT_EQ(response.status, 200);
    // Must be an ASSERT, because the next check indexes the first header.
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].second, "application/json; charset=utf-8");
    const std::string text = toString(response.body);
    EXPECT_NE(text.find("\"a/b\""), std::string::npos) << text;  // slashes unescaped
    // Each invalid byte is replaced on its own by U+FFFD (EF BF BD), so \xFF\xFE turns into two
    // replacement characters and serialising does not fail.
    EXPECT_EQ(body(response)["name"], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8");
}

TEST(LocalSigningService, IndexTextsReadAsSignedDecimals) {
    // The limits matter most: INT64_MIN has a magnitude one above INT64_MAX and must still parse,
    // while the same digits without the minus sign give nullopt instead of wrapping. Leading zeros
    // stay decimal, and a lone sign, a space or trailing text refuses the whole input.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"-1", -1},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1a", std::nullopt},
        {"0x1", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LocalSigningService::parseIndex(text), expected) << text;
    }
}

TEST(LocalSigningService, RefusedOriginsKeepTheTenNewestOnce) {
    // The notes are static and so shared by all instances; whatever an earlier test left would
    // take up some of the ten places.
    LocalSigningService::resetNotesForTesting();
    const auto now = std::chrono::system_clock::now();
    // Twelve origins for ten places: o0 and o1 drop out and o2 to o11 remain. All carry the same
    // time, so the order expected below comes from the order of the calls and not from the
    // timestamps.
    for (int i = 0; i < 12; ++i)
        LocalSigningService::noteRejected("https://o" + std::to_string(i) + ".example", now);
    // A repeated origin moves to the front and takes no second place, so nothing is dropped here.
    LocalSigningService::noteRejected("https://o4.example", now);
    // Origins are compared as exact text, so the upper-case spelling is a new entry. It pushes out
    // o2, which leaves o3 as the oldest.
    LocalSigningService::noteRejected("HTTPS://O4.EXAMPLE", now);  // another text
    std::vector<std::string> origins;
    for (const auto& entry : LocalSigningService::rejected()) origins.push_back(entry.first);
    EXPECT_EQ(origins, (std::vector<std::string>{"HTTPS://O4.EXAMPLE", "https://o4.example",
                                                 "https://o11.example", "https://o10.example",
                                                 "https://o9.example", "https://o8.example",
                                                 "https://o7.example", "https://o6.example",
                                                 "https://o5.example", "https://o3.example"}));
    // Leaves the notes empty again; the next test expects rejected() to be empty and does not
    // reset it itself.
    LocalSigningService::resetNotesForTesting();
}

TEST(LocalSigningService, CorsservicePathsReachTheEprescriptionHook) {
    // The service is not started: handle() is called directly, so routing is tested without a
    // socket.
    auto service = LocalSigningService::make();
    ServerRequest seen;
    // The hook is static and this lambda refers to the local `seen`, so it has to be taken out
    // again before the test returns.
    LocalSigningService::medulaHandler = [&](const ServerRequest& request) {
        seen = request;
        return ServerResponse{200, {{"Content-Type", "application/json"}}, toBytes("\"{}\"")};
    };
    ServerRequest request;
    request.method = "POST";
    // Mixed case and a trailing slash: the route must match regardless of both, yet hand the path
    // to the hook exactly as it came.
    request.path = "/CorsService/Medula/XADESimza/";
    request.headers = {{"host", "127.0.0.1:5050"}, {"origin", "https://eczane.example"}};
    request.body = toBytes("PHg+");
    auto answer = service->handle(request);
    EXPECT_EQ(seen.path, request.path);
    EXPECT_EQ(seen.body, request.body);
    EXPECT_EQ(answer.status, 200);
    // The hook's own header is kept and comes first; the service appends the private-network
    // header because the request has an origin.
    EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "application/json"},
                                  {"Access-Control-Allow-Private-Network", "true"}}));
    // The origin is the hook's business: it is not remembered as refused.
    EXPECT_TRUE(LocalSigningService::rejected().empty());

    // Without an origin nothing is appended, so only the hook's Content-Type is left.
    request.headers.erase("origin");
    EXPECT_EQ(service->handle(request).headers.size(), 1u);

    // "/corsservice/" alone loses its "/" and is routed like any other path.
    request.path = "/corsservice/";
    request.method = "GET";
    answer = service->handle(request);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(body(answer)["error"], "Bilinmeyen u\xC3\xA7: GET /corsservice");
    // A preflight is answered with 204 even for a path that gave 404 to GET just above.
    request.method = "OPTIONS";
    EXPECT_EQ(service->handle(request).status, 204);
    // Besides ending the reference to `seen`, this sets up the next case: with no hook installed,
    // a path below /corsservice/ is answered as unknown, with a text that names the path but not
    // the method.
    LocalSigningService::medulaHandler = nullptr;

    request.path = "/corsservice/x";
    request.method = "POST";
    answer = service->handle(request);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(body(answer)["error"], "Bilinmeyen u\xC3\xA7: /corsservice/x");
}

// A secret store that refuses every write, as a locked keyring does.
class RefusingVault : public SecretVault {
public:
    // Finding nothing stored, a TLS start cannot reuse material and has to make and store its own,
    // which is where write() throws.
    std::optional<std::string> read(const std::string&) override { return std::nullopt; }
    void write(const std::string&, const std::string&) override {
        throw SecretVaultError("write", -25308);
    }
    // Removal succeeds quietly, so the refused write is the only failure the store causes.
    void remove(const std::string&) override {}
};

// TLS material kept in `vault`, settings in `dir`, no browser databases to trust in.
void useTLSEnvironment(const test::TempDir& dir, std::shared_ptr<SecretVault> vault) {
    LocalTLS::Environment environment;
    environment.vault = std::move(vault);
    environment.settingsFile = dir / "local-tls.json";
    environment.nssDatabases = [] { return std::vector<std::filesystem::path>(); };
    // The environment is process-wide. It must be set before a start that should use it, and the
    // tests put a default one back at their end, before `dir` is deleted.
    LocalTLS::setEnvironment(environment);
}

// Port 0 lets the system pick free ports, so the tests do not collide with a running service or
// with each other.
LocalSigningEndpoints ephemeralEndpoints() {
    LocalSigningEndpoints endpoints;
    endpoints.plainPort = 0;
    endpoints.tlsPort = 0;
    return endpoints;
}

// Takes one copy of the pointer, so the null check and ready() concern the same server even if
// another thread replaces it in between.
bool tlsServes(const std::shared_ptr<LocalSigningService>& service) {
    auto tls = service->tlsServer();
    return tls && tls->ready();
}

TEST(LocalSigningService, FailedTLSStartIsNotedAndALaterStartClearsIt) {
    test::TempDir dir;
    LocalSigningService::resetNotesForTesting();
    useTLSEnvironment(dir, std::make_shared<RefusingVault>());
    auto service = LocalSigningService::make(ephemeralEndpoints());
    service->start();
    // TLS comes up in the background after start() returns, so its failure has to be waited for.
    ASSERT_TRUE(waitFor([] { return LocalSigningService::tlsFailureText().has_value(); }));
    EXPECT_FALSE(LocalSigningService::tlsFailureText()->empty());
    EXPECT_EQ(service->tlsServer(), nullptr);
    ASSERT_NE(service->server(), nullptr);
    EXPECT_TRUE(service->server()->ready());  // port 5050 keeps working

    // Only the store changes; startTLS() then recovers on the same service while the plain server
    // keeps running.
    useTLSEnvironment(dir, std::make_shared<MemoryVault>());
    service->startTLS();
    ASSERT_TRUE(
        waitFor([&] { return tlsServes(service) && !LocalSigningService::tlsFailureText(); }));

    service->stop();
    EXPECT_EQ(service->tlsServer(), nullptr);
    EXPECT_NE(service->server(), nullptr);  // kept after stop()
    EXPECT_FALSE(service->server()->ready());
    // The start still asks about trust after the server runs; the process must not end under it.
    EXPECT_TRUE(LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20)));
    // Put back only once the background start has ended, since that start may still use the vault
    // and the settings file in `dir`.
    LocalTLS::setEnvironment(LocalTLS::Environment());
}

// The start-up needs: startTLS() alone after stop() serves again; each start's failure text is
// kept (a failed bind reports through the listener's thread, which must not lose it to the
// start's own thread).
TEST(LocalSigningService, StartTLSAfterStopAndTheFailureTextOfTheLastStart) {
    test::TempDir dir;
    LocalSigningService::resetNotesForTesting();
    useTLSEnvironment(dir, std::make_shared<MemoryVault>());
    const LocalSigningEndpoints endpoints = ephemeralEndpoints();
    auto service = LocalSigningService::make(endpoints);
    service->start();
    ASSERT_TRUE(waitFor([&] { return tlsServes(service); }));
    service->stop();
    // Waits for the first start to end completely, so the next checks show that it did not bring a
    // server back after stop() and that the second start does not overlap it.
    ASSERT_TRUE(LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20)));
    EXPECT_EQ(service->tlsServer(), nullptr);
    service->startTLS();
    ASSERT_TRUE(waitFor([&] { return tlsServes(service); }));
    EXPECT_FALSE(LocalSigningService::tlsFailureText());
    service->stop();
    ASSERT_TRUE(LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20)));

    // Port 5051 held by another listener: every start notes why, every time.
    LocalHTTPServer holder(0, {"127.0.0.1"}, 1,
                           [](const ServerRequest&) { return ServerResponse{}; });
    holder.start();
    LocalSigningEndpoints taken = endpoints;
    // With port 0 the number is known only after the holder has started, so it is read here and
    // not before.
    taken.tlsPort = holder.boundPort();
    auto blocked = LocalSigningService::make(taken);
    // The failure text passes between threads, so a lost one might show up only under some
    // timings; repeating the start makes that more likely to be seen.
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        // Clears the text of the previous run, so that what is read below can only come from this
        // start.
        LocalSigningService::resetNotesForTesting();
        blocked->startTLS();
        // Waits for the start to end instead of polling for the text: once the start counts as
        // finished, its reason must already be there.
        ASSERT_TRUE(LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20)));
        const auto text = LocalSigningService::tlsFailureText();
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find(":" + std::to_string(taken.tlsPort) + " \u2014 "), std::string::npos)
            << *text;
        EXPECT_EQ(blocked->tlsServer(), nullptr);
    }
    // A later start that succeeds clears it.
    service->startTLS();
    ASSERT_TRUE(waitFor([&] { return tlsServes(service); }));
    // The text is shared by all instances, so the success of `service` clears what `blocked` left
    // behind.
    EXPECT_FALSE(LocalSigningService::tlsFailureText());
    service->stop();
    ASSERT_TRUE(LocalSigningService::waitForTLSStartsForTesting(std::chrono::seconds(20)));
    LocalTLS::setEnvironment(LocalTLS::Environment());
}

// A multipart request as a browser sends it.
ServerRequest formRequest(const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string boundary = "----tavremulBoundary7MA4YWxk";
    std::string text;
    for (const auto& [name, value] : fields) {
        text += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        // Only the part named "file" gets a filename and a content type, as an uploaded file has;
        // the others are plain form values.
        if (name == "file") text += "; filename=\"belge.xml\"\r\nContent-Type: text/xml";
        text += "\r\n\r\n" + value + "\r\n";
    }
    // The closing delimiter ends in two extra dashes. The header below names the boundary without
    // the two leading dashes that each delimiter in the body adds.
    text += "--" + boundary + "--\r\n";
    ServerRequest request;
    request.method = "POST";
    request.path = "/api/sign-by-index";
    request.headers = {{"host", "localhost:5050"},
                       {"content-type", "multipart/form-data; boundary=" + boundary}};
    request.body = toBytes(text);
    return request;
}

// An elliptic-curve card: BASIC gives a DER ECDSA signature of the file's digest, XAdES names
// the ECDSA algorithm.
TEST(LocalSigningService, EllipticCurveCardSignsBasicAndXades) {
    test::ScopedSupportFolder support;
    auto hsm = test::SoftHsmToken::fromCache("signing-api-ec", [](test::SoftHsmToken& token) {
        token.addCard("Card EC", "123456", test::TestPki::shared().ecSigner.keyPem,
                      test::TestPki::shared().ecSigner.der);
    });
    // Unloading before and after keeps the module's view of the tokens from being carried over
    // from or into another test.
    Pkcs11::unloadForTesting();
    // The form sent below names no card, so the card is chosen beforehand by its serial.
    CardSelection::setSelectedSerial(hsm->serialOf("Card EC"));
    auto service = LocalSigningService::make();
    // The non-ASCII letter shows that the bytes are signed as sent; the same string is written to
    // doc.xml for openssl to check.
    const std::string document = "<a>\xC3\xA7</a>";

    // Without a signatureFormat field the answer is a basic signature.
    auto answer = service->handle(formRequest({{"pin", "123456"}, {"file", document}}));
    Object object = body(answer);
    ASSERT_EQ(answer.status, 200) << object.dump();
    EXPECT_EQ(object["signedData"]["algorithm"], "SHA-256withECDSA");
    test::TempDir dir;
    test::writeFile(dir / "doc.xml", document);
    const std::string b64 = object["signature"];
    const auto der =
        test::run({"openssl", "base64", "-d", "-A", "-out", (dir / "sig.der").string()}, b64);
    ASSERT_EQ(der.exitCode, 0);
    EXPECT_EQ(test::readFile(dir / "sig.der")[0], 0x30);  // a DER SEQUENCE, not r || s
    // An independent check: openssl hashes doc.xml itself and uses the key from the certificate,
    // so it passes only if the card signed the SHA-256 digest of exactly these bytes.
    const auto verified =
        test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                   test::TestPki::shared().ecSigner.certPem.string(), "-rawin", "-digest", "sha256",
                   "-in", (dir / "doc.xml").string(), "-sigfile", (dir / "sig.der").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;

    answer = service->handle(
        formRequest({{"pin", "123456"}, {"file", document}, {"signatureFormat", "xades"}}));
    object = body(answer);
    ASSERT_EQ(answer.status, 200) << object.dump();
    // XAdES reports the algorithm under another spelling than the basic answer above, so the two
    // texts are not interchangeable.
    EXPECT_EQ(object["signedData"]["algorithm"], "ecdsa-sha256");
    EXPECT_EQ(object["format"], "XADES-BES");
    Pkcs11::unloadForTesting();
}

// Without a usable card the card's error comes first: the format is judged only after the card
// was read, and the certificate route passes the card's code on.
TEST(LocalSigningService, CardErrorsComeBeforeTheFormat) {
    test::ScopedSupportFolder support;
    test::SoftHsmToken empty;  // only SoftHSM2's uninitialized token: no certificate
    Pkcs11::unloadForTesting();
    auto service = LocalSigningService::make();

    // Two things are wrong with this request, the missing certificate and the format PKCS7; the
    // code in the answer tells which was noticed first.
    auto answer = service->handle(
        formRequest({{"pin", "123456"}, {"file", "x"}, {"signatureFormat", "PKCS7"}}));
    Object object = body(answer);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(object["success"], false);
    EXPECT_NE(object["code"], "FORMAT_NOT_SUPPORTED");
    // "ERROR" is the fallback for errors without a code, so this shows that a specific card code
    // came through.
    EXPECT_NE(object["code"], "ERROR");

    ServerRequest request;
    request.method = "GET";
    request.path = "/api/devices/0/certificate";
    answer = service->handle(request);
    EXPECT_EQ(answer.status, 400);
    // Compared with the first answer and not with a fixed text: both routes must report the same
    // card code, whichever it is.
    EXPECT_EQ(body(answer)["code"], object["code"]);
    Pkcs11::unloadForTesting();
}

}  // namespace
}  // namespace tavremul
