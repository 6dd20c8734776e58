/*
 * Checks how validation data is collected for a certificate: its issuers, the OCSP answers or CRLs
 * about it, and a list of texts for whatever could not be obtained. The certificates come from a
 * shared test PKI whose handler also records the requested paths, so tests clear that record
 * before judging which addresses were asked. Most tests hand collect closures that take an address
 * straight to the handler; two tests use the real HTTP functions. Certificates add up over several
 * collect calls on one object. Expected failures are built from localized keys, so the tests do
 * not depend on the wording.
 */
#include "signature/ValidationData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "LoopbackHttpServer.h"
#include "LoopbackPki.h"
#include "TestSupport.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "net/BlockingHttp.h"
#include "signature/OCSP.h"
#include "signature/SigningError.h"
#include "smartcard/CardError.h"

namespace tavremul {
namespace {

using test::LoopbackPki;

// Passed to collect and expected back as the first argument of the failure texts, which tells
// whose certificate an entry is about.
const std::string role = "signer";

X509Cert loopbackCert(const LoopbackPki::Cert& c) {
    return X509Cert(c.der);
}

// The network replaced by closures that answer from the fixture in-process: the loopback
// server's paths as it would serve them, a refused connection for the closed port.
ValidationData::Network inProcess(LoopbackPki& pki) {
    // The PKI is captured by reference and must outlive the returned Network. Both closures below
    // hold their own copy of this lambda, so nothing else has to stay alive.
    auto exchange = [&pki](const std::string& address, const std::string& method,
                           const Bytes& body) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. An
        // address on the closed port does not begin with the base and takes the refused path.
        const std::string base = pki.url("");
        if (address.rfind(base, 0) != 0) {
            throw HttpTransportError(HttpTransportError::Code::cannotConnectToHost,
                                     "connection refused");
        }
        test::LoopbackHttpServer::Request request;
        request.method = method;
        // Cutting off the base leaves the path the handler and its log work with: the URL of the
        // intermediate's responder becomes "/ocsp/inter".
        request.target = address.substr(base.size());
        request.body = body;
        const auto response = pki.handle(request);
        // An HTTP error status becomes a SigningError whose text contains the status. It is a
        // different family from the transport error above, and describe gives the two different
        // texts.
        if (response.status != 200) {
            throw SigningError::fromKey("core_cms_http_failed",
                                        static_cast<long long>(response.status));
        }
        return response.body;
    };
    return {[exchange](const std::string& address) { return exchange(address, "GET", {}); },
            [exchange](const std::string& address, const Bytes& request) {
                return exchange(address, "POST", request);
            }};
}

// Keeps the given order, so comparing the result with certificates() checks order and duplicates
// as well as content.
std::vector<Bytes> ders(const std::vector<const LoopbackPki::Cert*>& certs) {
    std::vector<Bytes> out;
    for (const auto* c : certs) out.push_back(c->der);
    return out;
}

// True when at least one logged path starts with the prefix; "/ca/" therefore covers the download
// of whichever issuer file.
bool logHas(const std::vector<std::string>& log, const std::string& prefix) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& path) { return path.rfind(prefix, 0) == 0; });
}

TEST(ValidationData, CollectsChainAndAnswersDownloadingTheIssuers) {
    LoopbackPki& pki = LoopbackPki::shared();
    // The PKI is shared between tests, so paths from an earlier test may still be in the log, and
    // the exact comparison below would fail on them.
    pki.clearRequestLog();
    ValidationData data(inProcess(pki), {});
    data.collect(loopbackCert(pki.good), role);

    // The streamed part is evaluated only when the expectation fails, that is, when the list has
    // an entry, so front() is not reached on an empty list.
    EXPECT_TRUE(data.missing().empty()) << data.missing().front();
    // The chain, then the delegated responder carried in the leaf's answer (the root's answer
    // carries the root, already stored).
    EXPECT_EQ(data.certificates(), ders({&pki.good, &pki.inter, &pki.root, &pki.responder}));
    // ASSERT rather than EXPECT, because element 0 is read further down.
    ASSERT_EQ(data.ocspResponses().size(), 2u);
    EXPECT_TRUE(data.crls().empty());
    ASSERT_EQ(data.pool().size(), 2u);
    EXPECT_EQ(data.pool()[0].der, pki.inter.der);
    EXPECT_EQ(data.pool()[1].der, pki.root.der);  // from the PKCS #7 bundle
    // Comparing the whole log fixes the order too: both issuers are fetched before the first
    // status request, and no address is asked twice.
    EXPECT_EQ(pki.requestLog(), (std::vector<std::string>{"/ca/inter.cer", "/ca/root.p7c",
                                                          "/ocsp/inter", "/ocsp/root"}));
    // The leaf's answer is stored before the intermediate's. parse returns a variant, and std::get
    // throws if it holds something other than a certificate status, which also fails the test.
    const auto leafAnswer =
        OCSP::parse(data.ocspResponses()[0], loopbackCert(pki.good), loopbackCert(pki.inter));
    EXPECT_FALSE(std::get<OCSP::CertificateStatus>(leafAnswer).revoked);

    // A second collection with the same object reuses the downloaded issuers and stores the
    // shared intermediate and root once.
    pki.clearRequestLog();
    data.collect(loopbackCert(pki.unknown), "timestamp authority");
    EXPECT_FALSE(logHas(pki.requestLog(), "/ca/"));
    EXPECT_TRUE(data.missing().empty());
    EXPECT_EQ(std::count(data.certificates().begin(), data.certificates().end(), pki.inter.der), 1);
    // Four certificates were stored by the first run, so a total of five leaves room for the new
    // leaf and nothing else.
    EXPECT_EQ(data.certificates().size(), 5u);
}

// Each row is a leaf whose revocation sources behave differently, while the issuers are the same
// and already in the pool. What changes between rows is therefore due to the leaf's own OCSP and
// CRL addresses.
TEST(ValidationData, RevocationOutcomes) {
    LoopbackPki& pki = LoopbackPki::shared();
    const auto name = [](const char* cn) { return std::string(cn); };
    struct Case {
        const LoopbackPki::Cert* leaf;
        const char* cn;
        std::vector<std::string> missing;  // for the leaf; the intermediate has none
        std::size_t ocsp;                  // responses stored (the intermediate's included)
        std::size_t crls;
        bool crlFetched;
    };
    // The intermediate's OCSP answer adds one response to each row, so 2 means the leaf was
    // answered by OCSP too and 1 means it was not. The revoked leaf has 2 and a failure text: the
    // answer is kept although the news is bad. Where OCSP gives nothing usable, a CRL count of 1
    // shows that the list took over.
    const std::vector<Case> cases = {
        {&pki.revoked,
         "Revoked Leaf",
         {localizedFormat("core_ltv_revoked_ocsp", role, name("Revoked Leaf"))},
         2,
         0,
         false},
        {&pki.unknown, "Unknown Leaf", {}, 2, 0, false},
        // The responder is down: the CRL serves.
        {&pki.ocspDown, "OCSP Down Leaf", {}, 1, 1, true},
        // Answers that do not verify are not used.
        {&pki.badSignature, "Bad Signature Leaf", {}, 1, 1, true},
        {&pki.rogue,
         "Rogue Responder Leaf",
         {localizedFormat("core_ltv_revocation_unavailable", role, name("Rogue Responder Leaf"),
                          localizedFormat("core_ltv_crl_signature_invalid",
                                          pki.url("/crl/inter-tampered.crl")))},
         1,
         0,
         true},
        {&pki.noEku,
         "No EKU Responder Leaf",
         {localizedFormat(
             "core_ltv_revocation_unavailable", role, name("No EKU Responder Leaf"),
             localizedFormat("core_ltv_ocsp_signature_invalid", pki.url("/ocsp/inter-noeku")))},
         1,
         0,
         false},
        // The first responder knows nothing of the certificate, the second answers.
        {&pki.twoOcsp, "Two OCSP Leaf", {}, 2, 0, false},
        {&pki.refused,
         "Refused Leaf",
         {localizedFormat(
             "core_ltv_revocation_unavailable", role, name("Refused Leaf"),
             localizedFormat("core_ltv_ocsp_status", pki.url("/ocsp/unauthorized"), 6))},
         1,
         0,
         false},
        {&pki.noRevocation,
         "No Revocation Leaf",
         {localizedFormat("core_ltv_revocation_unavailable_no_address", role,
                          name("No Revocation Leaf"))},
         1,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cn);
        pki.clearRequestLog();
        // A new object for each row keeps the counts below from including what earlier rows
        // stored.
        ValidationData data(inProcess(pki), {loopbackCert(pki.inter), loopbackCert(pki.root)});
        data.collect(loopbackCert(*c.leaf), role);
        EXPECT_EQ(data.missing(), c.missing);
        EXPECT_EQ(data.ocspResponses().size(), c.ocsp);
        EXPECT_EQ(data.crls().size(), c.crls);
        // Separates a list that was fetched and rejected from one that was not asked for. The
        // rogue responder row stores 0 lists but did fetch one, and its text names the CRL; the
        // row without the EKU fetched none, and its text names the OCSP address.
        EXPECT_EQ(logHas(pki.requestLog(), "/crl/"), c.crlFetched);
        EXPECT_FALSE(logHas(pki.requestLog(), "/ca/"));  // the pool holds the issuers
        if (c.crls) {
            // The handler logs this request as well, so it has to follow the log checks; made
            // earlier, it would satisfy the "/crl/" check by itself. The next row clears the log.
            EXPECT_EQ(data.crls()[0], pki.handle({"GET", "/crl/inter.crl", {}, {}}).body);
        }
    }
}

// Covers the ways the search for an issuer can end: not needed, impossible, failed, and satisfied
// by the second candidate of that name.
TEST(ValidationData, ChainGaps) {
    LoopbackPki& pki = LoopbackPki::shared();
    const X509Cert root = loopbackCert(pki.root);

    // A self-signed root alone: stored, nothing fetched or reported.
    pki.clearRequestLog();
    ValidationData alone(inProcess(pki), {});
    alone.collect(root, role);
    EXPECT_EQ(alone.certificates(), ders({&pki.root}));
    EXPECT_TRUE(alone.missing().empty());
    EXPECT_TRUE(alone.ocspResponses().empty() && alone.crls().empty());
    EXPECT_TRUE(pki.requestLog().empty());

    // No issuer address and no issuer in the pool.
    ValidationData noAia(inProcess(pki), {});
    // One gap gives two entries, in this order: the chain cannot be completed, and the status
    // cannot be checked either, since an OCSP request and a CRL signature check both need the
    // issuer.
    noAia.collect(loopbackCert(pki.noAia), role);
    EXPECT_EQ(noAia.missing(),
              (std::vector<std::string>{
                  localizedFormat("core_ltv_chain_incomplete_no_aia", role, "No AIA Leaf"),
                  localizedFormat("core_ltv_no_issuer_for_revocation", role, "No AIA Leaf")}));
    EXPECT_EQ(noAia.certificates(), ders({&pki.noAia}));
    // The log was last cleared before the lone root was collected, so this covers both runs.
    EXPECT_TRUE(pki.requestLog().empty());

    // The issuer download fails.
    ValidationData down(inProcess(pki), {});
    down.collect(loopbackCert(pki.allDown), role);
    ASSERT_EQ(down.missing().size(), 2u);
    // The closures refuse this address, and the failure text has the form "address: reason", where
    // the reason is the localized text for a refused connection.
    const std::string address =
        "http://127.0.0.1:" + std::to_string(pki.closedPort) + "/ca/inter.cer";
    EXPECT_EQ(down.missing()[0],
              localizedFormat("core_ltv_chain_incomplete", role, "All Down Leaf",
                              address + ": " + localizedFormat("core_ltv_network_unreachable")));
    EXPECT_EQ(down.missing()[1],
              localizedFormat("core_ltv_no_issuer_for_revocation", role, "All Down Leaf"));

    // A pool certificate with the issuer's name but another key is not taken as the issuer.
    pki.clearRequestLog();
    // The impostor stands before the real intermediate, so a search that stopped at the first
    // matching name would pick it. The search has to go on and find the right one in the pool,
    // without a download.
    ValidationData impostor(inProcess(pki),
                            {loopbackCert(pki.impostor), loopbackCert(pki.inter), root});
    impostor.collect(loopbackCert(pki.good), role);
    EXPECT_TRUE(impostor.missing().empty());
    EXPECT_EQ(std::count(impostor.certificates().begin(), impostor.certificates().end(),
                         pki.impostor.der),
              0);
    EXPECT_FALSE(logHas(pki.requestLog(), "/ca/"));
}

TEST(ValidationData, CrlFallbackAndFailureTexts) {
    LoopbackPki& pki = LoopbackPki::shared();
    const std::vector<X509Cert> pool = {loopbackCert(pki.inter), loopbackCert(pki.root)};
    const std::string ocspAddress = pki.url("/ocsp/inter");
    const std::string crlAddress = pki.url("/crl/inter.crl");
    const ValidationData::Network live = inProcess(pki);
    // Fails for every address, so the intermediate's responder is down as well as the leaf's.
    const auto ocspDown = [](const std::string&, const Bytes&) -> Bytes {
        throw HttpTransportError(HttpTransportError::Code::cannotConnectToHost, "refused");
    };

    // OCSP unreachable and the CRL lists the certificate: reported, and the CRL is kept.
    ValidationData revoked({live.download, ocspDown}, pool);
    revoked.collect(loopbackCert(pki.revoked), role);
    // A single entry means that the intermediate raised no complaint: its status came from the
    // root's list.
    EXPECT_EQ(
        revoked.missing(),
        (std::vector<std::string>{localizedFormat("core_ltv_revoked_crl", role, "Revoked Leaf")}));
    ASSERT_EQ(revoked.crls().size(), 2u);  // the intermediate's list and the root's
    EXPECT_TRUE(revoked.ocspResponses().empty());

    // Only the last failure is reported: an unreadable OCSP answer, then an unreadable CRL.
    struct Case {
        const char* what;
        ValidationData::Network network;
        // The expected last argument of the text, naming the failure that is reported out of the
        // several that happened.
        std::string failure;
    };
    // In the first row both sources return garbage and only the CRL's failure is named. In the
    // second the thrown message is the address itself, and the report puts the address in front of
    // it, hence the doubled text.
    const std::vector<Case> cases = {
        {"unreadable answer and list",
         {[](const std::string&) { return toBytes("garbage"); },
          [](const std::string&, const Bytes&) { return toBytes("garbage"); }},
         localizedFormat("core_ltv_crl_unreadable", crlAddress)},
        {"the CRL download fails with a message",
         {[](const std::string& address) -> Bytes { throw SigningError(address); },
          [](const std::string&, const Bytes&) { return toBytes("garbage"); }},
         crlAddress + ": " + crlAddress},
        {"an empty list after an unreadable answer",
         {[&](const std::string& address) {
              // The bytes 30 00 are a well-formed DER SEQUENCE with no content, so this list is
              // refused for its missing fields and not for broken encoding. Other addresses still
              // reach the PKI.
              return address == crlAddress ? Bytes{0x30, 0x00} : live.download(address);
          },
          [&](const std::string& address, const Bytes& request) {
              // Only the leaf's responder is spoiled; the intermediate gets its real answer.
              return address == ocspAddress ? toBytes("garbage") : live.ocsp(address, request);
          }},
         localizedFormat("core_ltv_crl_unreadable", crlAddress)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ValidationData data(c.network, pool);
        data.collect(loopbackCert(pki.good), role);
        ASSERT_FALSE(data.missing().empty());
        // The leaf's entry comes first. The first two rows spoil the intermediate's sources too,
        // so more entries may follow and are not compared.
        EXPECT_EQ(data.missing().front(),
                  localizedFormat("core_ltv_revocation_unavailable", role, "Good Leaf", c.failure));
    }

    // An unreadable OCSP answer alone, for a certificate without a CRL address.
    ValidationData noCrl(
        {live.download, [](const std::string&, const Bytes&) { return toBytes("garbage"); }}, pool);
    noCrl.collect(loopbackCert(pki.twoOcsp), role);
    ASSERT_FALSE(noCrl.missing().empty());
    // This leaf has two responders and both return garbage here; the text names the last one
    // asked.
    EXPECT_EQ(noCrl.missing().front(),
              localizedFormat("core_ltv_revocation_unavailable", role, "Two OCSP Leaf",
                              ocspAddress + ": " + localizedFormat("core_ltv_answer_malformed")));
}

TEST(ValidationData, ChainWalkStopsAfterEightIssuers) {
    LoopbackPki& pki = LoopbackPki::shared();
    // Ten CAs in a row under the root, all given in the pool, and a leaf under the last one.
    test::TempDir tmp;
    std::vector<X509Cert> pool{loopbackCert(pki.root)};
    std::string issuerPem = pki.root.pem.string(), issuerKey = pki.root.key.string();
    // All links share one key, so a signature fits any of them, and each link even verifies under
    // its own key. Only the names tell which link issued which, and that none of them is a root.
    const std::string key = pki.inter.key.string();
    // Rounds 0 to 9 make the CAs and round 10 makes the leaf.
    for (int i = 0; i <= 10; ++i) {
        const bool leaf = i == 10;
        const auto der = tmp / ("c" + std::to_string(i) + ".der");
        // Rewritten each round because the leaf differs in basicConstraints. No other extension is
        // listed, so the links have neither an issuer address nor a revocation address, and the
        // walk depends on the pool alone.
        test::writeFile(tmp / "x.cnf", std::string("[req]\ndistinguished_name = dn\n[dn]\n[v3]\n") +
                                           (leaf ? "basicConstraints=critical,CA:FALSE\n"
                                                 : "basicConstraints=critical,CA:TRUE\n"));
        // With -CA the request is signed by the previous certificate instead of by itself. The
        // serial numbers run from 100 to 110, so no two links share one.
        test::runOk({"openssl",     "req",
                     "-new",        "-x509",
                     "-key",        key,
                     "-subj",       "/CN=Link " + std::to_string(i),
                     "-CA",         issuerPem,
                     "-CAkey",      issuerKey,
                     "-set_serial", std::to_string(100 + i),
                     "-days",       "30",
                     "-config",     (tmp / "x.cnf").string(),
                     "-extensions", "v3",
                     "-outform",    "DER",
                     "-out",        der.string()});
        pool.emplace_back(test::readFile(der));
        // The certificate just written signs the next one. From here on the variable holds the
        // path of a DER file.
        issuerPem = der.string();
        // The root's key signs only Link 0; later links are signed with the shared key.
        issuerKey = key;
    }
    // Copied before pop_back destroys the element. The pool is left with the root and the ten CAs.
    const X509Cert leaf = pool.back();
    pool.pop_back();
    ValidationData data(inProcess(pki), pool);
    data.collect(leaf, role);
    // The leaf and eight issuers (Link 9 down to Link 2); the last one has no issuer in the
    // chain. Every link names no revocation address.
    EXPECT_EQ(data.certificates().size(), 9u);
    ASSERT_FALSE(data.missing().empty());
    EXPECT_EQ(data.missing().back(),
              localizedFormat("core_ltv_no_issuer_for_revocation", role, "Link 2"));
    // One entry for each stored certificate: Links 10 to 3 lack a revocation address (eight), and
    // Link 2 lacks an issuer (one). Reaching the limit adds no entry of its own.
    EXPECT_EQ(data.missing().size(), 9u);
}

// ---- the live pair against the loopback servers ----

TEST(ValidationDataInternet, CollectsOverHttpAsTheClosuresDo) {
    LoopbackPki& pki = LoopbackPki::shared();
    // The real HTTP functions take the place of the closures. The result has to match the closure
    // test, including the order of the certificates.
    ValidationData data(ValidationData::Network::internet(), {});
    data.collect(loopbackCert(pki.good), role);
    EXPECT_TRUE(data.missing().empty());
    EXPECT_EQ(data.certificates(), ders({&pki.good, &pki.inter, &pki.root, &pki.responder}));
    EXPECT_EQ(data.ocspResponses().size(), 2u);

    // The responder is down (connection refused): the CRL serves.
    data.collect(loopbackCert(pki.ocspDown), role);
    EXPECT_TRUE(data.missing().empty());
    ASSERT_EQ(data.crls().size(), 1u);

    // The two earlier runs report nothing, so the list consists of this leaf's entry alone.
    data.collect(loopbackCert(pki.revoked), role);
    EXPECT_EQ(
        data.missing(),
        (std::vector<std::string>{localizedFormat("core_ltv_revoked_ocsp", role, "Revoked Leaf")}));

    // Everything down: the last failure is the CRL address's.
    ValidationData allDown(ValidationData::Network::internet(),
                           {loopbackCert(pki.inter), loopbackCert(pki.root)});
    allDown.collect(loopbackCert(pki.allDown), role);
    // The issuers are in the pool this time, so the chain is complete and just the leaf's
    // revocation check fails. With an empty pool the same leaf gives two entries.
    ASSERT_EQ(allDown.missing().size(), 1u);
    const std::string crlAddress =
        "http://127.0.0.1:" + std::to_string(pki.closedPort) + "/inter.crl";
    EXPECT_EQ(allDown.missing()[0],
              localizedFormat("core_ltv_revocation_unavailable", role, "All Down Leaf",
                              crlAddress + ": " + localizedFormat("core_ltv_network_unreachable")));
}

TEST(ValidationDataInternet, RequestsAndLimits) {
    LoopbackPki& pki = LoopbackPki::shared();
    const auto& live = ValidationData::Network::internet();

    // What the OCSP function sends.
    test::LoopbackHttpServer::Request seen;
    // 32 shifted left by 20 is 33,554,432 bytes.
    const std::size_t limit = std::size_t(32) << 20;
    // The handler writes to seen, which is declared before the server and so is destroyed after
    // it. Targets other than the two sizes get an empty body with status 200.
    test::LoopbackHttpServer server([&](const test::LoopbackHttpServer::Request& r) {
        seen = r;
        Bytes body;
        if (r.target == "/exact") body.assign(limit, 0x30);
        if (r.target == "/over") body.assign(limit + 1, 0x30);
        return test::LoopbackHttpServer::answer(200, std::move(body));
    });
    live.ocsp(server.url("/ocsp"), Bytes{1, 2, 3});
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, (Bytes{1, 2, 3}));
    EXPECT_EQ(seen.headers["content-type"], "application/ocsp-request");
    EXPECT_EQ(seen.headers["accept"], "application/ocsp-response");
    live.download(server.url("/file"));
    EXPECT_EQ(seen.method, "GET");
    // seen is replaced as a whole by each request, so an empty body here belongs to the GET and is
    // not left over from the POST.
    EXPECT_TRUE(seen.body.empty());

    // Bodies up to 32 MiB are accepted, longer ones refused.
    EXPECT_EQ(live.download(server.url("/exact")).size(), limit);
    // Runs both functions through the same check. A body of 33,554,432 bytes has just been
    // accepted; one byte more is refused.
    for (const auto& call : {std::function<void()>([&] { live.download(server.url("/over")); }),
                             std::function<void()>([&] { live.ocsp(server.url("/over"), {}); })}) {
        try {
            call();
            ADD_FAILURE() << "accepted an answer over 32 MiB";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), localizedFormat("core_ltv_response_too_large", "32"));
        }
    }

    // An address that is not a URL fails with the address as the message.
    for (const std::string address : {"not a url", "http://exa mple/x"}) {
        try {
            live.download(address);
            ADD_FAILURE() << address;
        } catch (const SigningError& e) {
            EXPECT_EQ(e.message(), address);
        }
        EXPECT_THROW(live.ocsp(address, {}), SigningError);
    }

    // The fixture's responder also answers a GET with the base64 request in the path.
    const X509Cert leaf = loopbackCert(pki.good), inter = loopbackCert(pki.inter);
    // An OCSP request identifies a certificate by hashes of its issuer's name and key plus the
    // serial number, so both certificates are needed.
    const Bytes request = OCSP::request(leaf, inter);
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Base64 by hand: three bytes form 24 bits, written as four characters of 6 bits. A last group
    // with the single byte 30 (hex) gives v = 300000 (hex), so indices 12 and 0, and the result is
    // "MA==".
    for (std::size_t i = 0; i < request.size(); i += 3) {
        const unsigned v = (request[i] << 16) |
                           ((i + 1 < request.size() ? request[i + 1] : 0) << 8) |
                           (i + 2 < request.size() ? request[i + 2] : 0);
        encoded += alphabet[(v >> 18) & 63];
        encoded += alphabet[(v >> 12) & 63];
        encoded += i + 1 < request.size() ? alphabet[(v >> 6) & 63] : '=';
        encoded += i + 2 < request.size() ? alphabet[v & 63] : '=';
    }
    std::string escaped;
    // These three are the only base64 characters with a meaning of their own in a URL; a bare
    // slash would split the path. "MA==" becomes "MA%3D%3D".
    for (char c : encoded) {
        if (c == '+')
            escaped += "%2B";
        else if (c == '/')
            escaped += "%2F";
        else if (c == '=')
            escaped += "%3D";
        else
            escaped += c;
    }
    const Bytes answer = live.download(pki.url("/ocsp/inter/" + escaped));
    EXPECT_TRUE(std::holds_alternative<OCSP::CertificateStatus>(OCSP::parse(answer, leaf, inter)));
    EXPECT_TRUE(OCSP::signatureVerifies(answer, inter));
}

TEST(ValidationData, DescribesEachKindOfFailure) {
    // The transport and DER errors are Errors too; each keeps its own text.
    using C = HttpTransportError::Code;
    struct Case {
        const char* what;
        // An exception_ptr can hold a thrown object of any type, which lets one table mix library
        // errors, standard exceptions and a plain int.
        std::exception_ptr failure;
        std::string text;
    };
    // The transport rows show that the error code decides the text and the message, such as
    // "slow", is dropped. Since these types are also Errors, describe has to single them out
    // before its general case. The int has no message at all and falls back to the
    // malformed-answer text.
    const Case cases[] = {
        {"offline", std::make_exception_ptr(HttpTransportError(C::cannotFindHost, "no host")),
         localizedFormat("core_ltv_network_offline")},
        {"time-out", std::make_exception_ptr(HttpTransportError(C::timedOut, "slow")),
         localizedFormat("core_ltv_network_timeout")},
        {"refused", std::make_exception_ptr(HttpTransportError(C::cannotConnectToHost, "refused")),
         localizedFormat("core_ltv_network_unreachable")},
        {"malformed answer", std::make_exception_ptr(DER::DERError()),
         localizedFormat("core_ltv_answer_malformed")},
        {"an error of ours",
         std::make_exception_ptr(SigningError::fromKey("core_cms_http_failed", 404LL)),
         localizedFormat("core_cms_http_failed", 404LL)},
        {"another family", std::make_exception_ptr(CardError("Kart yok", "NO_TOKEN")), "Kart yok"},
        {"a standard error", std::make_exception_ptr(std::runtime_error("plain")), "plain"},
        {"anything else", std::make_exception_ptr(42),
         localizedFormat("core_ltv_answer_malformed")},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidationData::describe(c.failure), c.text) << c.what;
}

}  // namespace
}  // namespace tavremul
