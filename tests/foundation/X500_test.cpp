/*
 * Checks how DER-encoded names and serial numbers turn into text. Small helpers put names and a
 * cut-down certificate together from raw tags and octets, so a case can also hold malformed
 * encodings. Tables compare the full name text, the common name and the decimal serial with fixed
 * strings; malformed input must raise DERError or, in the common name's fallback, end as empty
 * text. The last test repeats the checks on a certificate written by the openssl command, which
 * must be installed.
 */
#include "foundation/X500.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "foundation/X509Cert.h"

using namespace tavremul;
using tavremul::test::fromHex;
using tavremul::test::runOk;
using tavremul::test::TempDir;

namespace {

// One attribute of a name before encoding. The tag is kept apart from the content octets, so a
// case can pair an attribute type with another string type, such as 0x1E for BMPString.
struct Attr {
    std::string type;
    std::uint8_t tag;
    Bytes value;
};

Attr utf8Attr(std::string type, std::string_view text) {
    return {std::move(type), 0x0C, toBytes(text)};
}
Attr printable(std::string type, std::string_view text) {
    return {std::move(type), 0x13, toBytes(text)};
}

// A Name from RDNs given most general first, as they are encoded.
Bytes name(const std::vector<std::vector<Attr>>& rdns) {
    // Each inner list becomes one SET and each attribute a SEQUENCE of identifier and value. A
    // list with two attributes therefore gives a multi-valued RDN, while two lists of one give two
    // RDNs.
    std::vector<Bytes> encoded;
    for (const auto& rdn : rdns) {
        std::vector<Bytes> attributes;
        for (const auto& a : rdn)
            attributes.push_back(DER::sequence({DER::oid(a.type), DER::tlv(a.tag, a.value)}));
        encoded.push_back(DER::set(attributes));
    }
    return DER::sequence(encoded);
}

// A certificate skeleton with the given serial INTEGER; enough for the field readers.
Bytes certificateWithSerial(const Bytes& serial) {
    const Bytes algorithm = DER::sequence({DER::oid("1.2.840.113549.1.1.11"), DER::null()});
    const Bytes issuer = name({{printable("2.5.4.3", "CA")}});
    const Bytes validity = DER::sequence(
        {DER::tlv(0x17, toBytes("240101000000Z")), DER::tlv(0x17, toBytes("340101000000Z"))});
    const Bytes subject = name({{printable("2.5.4.3", "User")}});
    // The serial goes in as a complete element, tag and length included, so cases can pass forms
    // such as 0200 with no content. The fields stop at the subject: without a public key X509Cert
    // would refuse this, so it serves for calls that read the raw certificate bytes.
    const Bytes tbs = DER::sequence(
        {DER::tlv(0xA0, DER::integer(2)), serial, algorithm, issuer, validity, subject});
    return DER::sequence({tbs, algorithm, DER::tlv(0x03, fromHex("0000"))});
}

}  // namespace

TEST(X500, ShortNameTable) {
    const auto& t = X500::shortNames();
    EXPECT_EQ(t.size(), 14u);
    EXPECT_EQ(t.at("2.5.4.8"), "S");
    EXPECT_EQ(t.at("2.5.4.5"), "SERIALNUMBER");
    EXPECT_EQ(t.at("1.2.840.113549.1.9.1"), "E");
    EXPECT_EQ(t.at("0.9.2342.19200300.100.1.25"), "DC");
    EXPECT_EQ(t.at("2.5.4.97"), "OID.2.5.4.97");
}

TEST(X500, DirectoryStrings) {
    struct Case {
        std::uint8_t tag;
        const char* content;
        const char* text;
    };
    // The tag picks the decoding and the content is hex. The pair d83d de00 gives 0x10000 + 0x3d *
    // 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8. A surrogate without its partner
    // becomes U+FFFD and the unit after it is still read, so d83d0041 keeps its A.
    const Case cases[] = {
        {0x0C, "c387c49ec4b0c396c59ec39cc3a7c49fc4b1c3b6c59fc3bc", "ÇĞİÖŞÜçğıöşü"},
        {0x13, "54657374", "Test"},
        {0x16, "612e62", "a.b"},
        {0x14, "e7", "ç"},  // T61String read as ISO 8859-1
        {0x14, "41fe", "Aþ"},
        {0x1E, "0041004200", "AB"},  // BMPString, odd last octet ignored
        {0x1E, "01300131", "İı"},
        {0x1E, "d83dde00", "\xF0\x9F\x98\x80"},  // surrogate pair
        {0x1E, "d83d0041",
         "\xEF\xBF\xBD"
         "A"},                            // unpaired high surrogate
        {0x1E, "de00", "\xEF\xBF\xBD"},   // lone low surrogate
        {0x0C, "41ff", "A\xEF\xBF\xBD"},  // invalid UTF-8
        {0x1C, "41", "A"},                // anything else as UTF-8
        {0x0C, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        DER::Node node{c.tag, {}, fromHex(c.content)};
        EXPECT_EQ(X500::string(node), c.text);
    }
}

TEST(X500, DistinguishedNameText) {
    struct Case {
        const char* label;
        Bytes name;
        std::string text;
    };
    // The attributes are listed in reverse as one flat row, so the two in a multi-valued RDN swap
    // as well and are joined by a comma, not a plus. A value is quoted for a comma, plus, quote or
    // outer space, and inner quotes are doubled: say "hi" has 8 characters and becomes 12, two for
    // the outer quotes and two for the doubling.
    const Case cases[] = {
        {"order reversed",
         name({{printable("2.5.4.6", "TR")},
               {utf8Attr("2.5.4.10", "Example Ltd")},
               {utf8Attr("2.5.4.3", "Test User")}}),
         "CN=Test User, O=Example Ltd, C=TR"},
        {"turkish letters",
         name({{printable("2.5.4.6", "TR")},
               {utf8Attr("2.5.4.8", "İstanbul")},
               {utf8Attr("2.5.4.3", "ÇĞİÖŞÜ çğıöşü")}}),
         "CN=ÇĞİÖŞÜ çğıöşü, S=İstanbul, C=TR"},
        {"comma", name({{utf8Attr("2.5.4.3", "Surname, Given")}}), "CN=\"Surname, Given\""},
        {"plus", name({{utf8Attr("2.5.4.3", "A+B")}}), "CN=\"A+B\""},
        {"two quotes grow by four", name({{utf8Attr("2.5.4.3", "say \"hi\"")}}),
         "CN=\"say \"\"hi\"\"\""},
        {"leading space", name({{utf8Attr("2.5.4.3", " lead")}}), "CN=\" lead\""},
        {"trailing space", name({{utf8Attr("2.5.4.3", "trail ")}}), "CN=\"trail \""},
        {"inner space only", name({{utf8Attr("2.5.4.3", "a b")}}), "CN=a b"},
        {"nothing else escaped", name({{utf8Attr("2.5.4.3", "a;b=c#d<e>f\\g\nh")}}),
         "CN=a;b=c#d<e>f\\g\nh"},
        {"multi-valued RDN",
         name(
             {{printable("2.5.4.6", "TR")}, {utf8Attr("2.5.4.3", "A"), printable("2.5.4.5", "1")}}),
         "SERIALNUMBER=1, CN=A, C=TR"},
        {"identifiers without a row",
         name({{utf8Attr("2.5.4.97", "VATTR-1234567890")}, {utf8Attr("2.5.4.65", "nick")}}),
         "OID.2.5.4.65=nick, OID.2.5.4.97=VATTR-1234567890"},
        {"all rows",
         name({{{"0.9.2342.19200300.100.1.25", 0x16, toBytes("org")}},
               {printable("2.5.4.7", "Ankara")},
               {utf8Attr("2.5.4.11", "Unit")},
               {utf8Attr("2.5.4.4", "Öz")},
               {utf8Attr("2.5.4.42", "Ali")},
               {utf8Attr("2.5.4.12", "Dr")},
               {utf8Attr("2.5.4.9", "Cad. 1")},
               {{"1.2.840.113549.1.9.1", 0x16, toBytes("a@b.tr")}}}),
         "E=a@b.tr, STREET=Cad. 1, T=Dr, G=Ali, SN=Öz, OU=Unit, L=Ankara, DC=org"},
        {"BMP and T61 values",
         name({{{"2.5.4.3", 0x1E, fromHex("00c700e7")}}, {{"2.5.4.10", 0x14, fromHex("e7")}}}),
         "O=ç, CN=Çç"},
        {"type that is no identifier",
         DER::sequence({DER::set(
             {DER::sequence({DER::tlv(0x04, toBytes("x")), DER::tlv(0x0C, toBytes("v"))})})}),
         "OID.=v"},
        {"empty name", DER::sequence({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(X500::dotNetString(c.name), c.text);
    }
}

TEST(X500, MalformedNames) {
    // noValue has a type but nothing after it, and emptyAttribute lacks the type as well. badRdn
    // holds 3003, a SEQUENCE that announces three octets where none follow.
    const Bytes noValue = DER::sequence({DER::set({DER::sequence({DER::oid("2.5.4.6")})})});
    const Bytes emptyAttribute = DER::sequence({DER::set({DER::sequence({})})});
    const Bytes badRdn = DER::sequence({DER::tlv(0x31, fromHex("3003"))});
    const Bytes trailing = [] {
        Bytes b = DER::sequence({});
        b.push_back(0);
        return b;
    }();
    for (const Bytes& bad : {noValue, emptyAttribute, badRdn, trailing, Bytes{}}) {
        SCOPED_TRACE(hexString(bad));
        EXPECT_THROW(X500::dotNetString(bad), DER::DERError);
    }
    // The common name fails on the structure it reads before a CN...
    EXPECT_THROW(X500::commonName(emptyAttribute), DER::DERError);
    EXPECT_THROW(X500::commonName(badRdn), DER::DERError);
    EXPECT_THROW(
        X500::commonName(DER::sequence({DER::set({DER::sequence({DER::oid("2.5.4.3")})})})),
        DER::DERError);
    // ...but hides a failing fallback behind empty text.
    EXPECT_EQ(X500::commonName(noValue), "");
}

TEST(X500, CommonName) {
    // The first CN in encoded order wins, although the reversed full text would show İkinci before
    // it. Without a CN the whole name text is returned, quoting included, as the next case shows.
    EXPECT_EQ(X500::commonName(name({{printable("2.5.4.6", "TR")},
                                     {utf8Attr("2.5.4.3", "Birinci")},
                                     {utf8Attr("2.5.4.3", "İkinci")}})),
              "Birinci");
    EXPECT_EQ(X500::commonName(
                  name({{printable("2.5.4.6", "TR")}, {utf8Attr("2.5.4.10", "Kurum, A.Ş.")}})),
              "O=\"Kurum, A.Ş.\", C=TR");
    // The CN is found inside a multi-valued RDN, and is not quoted.
    EXPECT_EQ(
        X500::commonName(name({{printable("2.5.4.5", "1"), utf8Attr("2.5.4.3", "Ad, Soyad")}})),
        "Ad, Soyad");
    // An attribute whose first element is not an identifier is passed over.
    const Bytes odd = DER::sequence(
        {DER::set({DER::sequence({DER::tlv(0x04, toBytes("x"))})}),
         DER::set({DER::sequence({DER::oid("2.5.4.3"), DER::tlv(0x0C, toBytes("Son"))})})});
    EXPECT_EQ(X500::commonName(odd), "Son");
    EXPECT_EQ(X500::commonName(DER::sequence({})), "");
}

TEST(X500, DecimalSerial) {
    // Each serial is a whole INTEGER element in hex. 0209 followed by 01 and eight zero octets is
    // 2^64, one past what 64 bits hold, so the result can't come from a 64-bit integer. The
    // 20-octet value gives the same digits with and without its leading 00.
    const std::pair<const char*, const char*> cases[] = {
        {"020100", "0"},
        {"02020000", "0"},
        {"020200ff", "255"},
        {"0201ff", "255"},  // negative serials are read as their unsigned octets
        {"020900ffffffffffffffff", "18446744073709551615"},  // 2^64 - 1
        {"0209010000000000000000", "18446744073709551616"},
        {"021480112233445566778899aabbccddeeff00112233",
         "731132910596779799734052530039897400808915935795"},
        {"02150080112233445566778899aabbccddeeff00112233",
         "731132910596779799734052530039897400808915935795"},
        {"020101", "1"},
        {"02020100", "256"},
        {"0200", "0"},
    };
    for (const auto& [serial, digits] : cases) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(X500::decimalSerial(certificateWithSerial(fromHex(serial))), digits);
    }
    // An empty SEQUENCE parses but holds no certificate fields, and plain text does not parse;
    // both end as DERError.
    EXPECT_THROW(X500::decimalSerial(fromHex("3000")), DER::DERError);
    EXPECT_THROW(X500::decimalSerial(toBytes("not a certificate")), DER::DERError);
}

// Names written by OpenSSL: the multi-valued RDN that OpenSSL sorts into canonical order, and
// Turkish letters in UTF8String, read from a real certificate.
TEST(X500, NamesOfAnOpenSslCertificate) {
    TempDir dir;
    const std::string key = (dir / "k.pem").string(), cert = (dir / "c.pem").string(),
                      der = (dir / "c.der").string();
    runOk({"openssl",
           "req",
           "-new",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:P-256",
           "-nodes",
           "-keyout",
           key,
           "-utf8",
           "-multivalue-rdn",
           "-subj",
           "/C=TR/O=Örnek A.Ş./CN=Çağrı+serialNumber=12345678901/CN=Öztürk, Şule",
           "-set_serial",
           "0x00ff",
           "-days",
           "10",
           "-outform",
           "DER",
           "-out",
           der});
    const X509Cert c(test::readFile(dir / "c.der"));
    // In DER order the CN attribute, starting 30 0f, sorts before the serial number's 30 12, and
    // the reversed text then puts SERIALNUMBER first. The later CN leads the text, yet commonName
    // returns the first encoded one.
    EXPECT_EQ(X500::dotNetString(c.subjectRaw),
              "CN=\"Öztürk, Şule\", SERIALNUMBER=12345678901, CN=Çağrı, O=Örnek A.Ş., C=TR");
    EXPECT_EQ(X500::commonName(c.subjectRaw), "Çağrı");
    EXPECT_EQ(X500::commonName(c.issuerRaw), "Çağrı");
    EXPECT_EQ(X500::decimalSerial(c.der), "255");
}
