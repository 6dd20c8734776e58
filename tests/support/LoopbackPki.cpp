/*
 * Builds a small certificate hierarchy and plays its authorities over HTTP: OCSP responders,
 * issuer downloads and CRLs, some of them deliberately wrong. The constructor starts the server
 * first, because the certificates carry its address, then copies the cached keys, CAs and CRLs and
 * issues the intermediate and the leaves. Later requests reach handle() on the server thread,
 * which logs them and returns stored bytes or runs openssl through runOcsp(). mutex_ guards the
 * log and the file counter, which the server thread shares with the tests.
 */
#include "LoopbackPki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "FixtureCache.h"
#include "foundation/DER.h"

namespace tavremul::test {

namespace fs = std::filesystem;

namespace {

// Extension lines for an openssl configuration; the closing newline lets further lines be appended
// directly.
constexpr const char* leafBase =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,nonRepudiation,digitalSignature\n";

// Accepts the standard and the URL-safe alphabet, so "+" and "-" both give 62, "/" and "_" both
// 63. -1 marks any other character.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// Collects 6 bits per character and emits an octet once 8 are there. For "TW" the values 19 and 22
// make the 12 bits 0x4D6: 0x4D goes out and 4 bits wait for the next character. Decoding stops at
// "=", and left-over bits are dropped. Line breaks are skipped so that PEM bodies can be passed as
// they are.
std::optional<Bytes> base64(const std::string& text) {
    Bytes out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        if (c == '\n' || c == '\r') continue;
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // The buffer is not masked: what is shifted out at the top has already been emitted, and
        // unsigned shifts just discard it.
        buffer = (buffer << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Percent-decoding followed by base64 (padding optional); nullopt for anything else.
std::optional<Bytes> decodeGetRequest(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%2B" becomes "+". A "%" with fewer than two characters after it is copied as it stands,
        // and base64() does not accept it as a digit.
        if (text[i] == '%' && i + 2 < text.size()) {
            Bytes octet;
            if (!parseHex(text.substr(i + 1, 2), octet)) return std::nullopt;
            plain.push_back(static_cast<char>(octet[0]));
            i += 2;
        } else {
            plain.push_back(text[i]);
        }
    }
    return base64(plain);
}

// Flips the last octet of the first occurrence of `needle` in `bytes`.
void flipLastOctetOf(Bytes& bytes, const Bytes& needle) {
    const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    // Throws rather than leaving the bytes unchanged, which would pass off an intact fixture as a
    // damaged one. An empty pattern is refused too, since the search would report it found at the
    // start.
    if (at == bytes.end() || needle.empty()) throw std::runtime_error("fixture: pattern missing");
    *(at + static_cast<std::ptrdiff_t>(needle.size()) - 1) ^= 0x5A;
}

// The signature BIT STRING (complete encoding) of an OCSP response.
Bytes ocspSignatureElement(const Bytes& response) {
    // Follows the OCSP structure down: the second element of the response is the [0] wrapper,
    // inside it a sequence of type and OCTET STRING, and that string holds the basic response. Its
    // elements are signed data, algorithm and signature, hence index 2. A response with a status
    // only has no such path, so it must not be passed in.
    const auto top = DER::parseAll(DER::parse(response).content);
    const auto wrapped = DER::parseAll(top.at(1).content);
    const auto responseBytes = DER::parseAll(wrapped.at(0).content);
    const auto basic = DER::parseAll(DER::parse(responseBytes.at(1).content).content);
    return basic.at(2).raw;
}

// The DER inside the first PEM block of a file.
Bytes pemContents(const fs::path& path) {
    const std::string text = readText(path);
    const std::size_t begin = text.find("-----BEGIN ");
    // A search starting at npos finds nothing, so a missing BEGIN line carries through and the one
    // check below covers all three positions.
    const std::size_t bodyStart = text.find('\n', begin);
    const std::size_t end = text.find("-----END ", bodyStart);
    if (begin == std::string::npos || bodyStart == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("fixture: no PEM block in " + path.string());
    }
    const std::optional<Bytes> der = base64(text.substr(bodyStart + 1, end - bodyStart - 1));
    if (!der) throw std::runtime_error("fixture: bad PEM in " + path.string());
    return *der;
}

using Cert = LoopbackPki::Cert;

// Shared by the real intermediate and the impostor, so that the two have the same name but
// different keys.
const std::string interSubject = "/C=TR/O=Tavremul Test/CN=Tavremul Loopback Intermediate";

// The certificate is read and decoded now, so a missing or broken file fails here; the key is kept
// as a path only.
Cert loadCert(const fs::path& folder, const std::string& name, const fs::path& key) {
    Cert cert;
    cert.key = key;
    cert.pem = folder / (name + ".pem");
    cert.der = pemContents(cert.pem);
    return cert;
}

// A certificate `issuer` signs, made in `folder` as <name>.pem.
Cert issueIn(const fs::path& folder, const std::string& name, const Cert& issuer,
             const std::string& subject, const std::string& serialHex,
             const std::string& extensions, const fs::path& key) {
    // The extensions travel in a configuration file of their own, in section v3, which the command
    // below selects by name.
    const fs::path config = folder / (name + ".cnf");
    writeFile(config, "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n" + extensions);
    // The -CA and -CAkey options make "req -x509" sign with the issuer instead of self-signing;
    // -key is the new certificate's own key. The serial is fixed because the index files refer to
    // certificates by serial.
    runOk({"openssl",
           "req",
           "-new",
           "-x509",
           "-key",
           key.string(),
           "-subj",
           subject,
           "-CA",
           issuer.pem.string(),
           "-CAkey",
           issuer.key.string(),
           "-set_serial",
           "0x" + serialHex,
           "-days",
           "3650",
           "-sha256",
           "-config",
           config.string(),
           "-extensions",
           "v3",
           "-out",
           (folder / (name + ".pem")).string()});
    return loadCert(folder, name, key);
}

const std::string interExtensions =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
// Has no extended key usage, so a caller must add OCSPSigning for a certificate that is to be
// accepted as a delegated responder.
const std::string responderExtensions =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n";

// What does not name the server's port: the keys, the self-signed CAs, the OCSP responders and
// the CRLs. The RSA key alone is most of the PKI's cost, so every test process shares these; a
// process issues only the intermediate and the leaves, whose addresses name its own server.
// The intermediate made here has no addresses; the one a process issues has the same subject,
// serial and key, so what this one signed verifies under it.
void makeStableParts(const fs::path& folder) {
    runOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
           (folder / "root.key").string()});
    // Four keys serve more certificates than that: responder.key is also used by noeku-signer, and
    // other.key by the other root, the impostor and the other responder.
    for (const char* key : {"inter.key", "responder.key", "other.key", "leaf.key"}) {
        runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-out", (folder / key).string()});
    }
    auto selfSigned = [&](const std::string& name, const char* key, const std::string& subject) {
        runOk({"openssl", "req", "-x509", "-new", "-key", (folder / key).string(), "-out",
               (folder / (name + ".pem")).string(), "-days", "3650", "-sha256", "-subj", subject,
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
        return loadCert(folder, name, folder / key);
    };
    const Cert root =
        selfSigned("root", "root.key", "/C=TR/O=Tavremul Test/CN=Tavremul Loopback Root");
    const Cert otherRoot = selfSigned("other-root", "other.key", "/C=TR/O=Elsewhere/CN=Other Root");
    // Has the intermediate's subject but a different key, so a search by name finds it while
    // signatures made by the intermediate fail under it.
    selfSigned("impostor", "other.key", interSubject);
    const Cert inter =
        issueIn(folder, "inter", root, interSubject, "2001", interExtensions, folder / "inter.key");
    issueIn(folder, "responder", inter, "/C=TR/O=Tavremul Test/CN=Loopback OCSP Responder", "3001",
            responderExtensions + "extendedKeyUsage=OCSPSigning\n", folder / "responder.key");
    // Same issuer and key as the proper responder. Apart from name and serial, only the missing
    // OCSPSigning usage sets it apart.
    issueIn(folder, "noeku-signer", inter, "/C=TR/O=Tavremul Test/CN=Not An OCSP Signer", "3002",
            responderExtensions, folder / "responder.key");
    // Has the right usage but is issued by the unrelated root, so it has no authority over the
    // intermediate's certificates.
    issueIn(folder, "other-responder", otherRoot, "/C=TR/O=Elsewhere/CN=Other Responder", "3003",
            responderExtensions + "extendedKeyUsage=OCSPSigning\n", folder / "other.key");

    // The CA databases: every issued certificate valid, one revoked at a fixed time.
    auto valid = [](const std::string& serial, const std::string& cn) {
        // Tab-separated fields of openssl's index: status, expiry, revocation time (empty for a
        // valid entry), serial, file name and subject.
        return "V\t301231235959Z\t\t" + serial + "\tunknown\t/CN=" + cn + "\n";
    };
    writeFile(folder / "root.index", valid("2001", "Tavremul Loopback Intermediate"));
    // These serials must match the ones given to the leaves in the constructor. 1003 is not
    // listed, so openssl answers "unknown" for it, and 1002 is the only revoked entry.
    writeFile(folder / "inter.index",
              valid("3001", "Loopback OCSP Responder") + valid("3002", "Not An OCSP Signer") +
                  valid("9A01", "Good Leaf") +
                  "R\t301231235959Z\t240102030405Z,keyCompromise\t1002\tunknown\t"
                  "/CN=Revoked Leaf\n" +
                  valid("1004", "OCSP Down Leaf") + valid("1005", "Bad Signature Leaf") +
                  valid("1006", "Rogue Responder Leaf") + valid("1007", "No EKU Leaf") +
                  valid("1008", "Two OCSP Leaf") + valid("1009", "Refused Leaf") +
                  valid("100A", "No Revocation Leaf") + valid("100B", "No AIA Leaf") +
                  valid("100C", "All Down Leaf"));

    // openssl takes the revoked entries from the CA's index, so the root's list comes out empty
    // and the intermediate's names 1002. The lists last 30 days, longer than the cache keeps a
    // folder by default (7 days), so a cached list is still current when used.
    auto makeCrl = [&](const std::string& name, const Cert& ca) {
        const fs::path config = folder / (name + "-ca.cnf");
        writeFile(folder / (name + ".crlnumber"), std::string("1000\n"));
        writeFile(
            config,
            "[ca]\ndefault_ca = this\n[this]\ndatabase = " + (folder / (name + ".index")).string() +
                "\ncertificate = " + ca.pem.string() + "\nprivate_key = " + ca.key.string() +
                "\ncrlnumber = " + (folder / (name + ".crlnumber")).string() +
                "\ndefault_md = sha256\ndefault_crl_days = 30\n");
        runOk({"openssl", "ca", "-gencrl", "-config", config.string(), "-out",
               (folder / (name + ".crl.pem")).string()});
    };
    makeCrl("root", root);
    makeCrl("inter", inter);
    // With -nocrl the result is a PKCS#7 that carries just the root certificate, a form in which
    // issuers may be published.
    runOk({"openssl", "crl2pkcs7", "-nocrl", "-certfile", root.pem.string(), "-outform", "DER",
           "-out", (folder / "root.p7c").string()});
}

}  // namespace

// Built on the first call, once even when several threads call it, and then kept until the process
// ends.
LoopbackPki& LoopbackPki::shared() {
    static LoopbackPki pki;
    return pki;
}

std::string LoopbackPki::url(const std::string& path) const {
    return server_->url(path);
}

// The order matters: url() needs the running server, the stable files must be in place before
// anything is issued, and the intermediate must exist before the leaves it signs.
LoopbackPki::LoopbackPki() {
    dir = temp_.path();
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const LoopbackHttpServer::Request& request) { return handle(request); });
    // Addresses with this port stand for services that are down.
    closedPort = unusedLoopbackPort();
    const std::string down = "http://127.0.0.1:" + std::to_string(closedPort);

    // A private copy: `openssl ca` and `openssl ocsp` write beside their databases.
    const fs::path stable = cachedFixture("loopback-pki-v1", makeStableParts);
    for (const fs::directory_entry& entry : fs::directory_iterator(stable)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), dir / entry.path().filename());
    }
    const fs::path interKey = dir / "inter.key";
    const fs::path leafKey = dir / "leaf.key";
    root = loadCert(dir, "root", dir / "root.key");
    otherRoot = loadCert(dir, "other-root", dir / "other.key");
    impostor = loadCert(dir, "impostor", dir / "other.key");
    responder = loadCert(dir, "responder", dir / "responder.key");
    noEkuSigner = loadCert(dir, "noeku-signer", dir / "responder.key");
    otherResponder = loadCert(dir, "other-responder", dir / "other.key");
    // The lists and the bundle are kept in memory, so serving them needs no file access.
    rootCrl_ = pemContents(dir / "root.crl.pem");
    interCrl_ = pemContents(dir / "inter.crl.pem");
    rootBundle_ = readFile(dir / "root.p7c");

    // Overwrites the copied inter.pem with one that names this server. Subject, serial and key
    // stay the same, so the cached responders and CRL still verify under it.
    inter = issueIn(dir, "inter", root, interSubject, "2001",
                    interExtensions + "authorityInfoAccess=OCSP;URI:" + url("/ocsp/root") +
                        ",caIssuers;URI:" + url("/ca/root.p7c") +
                        "\ncrlDistributionPoints=URI:" + url("/crl/root.crl") + "\n",
                    interKey);

    // All leaves share one key and one issuer; they differ in name, serial and the addresses they
    // carry.
    auto leaf = [&](const std::string& name, const std::string& commonName,
                    const std::string& serialHex, const std::string& extensions) {
        return issueIn(dir, name, inter, "/C=TR/O=Tavremul Test/CN=" + commonName, serialHex,
                       leafBase + extensions, leafKey);
    };
    // For addresses A and B and issuer C this gives
    // "authorityInfoAccess=OCSP;URI:A,OCSP;URI:B,caIssuers;URI:C". The issuer entry comes last, so
    // the comma after each OCSP entry is always followed by something.
    auto aia = [&](const std::vector<std::string>& ocsp, const std::string& caIssuers) {
        std::string line = "authorityInfoAccess=";
        for (const std::string& address : ocsp) line += "OCSP;URI:" + address + ",";
        return line + "caIssuers;URI:" + caIssuers + "\n";
    };
    auto cdp = [](const std::string& address) {
        return "crlDistributionPoints=URI:" + address + "\n";
    };
    const std::string interCer = url("/ca/inter.cer");
    // The usual set: a working responder, the issuer download and a working CRL. The leaves below
    // leave out or replace parts of it.
    const std::string standard = aia({url("/ocsp/inter")}, interCer) + cdp(url("/crl/inter.crl"));
    good = leaf("good", "Good Leaf", "9A01", standard);
    revoked = leaf("revoked", "Revoked Leaf", "1002", standard);
    // Looks like the good leaf, but its serial is missing from the index.
    unknown = leaf("unknown", "Unknown Leaf", "1003", standard);
    // OCSP cannot be reached while the CRL works, so a client has to fall back to the list.
    ocspDown = leaf("ocsp-down", "OCSP Down Leaf", "1004",
                    aia({down + "/ocsp"}, interCer) + cdp(url("/crl/inter.crl")));
    // The OCSP answer has a damaged signature; the CRL is still usable.
    badSignature = leaf("badsig", "Bad Signature Leaf", "1005",
                        aia({url("/ocsp/inter-badsig")}, interCer) + cdp(url("/crl/inter.crl")));
    // Neither source holds up: the responder belongs to another root and the CRL has been altered
    // after signing.
    rogue = leaf("rogue", "Rogue Responder Leaf", "1006",
                 aia({url("/ocsp/inter-rogue")}, interCer) + cdp(url("/crl/inter-tampered.crl")));
    // Names no CRL, so the answer from the signer without OCSPSigning is the only revocation
    // source.
    noEku =
        leaf("noeku", "No EKU Responder Leaf", "1007", aia({url("/ocsp/inter-noeku")}, interCer));
    // The first address answers about a different certificate and the second about this one, so a
    // client must move on after an answer that does not fit.
    twoOcsp = leaf("two-ocsp", "Two OCSP Leaf", "1008",
                   aia({url("/ocsp/inter-other"), url("/ocsp/inter")}, interCer));
    refused = leaf("refused", "Refused Leaf", "1009", aia({url("/ocsp/unauthorized")}, interCer));
    // Names neither a responder nor a CRL, only where to get the issuer.
    noRevocation = leaf("no-revocation", "No Revocation Leaf", "100A",
                        "authorityInfoAccess=caIssuers;URI:" + interCer + "\n");
    // Without authority information the issuer cannot be downloaded; only the CRL address is
    // given.
    noAia = leaf("no-aia", "No AIA Leaf", "100B", cdp(url("/crl/inter.crl")));
    // Every address uses the closed port, so neither revocation data nor the issuer can be
    // fetched.
    allDown = leaf("all-down", "All Down Leaf", "100C",
                   aia({down + "/ocsp"}, down + "/ca/inter.cer") + cdp(down + "/inter.crl"));

    // The revoked serial 10 02 becomes 10 58: the list no longer names the revoked leaf.
    tamperedCrl_ = interCrl_;
    // The pattern is the DER INTEGER of the serial: tag 02, length 02, value 10 02. The signature
    // is left as it was and so no longer matches the changed list.
    flipLastOctetOf(tamperedCrl_, Bytes{0x02, 0x02, 0x10, 0x02});

    const fs::path otherRequest = dir / "other.req";
    // Asks about the good leaf. The stored answer is properly signed but covers serial 9A01, which
    // makes it the wrong one for the leaf with two responders.
    runOk({"openssl", "ocsp", "-issuer", inter.pem.string(), "-cert", good.pem.string(),
           "-no_nonce", "-reqout", otherRequest.string()});
    otherAnswer_ = runOcsp(dir / "inter.index", inter, responder, readFile(otherRequest));
}

Bytes LoopbackPki::runOcsp(const fs::path& index, const Cert& ca, const Cert& signer,
                           const Bytes& request) {
    int n;
    {
        // Numbered files keep concurrent calls from overwriting each other's requests and answers.
        // The lock covers only the counter, so it is not held while openssl runs.
        std::scoped_lock lock(mutex_);
        n = ++counter_;
    }
    const fs::path in = dir / ("q" + std::to_string(n) + ".der");
    const fs::path out = dir / ("r" + std::to_string(n) + ".der");
    writeFile(in, ByteView(request));
    // Given a request file and an index, openssl answers once and exits without opening a port.
    // With -ndays 7 the answer's next update lies a week ahead.
    const ProcessResult result =
        run({"openssl", "ocsp", "-index", index.string(), "-CA", ca.pem.string(), "-rsigner",
             signer.pem.string(), "-rkey", signer.key.string(), "-reqin", in.string(), "-respout",
             out.string(), "-ndays", "7"});
    // A failed run gives empty bytes, which handle() turns into a 404.
    if (result.exitCode != 0) return {};
    return readFile(out);
}

Bytes LoopbackPki::ocspAnswer(const std::string& path, const Bytes& request) {
    const fs::path interIndex = dir / "inter.index";
    // The root signs for itself here, with no delegated responder in between.
    if (path == "/ocsp/root") return runOcsp(dir / "root.index", root, root, request);
    if (path == "/ocsp/inter") return runOcsp(interIndex, inter, responder, request);
    if (path == "/ocsp/inter-badsig") {
        Bytes answer = runOcsp(interIndex, inter, responder, request);
        // Only the last octet of the signature changes, so the answer still parses and fails just
        // at verification. An empty answer has nothing to change and is passed on.
        if (!answer.empty()) flipLastOctetOf(answer, ocspSignatureElement(answer));
        return answer;
    }
    if (path == "/ocsp/inter-rogue") return runOcsp(interIndex, inter, otherResponder, request);
    if (path == "/ocsp/inter-noeku") return runOcsp(interIndex, inter, noEkuSigner, request);
    // Prepared in the constructor and returned whatever the request asks.
    if (path == "/ocsp/inter-other") return otherAnswer_;
    // A response made of a status alone: ENUMERATED 6, "unauthorized", encoded as 30 03 0A 01 06.
    // Such an error answer carries no signature.
    if (path == "/ocsp/unauthorized") return DER::sequence({DER::tlv(0x0A, Bytes{6})});
    return {};
}

LoopbackHttpServer::Response LoopbackPki::handle(const LoopbackHttpServer::Request& request) {
    {
        // Logged before any check, so requests that are refused below show up in the log too.
        std::scoped_lock lock(mutex_);
        log_.push_back(request.target);
    }
    LoopbackHttpServer::Response response;
    const std::string& target = request.target;
    if (target.rfind("/ocsp/", 0) == 0) {
        std::string path = target;
        Bytes body = request.body;
        if (request.method == "GET") {
            // The search starts at 6, just after "/ocsp/". In "/ocsp/inter/MEUw" the slash is at
            // 11, so the path is "/ocsp/inter" and the rest is the request. Later slashes stay in
            // the rest, where they are valid base64 digits.
            const std::size_t slash = target.find('/', 6);
            if (slash == std::string::npos) {
                response.status = 400;
                return response;
            }
            path = target.substr(0, slash);
            const std::optional<Bytes> decoded = decodeGetRequest(target.substr(slash + 1));
            if (!decoded) {
                response.status = 400;
                return response;
            }
            body = *decoded;
        } else if (request.method != "POST") {
            response.status = 405;
            return response;
        }
        response.body = ocspAnswer(path, body);
        response.contentType = "application/ocsp-response";
        // Covers both an unknown responder path and a failed openssl run.
        if (response.body.empty()) response.status = 404;
        return response;
    }
    // Certificates and CRLs are only downloaded, so anything but GET gets 405, even for an unknown
    // path.
    if (request.method != "GET") {
        response.status = 405;
        return response;
    }
    if (target == "/ca/root.p7c") {
        response.body = rootBundle_;
        response.contentType = "application/pkcs7-mime";
    } else if (target == "/ca/inter.cer") {
        response.body = inter.der;
        response.contentType = "application/pkix-cert";
    } else if (target == "/crl/root.crl") {
        response.body = rootCrl_;
        response.contentType = "application/pkix-crl";
    } else if (target == "/crl/inter.crl") {
        response.body = interCrl_;
        response.contentType = "application/pkix-crl";
    } else if (target == "/crl/inter-tampered.crl") {
        // Served with the same type and status as the real list, so only its signature gives it
        // away.
        response.body = tamperedCrl_;
        response.contentType = "application/pkix-crl";
    } else {
        response.status = 404;
    }
    return response;
}

// Writes a time the way openssl prints it, for comparison with its output: always in UTC, with
// English month names whatever the locale, and the day padded with a space, as in "Jan  2 03:04:05
// 2024 GMT".
std::string opensslTime(std::chrono::system_clock::time_point time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d GMT", months[parts.tm_mon],
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, parts.tm_year + 1900);
    return text;
}

// Returns the value of the first line that starts with the label and a colon, ignoring
// indentation. Only that first colon splits the line, so "Next Update: Jan  2 03:04:05 2024 GMT"
// keeps its whole time. A missing label and an empty value both give an empty string.
std::string opensslField(const std::string& text, const std::string& label) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) line.erase(0, first);
        if (line.rfind(label + ":", 0) == 0) {
            std::string value = line.substr(label.size() + 1);
            const std::size_t b = value.find_first_not_of(' ');
            const std::size_t e = value.find_last_not_of(" \r");
            return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
        }
        start = end + 1;
    }
    return {};
}

// A copy taken under the lock, since the server thread may be adding entries.
std::vector<std::string> LoopbackPki::requestLog() const {
    std::scoped_lock lock(mutex_);
    return log_;
}

// Lets a test count only the requests of its next step; the object is shared by the whole process,
// so earlier tests leave entries behind.
void LoopbackPki::clearRequestLog() {
    std::scoped_lock lock(mutex_);
    log_.clear();
}

}  // namespace tavremul::test
