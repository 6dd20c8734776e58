/*
 * Compares parsed certificates with two sources: what the openssl command says about certificates
 * it made itself, and fixed results for certificates built by hand from DER pieces. Pki makes keys
 * and certificates on demand in a temporary folder, and the fixture shares one Pki among its tests
 * through a static pointer. Parts starts from a well-formed certificate whose fields a test
 * replaces, removes or adds to before build() encodes them. The openssl tests thus cover real
 * encodings, and the hand-built ones show which damage is refused with DERError and which is
 * skipped.
 */
#include "foundation/X509Cert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "TestSupport.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Oids.h"
#include "foundation/X500.h"

using namespace tavremul;
using tavremul::test::fromHex;
using tavremul::test::runOk;
using tavremul::test::TempDir;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point certUtc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// "Sep 18 05:35:19 2081 GMT" as OpenSSL prints dates.
Clock::time_point opensslDate(const std::string& text) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word. Empty words are dropped, so the two spaces OpenSSL puts
    // before a one-digit day still give five words: month, day, time, year and zone.
    for (char c : text + " ") {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (words.size() != 5) ADD_FAILURE() << "unexpected date " << text;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (words.at(0) == months[i]) month = i + 1;
    const std::string& t = words.at(2);
    return certUtc(std::stoi(words.at(3)), month, static_cast<unsigned>(std::stoi(words.at(1))),
                   std::stoi(t.substr(0, 2)), std::stoi(t.substr(3, 2)), std::stoi(t.substr(6, 2)));
}

// "key=value" lines of `openssl x509 -noout -<fields>`.
std::map<std::string, std::string> opensslFields(const std::string& cert,
                                                 const std::vector<std::string>& fields) {
    // mappedName depends on these name options: reversed order, short keys, a comma and space
    // between RDNs and a plus between the attributes of one RDN.
    std::vector<std::string> argv{"openssl",
                                  "x509",
                                  "-in",
                                  cert,
                                  "-noout",
                                  "-nameopt",
                                  "utf8,sep_comma_plus_space,dn_rev,sname"};
    for (const auto& f : fields) argv.push_back("-" + f);
    std::map<std::string, std::string> out;
    std::string text = runOk(argv).out, line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // The first equals sign splits the line, so subject=CN=Ali, C=TR is stored under subject
        // with CN=Ali, C=TR as its value. Text after the last newline is not stored.
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        line.clear();
    }
    return out;
}

// OpenSSL's reversed one-line name mapped to the keys we write. Only for names without
// characters that need quoting.
std::string mappedName(const std::string& openssl) {
    static const std::map<std::string, std::string> keys{
        {"ST", "S"},
        {"serialNumber", "SERIALNUMBER"},
        {"emailAddress", "E"},
        {"GN", "G"},
        {"title", "T"},
        {"street", "STREET"},
        {"organizationIdentifier", "OID.2.5.4.97"}};
    std::string out, entry;
    // Ends one key=value entry and renames its key when the table has it; CN, O, C and other keys
    // stay as they are. An entry without an equals sign makes substr throw, so a value that itself
    // contains a separator can't be handled here.
    auto flush = [&] {
        const auto eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        if (auto it = keys.find(key); it != keys.end()) key = it->second;
        if (!out.empty()) out += ", ";
        out += key + entry.substr(eq);
        entry.clear();
    };
    for (std::size_t i = 0; i < openssl.size(); ++i) {
        // Both separators become a comma and space, as the expected text lists the attributes of a
        // multi-valued RDN flat. The loop's own step moves past one character, so the
        // two-character separator adds 1 and the three-character one adds 2.
        if (openssl.compare(i, 2, ", ") == 0 || openssl.compare(i, 3, " + ") == 0) {
            flush();
            i += openssl[i] == ',' ? 1 : 2;
        } else {
            entry += openssl[i];
        }
    }
    flush();
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes rdnName(std::string_view cn) {
    return DER::sequence(
        {DER::set({DER::sequence({DER::oid("2.5.4.3"), DER::tlv(0x0C, toBytes(cn))})})});
}

// Builds one extension around an already encoded value. The critical flag, BOOLEAN TRUE as 0101ff,
// is written just when set, because DER leaves out a default FALSE; the OCTET STRING is thus the
// second or the third element.
Bytes extension(std::string_view id, const Bytes& value, bool critical = false) {
    std::vector<Bytes> parts{DER::oid(id)};
    if (critical) parts.push_back(fromHex("0101ff"));
    parts.push_back(DER::tlv(0x04, value));
    return DER::sequence(parts);
}

// A certificate put together by hand, so each field can be bent out of shape.
struct Parts {
    // Positions matter to the tests: 0 version, 1 serial, 2 algorithm, 3 issuer, 4 validity, 5
    // subject, 6 public key, then whatever extensions() adds.
    std::vector<Bytes> tbs;  // the TBS fields
    // The constructor copies this into the TBS, so changing it afterwards affects the outer
    // algorithm alone and the two can differ.
    Bytes algorithm = DER::sequence({DER::oid("1.2.840.113549.1.1.11"), DER::null()});
    Bytes signature = DER::tlv(0x03, fromHex("00abcd"));

    Parts() {
        // The serial 0080 is 128: the leading 00 keeps the INTEGER positive. The dates use UTCTime
        // for 2024 and GeneralizedTime for 2050, the first year UTCTime can't express.
        tbs = {DER::tlv(0xA0, DER::integer(2)),
               DER::tlv(0x02, fromHex("0080")),
               algorithm,
               rdnName("Issuer"),
               DER::sequence({DER::tlv(0x17, toBytes("240101000000Z")),
                              DER::tlv(0x18, toBytes("20500101000000Z"))}),
               rdnName("Subject"),
               DER::sequence({DER::sequence({DER::oid("1.2.840.10045.2.1")}),
                              DER::tlv(0x03, fromHex("00040102"))})};
    }
    // Each call adds another [3] wrapper instead of extending the last one, and returns the object
    // itself for chaining.
    Parts& extensions(const std::vector<Bytes>& list) {
        tbs.push_back(DER::tlv(0xA3, DER::sequence(list)));
        return *this;
    }
    Bytes build() const { return DER::sequence({DER::sequence(tbs), algorithm, signature}); }
};

Bytes aia(const std::vector<Bytes>& descriptions) {
    return extension("1.3.6.1.5.5.7.1.1", DER::sequence(descriptions));
}
Bytes access(std::string_view method, std::string_view uri, std::uint8_t tag = 0x86) {
    return DER::sequence({DER::oid(method), DER::tlv(tag, toBytes(uri))});
}

// Keys and certificates made on first use and kept for the test binary: RSA 4096 generation is
// slow, and CTest runs each test in its own process.
struct Pki {
    TempDir dir;
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Describes one certificate by names: key is an entry of keyOptions and issuer an entry of
    // specs. Issuer links must end in a self-signed entry, or pem() would call itself without end.
    // The options go to the signing command, and -extensions among them also brings in ext.cnf.
    struct Spec {
        const char* key;
        const char* subject;
        std::vector<std::string> options;
        const char* issuer;  // empty: self-signed
    };
    std::map<std::string, Spec> specs{
        // RSA 2048, UTCTime, a 20-octet serial with the high bit set, extensions.
        {"root",
         {"rsa2048",
          "/C=TR/ST=Ankara/L=Çankaya/O=Tavremul Deneme/OU=İmza Birimi/CN=Deneme Kök ÇA/"
          "emailAddress=kok@example.com/organizationIdentifier=VATTR-1234567890",
          {"-set_serial", "0x80112233445566778899aabbccddeeff00112233", "-days", "365", "-sha256",
           "-extensions", "root"},
          ""}},
        // RSA 4096, version 1 without extensions, valid past 2049 (GeneralizedTime).
        {"big",
         {"rsa4096",
          "/C=TR/O=Büyük Anahtar/CN=RSA 4096",
          {"-set_serial", "1", "-days", "20000", "-sha512"},
          ""}},
        // P-256 key certified by the root; serial 255 is encoded 00 FF.
        {"leaf",
         {"p256",
          "/C=TR/O=Tavremul Deneme/CN=Şükrü Iğdır",
          {"-set_serial", "255", "-days", "30", "-sha384", "-extensions", "leaf"},
          "root"}},
        // P-384 with ECDSA SHA-512 and a multi-valued RDN.
        {"ec384",
         {"p384",
          "/C=TR/O=Kurum/CN=Ali Veli+serialNumber=12345678901",
          {"-set_serial", "0x7f", "-days", "20000", "-sha512", "-extensions", "leaf"},
          ""}},
    };
    std::map<std::string, std::vector<std::string>> keyOptions{
        {"rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"rsa4096", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"}},
        {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
    };

    // Writes just the extension settings; keys and certificates wait until a test asks for them.
    // The root section mixes ldap, OCSP and http locations and an upper-case scheme, so the
    // location readers have something to leave out and something to match without regard to case.
    Pki() {
        test::writeFile(dir / "ext.cnf",
                        "[root]\n"
                        "basicConstraints=critical,CA:TRUE\n"
                        "keyUsage=critical,keyCertSign,cRLSign\n"
                        "subjectKeyIdentifier=hash\n"
                        "authorityInfoAccess=caIssuers;URI:ldap://ldap.example.com/ca,"
                        "OCSP;URI:http://ocsp.example.com/,"
                        "caIssuers;URI:HTTP://Example.COM/Kok.crt\n"
                        "crlDistributionPoints=URI:http://crl.example.com/a.crl,"
                        "URI:ldap://ldap.example.com/crl,URI:https://crl2.example.com/b.crl\n"
                        "[leaf]\n"
                        "keyUsage=critical,digitalSignature,nonRepudiation\n");
    }

    // The key file itself is the cache: a second call finds it and returns the same key. That
    // matters because the root's certificate and the signatures it makes later need one and the
    // same key pair.
    std::string key(const std::string& name) {
        const std::string file = path(name + ".key");
        if (!std::filesystem::exists(file)) {
            std::vector<std::string> argv{"openssl", "genpkey"};
            const auto& o = keyOptions.at(name);
            argv.insert(argv.end(), o.begin(), o.end());
            argv.insert(argv.end(), {"-out", file});
            runOk(argv);
        }
        return file;
    }

    // Makes the certificate (and its issuer) when needed; returns its PEM path.
    std::string pem(const std::string& name) {
        const std::string file = path(name + ".pem");
        if (std::filesystem::exists(file)) return file;
        const Spec& s = specs.at(name);
        // Three steps in order: a request carrying the subject and public key, the certificate
        // signed from it, then a DER copy. The early return above looks just at the PEM file,
        // while der() reads the copy made last.
        runOk({"openssl", "req", "-new", "-utf8", "-key", key(s.key), "-subj", s.subject,
               "-multivalue-rdn", "-out", path(name + ".csr")});
        std::vector<std::string> argv{"openssl",           "x509", "-req", "-in",
                                      path(name + ".csr"), "-out", file};
        if (std::string(s.issuer).empty()) {
            argv.insert(argv.end(), {"-signkey", key(s.key)});
        } else {
            argv.insert(argv.end(), {"-CA", pem(s.issuer), "-CAkey", key(specs.at(s.issuer).key)});
        }
        argv.insert(argv.end(), s.options.begin(), s.options.end());
        // Without an extension file OpenSSL writes a version 1 certificate.
        if (std::find(s.options.begin(), s.options.end(), "-extensions") != s.options.end())
            argv.insert(argv.end(), {"-extfile", path("ext.cnf")});
        runOk(argv);
        runOk({"openssl", "x509", "-in", file, "-outform", "DER", "-out", path(name + ".der")});
        return file;
    }

    Bytes der(const std::string& name) {
        pem(name);
        return test::readFile(dir / (name + ".der"));
    }
};

// Holds the shared Pki. It is made before the first test of the suite and released after the last,
// so tests in one process reuse the slow RSA keys. load() parses again on each call, which gives
// separate but equal objects.
class X509CertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = std::make_unique<Pki>(); }
    static void TearDownTestSuite() { pki.reset(); }
    static X509Cert load(const std::string& name) { return X509Cert(pki->der(name)); }
    static std::unique_ptr<Pki> pki;
};
std::unique_ptr<Pki> X509CertTest::pki;

}  // namespace

// Every field agrees with what OpenSSL reads from the same certificate.
TEST_F(X509CertTest, FieldsAgreeWithOpenSsl) {
    struct Expect {
        const char* name;
        const char* issuer;  // whose key signed it
        const char* digest;
        const char* algorithm;
        const char* serialMagnitude;
        bool hasExtensions;
        std::uint8_t notAfterTag;
    };
    // Order matters: each pass writes its certificate's public key to a .pub file, and the
    // signature check reads the issuer's file. An issuer's row must therefore stand before the
    // rows it signed, as root does before leaf; a self-signed row uses the file it has just
    // written.
    const Expect cases[] = {
        {"root", "root", "sha256", "1.2.840.113549.1.1.11",
         "0080112233445566778899aabbccddeeff00112233", true, 0x17},
        {"big", "big", "sha512", "1.2.840.113549.1.1.13", "01", false, 0x18},
        {"leaf", "root", "sha384", "1.2.840.113549.1.1.12", "00ff", true, 0x17},
        {"ec384", "ec384", "sha512", "1.2.840.10045.4.3.4", "7f", true, 0x18},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.name);
        const X509Cert cert = load(e.name);
        const std::string pem = pki->pem(e.name);
        auto fields = opensslFields(pem, {"serial", "subject", "issuer", "dates"});

        EXPECT_EQ(cert.der, pki->der(e.name));
        EXPECT_EQ(hexString(cert.serialMagnitude), e.serialMagnitude);
        std::string serial = fields["serial"];
        for (char& c : serial) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        std::string magnitude = hexString(cert.serialMagnitude);
        // OpenSSL prints the serial without the sign octet. Clearing the lowest bit of the
        // position keeps whole octets: 00ff starts at 2 and becomes ff, while 01 starts at 1, is
        // rounded down to 0 and stays 01.
        magnitude.erase(0, magnitude.find_first_not_of('0') & ~std::size_t(1));
        EXPECT_EQ(magnitude, serial);
        std::string decimal =
            runOk({test::python(), "-c", "import sys; print(int(sys.argv[1], 16))", serial}).out;
        while (!decimal.empty() && decimal.back() == '\n') decimal.pop_back();
        EXPECT_EQ(X500::decimalSerial(cert.der), decimal);
        EXPECT_EQ(X500::dotNetString(cert.subjectRaw), mappedName(fields["subject"]));
        EXPECT_EQ(X500::dotNetString(cert.issuerRaw), mappedName(fields["issuer"]));
        EXPECT_EQ(cert.signatureAlgorithm, e.algorithm);
        EXPECT_TRUE(X509Cert::algorithm(cert.signatureAlgorithm).has_value());
        EXPECT_EQ(cert.extensions.empty(), !e.hasExtensions);

        const auto [notBefore, notAfter] = SignatureVerifier::validity(cert);
        EXPECT_EQ(notBefore, opensslDate(fields["notBefore"]));
        EXPECT_EQ(notAfter, opensslDate(fields["notAfter"]));
        // Validity is the fifth field behind a version and the fourth without one. The certificate
        // without extensions is version 1, which omits the version, so hasExtensions can pick the
        // index.
        const auto validityNodes = DER::parseAll(
            DER::parseAll(DER::parse(cert.tbs).content).at(e.hasExtensions ? 4 : 3).content);
        EXPECT_EQ(validityNodes.at(1).tag, e.notAfterTag);

        // The public key is OpenSSL's SubjectPublicKeyInfo.
        runOk({"openssl", "x509", "-in", pem, "-noout", "-pubkey", "-out",
               pki->path(std::string(e.name) + ".pub")});
        runOk({"openssl", "pkey", "-pubin", "-in", pki->path(std::string(e.name) + ".pub"),
               "-outform", "DER", "-out", pki->path(std::string(e.name) + ".spki")});
        EXPECT_EQ(cert.publicKeyInfo, test::readFile(pki->dir / (std::string(e.name) + ".spki")));
        const Bytes bitString = DER::parseAll(DER::parse(cert.publicKeyInfo).content).at(1).content;
        // The first octet of a BIT STRING counts unused bits and is not part of the key.
        EXPECT_EQ(cert.publicKeyBits, Bytes(bitString.begin() + 1, bitString.end()));

        // tbs and signature are exactly what the issuer's key signed.
        test::writeFile(pki->dir / "tbs.bin", cert.tbs);
        test::writeFile(pki->dir / "sig.bin", cert.signature);
        // The signature covers the TBS element with its own tag and length. One octet too many or
        // too few in cert.tbs would make the verification fail.
        runOk({"openssl", "dgst", std::string("-") + e.digest, "-verify",
               pki->path(std::string(e.issuer) + ".pub"), "-signature", pki->path("sig.bin"),
               pki->path("tbs.bin")});
    }
}

TEST_F(X509CertTest, ExtensionsAndLocationsOfAnOpenSslCertificate) {
    const X509Cert root = load("root");
    for (const char* id : {"2.5.29.19", "2.5.29.15", "2.5.29.14", "1.3.6.1.5.5.7.1.1", "2.5.29.31"})
        EXPECT_TRUE(root.extensions.count(id)) << id;
    // Just the content of the OCTET STRING is kept: a SEQUENCE with BOOLEAN TRUE, the CA mark. The
    // extension's critical flag is not part of it.
    EXPECT_EQ(hexString(root.extensions.at("2.5.29.19")), "30030101ff");
    // The ldap location is left out. The scheme matches without regard to case, but the URI keeps
    // its own upper and lower case letters.
    EXPECT_EQ(root.accessLocations(Oid::caIssuersAccess),
              std::vector<std::string>{"HTTP://Example.COM/Kok.crt"});
    EXPECT_EQ(root.accessLocations(Oid::ocspAccess),
              std::vector<std::string>{"http://ocsp.example.com/"});
    EXPECT_EQ(root.crlLocations(), (std::vector<std::string>{"http://crl.example.com/a.crl",
                                                             "https://crl2.example.com/b.crl"}));
    const X509Cert leaf = load("leaf");
    EXPECT_EQ(leaf.issuerRaw, root.subjectRaw);
    EXPECT_TRUE(leaf.accessLocations(Oid::caIssuersAccess).empty());
    EXPECT_TRUE(leaf.crlLocations().empty());
    EXPECT_EQ(X500::commonName(leaf.subjectRaw), "Şükrü Iğdır");
    EXPECT_EQ(X500::commonName(leaf.issuerRaw), "Deneme Kök ÇA");

    const CertificateFields fields(leaf.der);
    EXPECT_EQ(fields.issuerRaw, leaf.issuerRaw);
    EXPECT_EQ(fields.subjectRaw, leaf.subjectRaw);
    // serialRaw keeps tag and length, 02 02, unlike serialMagnitude, which is just 00ff for this
    // certificate.
    EXPECT_EQ(hexString(fields.serialRaw), "020200ff");

    // Equality and hashing by der.
    std::unordered_set<X509Cert> set{root, leaf, load("root")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(root == load("root"));
    EXPECT_FALSE(root == leaf);
}

TEST_F(X509CertTest, ParseBundle) {
    const X509Cert root = load("root"), leaf = load("leaf"), ec384 = load("ec384");
    EXPECT_EQ(X509Cert::parseBundle(root.der), std::vector<X509Cert>{root});

    // A certs-only PKCS#7 as OpenSSL writes it.
    runOk({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki->pem("leaf"), "-certfile",
           pki->pem("root"), "-outform", "DER", "-out", pki->path("bundle.p7c")});
    EXPECT_EQ(X509Cert::parseBundle(test::readFile(pki->dir / "bundle.p7c")),
              (std::vector<X509Cert>{leaf, root}));

    // Three entries, the middle one a SEQUENCE that is no certificate.
    auto p7 = [](const std::vector<Bytes>& signedDataFields) {
        // The outer shape of PKCS#7: the signed-data identifier, then the SignedData SEQUENCE
        // inside [0]. The caller picks the fields, so the certificates can be left out or damaged.
        return DER::sequence(
            {DER::oid("1.2.840.113549.1.7.2"), DER::tlv(0xA0, DER::sequence(signedDataFields))});
    };
    const Bytes version = DER::integer(1), digests = DER::set({}),
                content = DER::sequence({DER::oid("1.2.840.113549.1.7.1")}), infos = DER::set({});
    const Bytes notACert = DER::sequence({DER::integer(1), DER::integer(2)});
    // The entry that does not parse as a certificate is dropped, and the others keep their order.
    EXPECT_EQ(
        X509Cert::parseBundle(p7({version, digests, content,
                                  DER::tlv(0xA0, concat({ec384.der, notACert, leaf.der})), infos})),
        (std::vector<X509Cert>{ec384, leaf}));
    // No certificates field, a broken one, random bytes: nothing.
    EXPECT_TRUE(X509Cert::parseBundle(p7({version, digests, content, infos})).empty());
    // 3005 promises five octets but three follow. parseBundle answers such damage with an empty
    // list, not an exception.
    EXPECT_TRUE(
        X509Cert::parseBundle(p7({version, DER::tlv(0xA0, fromHex("3005020101")), infos})).empty());
    EXPECT_TRUE(X509Cert::parseBundle(DER::sequence({DER::oid("1.2.840.113549.1.7.2")})).empty());
    EXPECT_TRUE(X509Cert::parseBundle(toBytes("<html>not found</html>")).empty());
    EXPECT_TRUE(X509Cert::parseBundle({}).empty());
}

TEST(X509Cert, StructuralRules) {
    {
        const X509Cert c(Parts().build());
        EXPECT_EQ(hexString(c.serialMagnitude), "0080");
        EXPECT_EQ(hexString(c.signature), "abcd");
        EXPECT_EQ(hexString(c.publicKeyBits), "040102");
        EXPECT_TRUE(c.extensions.empty());
        EXPECT_EQ(X500::commonName(c.subjectRaw), "Subject");
        const auto [from, to] = SignatureVerifier::validity(c);
        EXPECT_EQ(from, certUtc(2024, 1, 1));
        EXPECT_EQ(to, certUtc(2050, 1, 1));
    }
    {
        Parts v1;  // no version field
        // The serial is now the first field, so the version has to be recognised by its [0] tag
        // and the later fields can't be found by a fixed position.
        v1.tbs.erase(v1.tbs.begin());
        const X509Cert c(v1.build());
        EXPECT_EQ(X500::commonName(c.issuerRaw), "Issuer");
        EXPECT_TRUE(c.extensions.empty());
    }
    {
        Parts p;  // an algorithm without an identifier, empty BIT STRINGs
        // This changes the outer algorithm alone, as the TBS already holds its copy, so the empty
        // text shows which one signatureAlgorithm is read from. An element of another type is
        // accepted here, while a SEQUENCE with no element is refused in the table below.
        p.algorithm = DER::sequence({DER::null()});
        p.signature = DER::tlv(0x03, {});
        p.tbs[6] = DER::sequence({DER::sequence({}), DER::tlv(0x03, {})});
        const X509Cert c(p.build());
        EXPECT_EQ(c.signatureAlgorithm, "");
        EXPECT_TRUE(c.signature.empty());
        EXPECT_TRUE(c.publicKeyBits.empty());
    }

    // A damaged certificate that X509Cert must refuse. CertificateFields reads less, so it still
    // accepts damage in parts it does not need, such as the public key or the extensions.
    struct Bad {
        const char* label;
        Bytes der;
        bool fieldsStillRead;  // CertificateFields accepts it
    };
    Parts fiveFields;
    fiveFields.tbs.pop_back();
    Parts shortKey;
    shortKey.tbs[6] = DER::sequence({DER::sequence({})});
    Parts badExtensions;
    // The SEQUENCE's length fits, but the INTEGER inside claims two octets and has one, so the
    // failure appears when the extension list is split.
    badExtensions.tbs.push_back(DER::tlv(0xA3, fromHex("3003020201")));
    Parts emptyExtensionsWrapper;
    emptyExtensionsWrapper.tbs.push_back(DER::tlv(0xA3, {}));
    Parts badExtension;
    badExtension.extensions({DER::tlv(0x30, fromHex("0603"))});
    const Parts good;
    const Bytes tbs = DER::sequence(good.tbs);
    Bytes trailing = good.build();
    trailing.push_back(0);
    const Bad cases[] = {
        {"four top-level elements",
         DER::sequence({tbs, good.algorithm, good.signature, DER::null()}), true},
        {"two top-level elements", DER::sequence({tbs, good.algorithm}), true},
        {"empty algorithm", DER::sequence({tbs, DER::sequence({}), good.signature}), true},
        {"five TBS fields", fiveFields.build(), true},
        {"key info of one element", shortKey.build(), true},
        {"extensions not DER", badExtensions.build(), true},
        {"empty extensions wrapper", emptyExtensionsWrapper.build(), true},
        {"extension not DER", badExtension.build(), true},
        {"trailing octet", trailing, false},
        {"not a sequence of elements", DER::tlv(0x30, fromHex("0205")), false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_THROW(X509Cert{c.der}, DER::DERError);
        if (c.fieldsStillRead)
            EXPECT_NO_THROW(CertificateFields{c.der});
        else
            EXPECT_THROW(CertificateFields{c.der}, DER::DERError);
    }
    Parts fourFields;
    // Version, serial, algorithm, issuer and validity stay; CertificateFields also needs the
    // subject.
    fourFields.tbs.resize(5);
    EXPECT_THROW(CertificateFields{fourFields.build()}, DER::DERError);
    EXPECT_THROW(CertificateFields{DER::sequence({})}, DER::DERError);
}

TEST(X509Cert, ExtensionRules) {
    Parts p;
    p.extensions({
        extension("2.5.29.19", fromHex("3000"), true),
        extension("2.5.29.19", fromHex("30030101ff")),  // the later one wins
        DER::sequence({DER::oid("2.5.29.15"), DER::tlv(0x03, fromHex("0780"))}),  // no OCTET STRING
        DER::sequence({DER::tlv(0x04, fromHex("00")), DER::tlv(0x04, fromHex("00"))}),  // no id
        DER::sequence({}),  // empty: skipped
        extension("1.2.3.4", {}),
    });
    p.tbs.push_back(DER::tlv(0xA3, DER::sequence({extension("2.5.29.17", fromHex("3000"))})));
    const X509Cert c(p.build());
    EXPECT_EQ(c.extensions.size(), 2u);
    EXPECT_EQ(hexString(c.extensions.at("2.5.29.19")), "30030101ff");
    EXPECT_EQ(c.extensions.at("1.2.3.4"), Bytes{});
    EXPECT_FALSE(c.extensions.count("2.5.29.17"));  // only the first [3] counts
}

TEST(X509Cert, AccessLocationRules) {
    const std::string caIssuers(Oid::caIssuersAccess), ocsp(Oid::ocspAccess);
    Parts p;
    // Eight descriptions, of which two pass for CA issuers and one for OCSP. A damaged description
    // does not stop the ones behind it. The scheme must be http or https up to the colon, so httpx
    // fails, and the octet ff, which is not UTF-8, comes back as U+FFFD.
    p.extensions({aia({
        access(caIssuers, "ldap://ldap.example.com/ca"),
        access(caIssuers, "HTTP://Example.COM/ca.crt"),
        access(ocsp, "http://ocsp.example.com"),
        DER::tlv(0x30, fromHex("0603")),  // cannot split: skipped
        DER::sequence({DER::oid(caIssuers), DER::tlv(0x86, toBytes("http://a")),
                       DER::null()}),                       // three elements
        access(caIssuers, "http://dns.example.com", 0x82),  // not a URI
        access(caIssuers, "https://x.example.com/\xff"),
        access(caIssuers, "httpx://no"),
    })});
    const X509Cert c(p.build());
    EXPECT_EQ(c.accessLocations(caIssuers),
              (std::vector<std::string>{"HTTP://Example.COM/ca.crt",
                                        "https://x.example.com/\xEF\xBF\xBD"}));
    EXPECT_EQ(c.accessLocations(ocsp), std::vector<std::string>{"http://ocsp.example.com"});
    EXPECT_TRUE(c.accessLocations("1.2.3").empty());

    Parts broken;  // the value is not one element
    // Two empty SEQUENCEs side by side. X509Cert keeps the value as it is, and the reader answers
    // with an empty list when it can't be parsed as one element.
    broken.extensions({extension("1.3.6.1.5.5.7.1.1", fromHex("30003000"))});
    EXPECT_TRUE(X509Cert(broken.build()).accessLocations(caIssuers).empty());
}

TEST(X509Cert, CrlLocationRules) {
    auto fullName = [](const std::vector<Bytes>& names) {
        // The outer [0] marks the distribution point field and the inner [0] its full-name form,
        // with the general names directly inside. A [1] in place of the inner tag is the relative
        // form, which yields no location.
        Bytes all;
        for (const auto& n : names) all.insert(all.end(), n.begin(), n.end());
        return DER::tlv(0xA0, DER::tlv(0xA0, all));
    };
    auto uri = [](std::string_view u) { return DER::tlv(0x86, toBytes(u)); };
    Parts p;
    // A point that can't be split or carries no full name is skipped; the http and https locations
    // of the rest come out in encoded order.
    p.extensions({extension(
        "2.5.29.31",
        DER::sequence({
            DER::sequence({fullName({uri("http://a.example/1.crl"), uri("ldap://x/y"),
                                     uri("Https://b.example/2.crl")})}),
            DER::sequence({DER::tlv(0xA0, DER::tlv(0xA1, DER::set({})))}),  // relative name
            DER::tlv(0x30, fromHex("a003")),                                // cannot split
            DER::sequence({DER::tlv(0xA2, uri("http://issuer.example"))}),  // cRLIssuer only
            DER::sequence({fullName({uri("http://a.example/1.crl")})}),     // duplicates stay
        }))});
    EXPECT_EQ(X509Cert(p.build()).crlLocations(),
              (std::vector<std::string>{"http://a.example/1.crl", "Https://b.example/2.crl",
                                        "http://a.example/1.crl"}));
}

TEST(X509Cert, SignatureAlgorithms) {
    // The identifier must match exactly: a trailing space is not trimmed and gives no scheme. An
    // algorithm outside the supported ones is an empty optional, not an error.
    const std::pair<const char*, std::optional<SignatureScheme>> cases[] = {
        {"1.2.840.113549.1.1.5", SignatureScheme::rsaPkcs1Sha1},
        {"1.2.840.113549.1.1.11", SignatureScheme::rsaPkcs1Sha256},
        {"1.2.840.113549.1.1.12", SignatureScheme::rsaPkcs1Sha384},
        {"1.2.840.113549.1.1.13", SignatureScheme::rsaPkcs1Sha512},
        {"1.2.840.10045.4.3.2", SignatureScheme::ecdsaSha256},
        {"1.2.840.10045.4.3.3", SignatureScheme::ecdsaSha384},
        {"1.2.840.10045.4.3.4", SignatureScheme::ecdsaSha512},
        {"1.2.840.113549.1.1.10", std::nullopt},  // RSA-PSS
        {"1.2.840.113549.1.1.14", std::nullopt},  // SHA-224
        {"1.2.840.10045.4.1", std::nullopt},      // ECDSA with SHA-1
        {"1.2.840.113549.1.1.11 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, scheme] : cases) EXPECT_EQ(X509Cert::algorithm(id), scheme) << id;
}

TEST(CertificateValidity, Asn1Times) {
    struct Case {
        std::uint8_t tag;
        const char* text;
        std::optional<Clock::time_point> time;
    };
    // Two-digit years below 50 fall in the 2000s, the others in the 1900s, so 49 is 2049 and 50 is
    // 1950. UTCTime needs 12 digits and GeneralizedTime 14; a fraction or offset after them is not
    // applied. Dates are checked against the calendar: 2000 is a leap year, 2100 is not. Where the
    // clock counts nanoseconds in 64 bits it spans about 1677 to 2262, so the years 9999 and 1000
    // are held at its ends.
    const Case cases[] = {
        {0x17, "491231235959Z", certUtc(2049, 12, 31, 23, 59, 59)},
        {0x17, "500101000000Z", certUtc(1950, 1, 1)},
        {0x17, "000229120000Z", certUtc(2000, 2, 29, 12)},
        {0x17, "240305070809+0300", certUtc(2024, 3, 5, 7, 8, 9)},  // offset ignored
        {0x17, "240305070809", certUtc(2024, 3, 5, 7, 8, 9)},
        {0x17, "2403050708Z", std::nullopt},  // no seconds: too short
        {0x17, "2a0305070809Z", std::nullopt},
        {0x18, "20240305070809.5+0300", certUtc(2024, 3, 5, 7, 8, 9)},
        {0x18, "20240305070809Z", certUtc(2024, 3, 5, 7, 8, 9)},
        {0x18, "20600101000000Z", certUtc(2060, 1, 1)},
        {0x18, "202403050708Z", std::nullopt},  // 13 characters
        {0x18, "20240229000000Z", certUtc(2024, 2, 29)},
        {0x18, "20230229000000Z", std::nullopt},
        {0x18, "21000229000000Z", std::nullopt},
        {0x18, "20240230000000Z", std::nullopt},
        {0x18, "20241301000000Z", std::nullopt},
        {0x18, "20240001000000Z", std::nullopt},
        {0x18, "20240100000000Z", std::nullopt},
        {0x18, "20240431000000Z", std::nullopt},
        {0x18, "20240101240000Z", std::nullopt},
        {0x18, "20240101006000Z", std::nullopt},
        {0x18, "20240101000060Z", std::nullopt},
        {0x18, "2024-3-5 07080Z", std::nullopt},
        {0x18, "+2024030507080Z", std::nullopt},
        {0x18,
         "2024\xC3\x87"
         "30507080Z",
         std::nullopt},
        {0x18, "99991231235959Z", Clock::time_point::max()},  // "no expiry" saturates
        {0x18, "10000101000000Z", Clock::time_point::min()},
        {0x04, "20240305070809Z", std::nullopt},
        {0x13, "240305070809Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SignatureVerifier::asn1Time(DER::Node{c.tag, {}, toBytes(c.text)}), c.time);
    }

    Parts noSeconds;
    // asn1Time answers a bad time with an empty optional, but validity() must raise DERError for
    // it, as it must for a missing second date or a wrong tag on the second date alone.
    noSeconds.tbs[4] = DER::sequence(
        {DER::tlv(0x17, toBytes("2403050708Z")), DER::tlv(0x17, toBytes("340101000000Z"))});
    EXPECT_THROW(SignatureVerifier::validity(X509Cert(noSeconds.build())), DER::DERError);
    Parts oneDate;
    oneDate.tbs[4] = DER::sequence({DER::tlv(0x17, toBytes("240305070809Z"))});
    EXPECT_THROW(SignatureVerifier::validity(X509Cert(oneDate.build())), DER::DERError);
    Parts badNotAfter;
    badNotAfter.tbs[4] = DER::sequence(
        {DER::tlv(0x17, toBytes("240305070809Z")), DER::tlv(0x04, toBytes("340101000000Z"))});
    EXPECT_THROW(SignatureVerifier::validity(X509Cert(badNotAfter.build())), DER::DERError);
}
