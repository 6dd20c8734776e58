/*
 * Checks the DER reader, the writers, the re-encoder from BER to DER and the text decoding, mostly
 * through tables of hex input and expected hex output. The table tests run in memory, row by row,
 * with the input named in the failure trace. The two CMS tests at the end go through a temporary
 * directory: command-line tools produce a signature with indefinite lengths, DER::reencode turns
 * it into DER, and OpenSSL reads and verifies the result. DER::reencode takes its offset by
 * reference and moves it past the element it read, so the offset has to be set before each call.
 */
#include "foundation/DER.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace tavremul;
using tavremul::test::fromHex;
using tavremul::test::run;
using tavremul::test::runOk;
using tavremul::test::TempDir;

namespace {

// Comparing hex text instead of byte vectors lets a failed check print readable octets. The
// expected literals must therefore be lower case and without separators, as hexString writes them.
std::string hex(const Bytes& b) {
    return hexString(b);
}

// Builds nested input cheaply: repeat(65, 30 80) is 130 octets that open 65 levels. A count of 0
// gives an empty buffer.
Bytes repeat(std::size_t count, Bytes unit) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// Goes through sys_days, which counts from the epoch in UTC, so the result does not depend on the
// time zone of the machine as mktime would.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

}  // namespace

// DER::parse must use up its whole input with one element. For 04 81 03 41 42 43 the tag is 04,
// the octet 81 announces one length octet, that octet says 3, and the three octets left are the
// content.
TEST(DER, ReadsElementsAndRejectsEveryMalformedForm) {
    // Rows with ok false end at the throw, so their tag and content are fillers that are not
    // compared.
    struct Case {
        const char* input;
        bool ok;
        int tag;
        const char* content;
    };
    // In the long form the low seven bits of the first length octet count the length octets that
    // follow. The last row claims 4294967295 content octets with one present; a bounds check that
    // added header and length in 32 bits would wrap to 5 and accept it.
    const Case cases[] = {
        {"3000", true, 0x30, ""},
        {"048103414243", true, 0x04, "414243"},  // non-minimal long form accepted
        {"04840000000141", true, 0x04, "41"},    // four length octets
        {"0403414243", true, 0x04, "414243"},
        {"1f0100", true, 0x1f, "00"},  // multi-octet identifiers are not recognised by read
        {"", false, 0, ""},
        {"30", false, 0, ""},
        {"300000", false, 0, ""},            // trailing octet
        {"30800000", false, 0, ""},          // indefinite length
        {"0485000000000141", false, 0, ""},  // five length octets
        {"04ff", false, 0, ""},
        {"0482", false, 0, ""},      // length octets missing
        {"048200", false, 0, ""},    // length octets cut short
        {"04034142", false, 0, ""},  // content runs past the end
        {"0484ffffffff41", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes input = fromHex(c.input);
        if (!c.ok) {
            EXPECT_THROW(DER::parse(input), DER::DERError);
            continue;
        }
        const DER::Node node = DER::parse(input);
        EXPECT_EQ(node.tag, c.tag);
        // The raw bytes are the element as it was read, header included: 04 81 03 41 42 43 keeps
        // its longer length form and is not written anew as 04 03.
        EXPECT_EQ(hex(node.raw), c.input);
        EXPECT_EQ(hex(node.content), c.content);
    }
}

TEST(DER, ReadAtOffsetAndParseAll) {
    // The octet ff at index 0 belongs to no element. The first INTEGER fills indices 1 to 3 and
    // the second 4 to 6, so a read at 1 has to report 4 as the next start.
    const Bytes bytes = fromHex("ff020101020102");
    const DER::ReadResult r = DER::read(bytes, 1);
    EXPECT_EQ(hex(r.node.raw), "020101");
    EXPECT_EQ(r.next, 4u);
    // Offset 6 is the last octet, a tag with no length behind it, and 7 is the end of the buffer.
    // The largest size_t checks that the bounds test does not add to the offset first, since that
    // sum would wrap to a small number.
    EXPECT_THROW(DER::read(bytes, 6), DER::DERError);
    EXPECT_THROW(DER::read(bytes, 7), DER::DERError);
    EXPECT_THROW(DER::read(bytes, std::size_t(-1)), DER::DERError);

    const auto nodes = DER::parseAll(fromHex("020101020102"));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].intValue(), 1);
    EXPECT_EQ(nodes[1].intValue(), 2);
    // No octets are a valid list of zero elements here, while DER::parse refuses the same input
    // because it needs exactly one.
    EXPECT_TRUE(DER::parseAll({}).empty());
    // The first element is complete, but the lone 02 after it makes the whole call throw; no
    // partial list comes back.
    EXPECT_THROW(DER::parseAll(fromHex("02010102")), DER::DERError);

    // Nodes own their bytes.
    DER::Node kept;
    {
        Bytes temporary = fromHex("0403414243");
        kept = DER::parse(temporary);
        // The source is zeroed while it is still alive, so a node that merely pointed into it
        // would show 00 00 00 below.
        std::fill(temporary.begin(), temporary.end(), 0);
    }
    EXPECT_EQ(hex(kept.content), "414243");
}

TEST(DER, IntValueAndOidString) {
    struct IntCase {
        const char* input;
        std::optional<std::int64_t> value;
    };
    // Contents are read as an unsigned number: ff is 255, not -1, and empty contents give 0. The
    // row with nine content octets has no value although its number is just 1, so leading zeros
    // count towards the size limit. A tag other than INTEGER gives no value either.
    const IntCase ints[] = {
        {"0201ff", 255},
        {"020200ff", 255},
        {"0200", 0},
        {"02087fffffffffffffff", INT64_MAX},
        {"0209000000000000000001", std::nullopt},
        {"040105", std::nullopt},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DER::parse(fromHex(c.input)).intValue(), c.value);
    }

    struct OidCase {
        const char* input;
        std::optional<std::string> text;
    };
    // Each subidentifier is written in base 128, with the top bit set on all octets but its last.
    // The first one packs two arcs as 40 times the first plus the second, where a first arc of 2
    // takes everything from 80 up. So 88 37 is 8 * 128 + 55 = 1079, and 1079 - 80 gives 2.999,
    // while 4f is 79 and gives 1.39.
    const OidCase oids[] = {
        {"0603551d1f", "2.5.29.31"},
        {"0603883703", "2.999.3"},
        {"06092a864886f70d01010b", "1.2.840.113549.1.1.11"},
        {"0600", std::nullopt},
        {"060188", std::nullopt},  // no complete subidentifier
        {"0603551d9f", "2.5.29"},  // an unfinished last subidentifier is ignored
        {"06010a", "0.10"},
        {"06014f", "1.39"},
        {"060150", "2.0"},
        {"0401551d", std::nullopt},
        // A UUID arc (128 bits) is written exactly.
        {"06146983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776",
         "2.25.329800735698586629295641978511506172918"},
        // A first subidentifier beyond 64 bits.
        {"060b8180808080808080808000", "2.1180591620717411303344"},
    };
    for (const auto& c : oids) {
        SCOPED_TRACE(c.input);
        Bytes input = fromHex(c.input);
        // The node is put together by hand from tag, raw bytes and content, so oidString is tested
        // apart from the reader. Skipping two octets is right because each row has a single length
        // octet; a row with a longer header would need another start.
        DER::Node node{input[0], input, Bytes(input.begin() + 2, input.end())};
        EXPECT_EQ(node.oidString(), c.text);
    }
}

TEST(DER, Writers) {
    // Up to 127 the length is its own octet. From 128 on, the first octet is 80 plus the number of
    // octets that follow, so 256 becomes 82 01 00. The rows sit on both sides of the points where
    // another octet is needed.
    const std::pair<std::size_t, const char*> lengths[] = {{0, "00"},
                                                           {127, "7f"},
                                                           {128, "8180"},
                                                           {255, "81ff"},
                                                           {256, "820100"},
                                                           {65536, "83010000"},
                                                           {0x1000000, "8401000000"}};
    for (const auto& [n, expected] : lengths) EXPECT_EQ(hex(DER::length(n)), expected) << n;

    // INTEGER is signed, so a number whose top bit is set needs a zero octet in front: 127 fits in
    // 7f, but 128 must be 00 80 or it would read as -128.
    const std::pair<std::int64_t, const char*> integers[] = {{0, "020100"},
                                                             {1, "020101"},
                                                             {2, "020102"},
                                                             {127, "02017f"},
                                                             {128, "02020080"},
                                                             {256, "02020100"},
                                                             {INT64_MAX, "02087fffffffffffffff"}};
    for (const auto& [n, expected] : integers) EXPECT_EQ(hex(DER::integer(n)), expected) << n;

    // Leading zeros are stripped first and one is put back if the top bit is then set: 00 00 80
    // becomes 80 and is written as 00 80. An empty or all-zero magnitude still needs one content
    // octet, 00.
    const std::pair<const char*, const char*> magnitudes[] = {
        {"", "020100"},         {"0000", "020100"},   {"01", "020101"},      {"80", "02020080"},
        {"000080", "02020080"}, {"00007f", "02017f"}, {"ffff", "020300ffff"}};
    for (const auto& [m, expected] : magnitudes)
        EXPECT_EQ(hex(DER::unsignedInteger(fromHex(m))), expected) << m;

    // The first two arcs share an octet, 2 * 40 + 16 = 96 = 60 hex, and 840 takes two octets, 6 *
    // 128 + 72, written 86 48.
    EXPECT_EQ(hex(DER::oid("2.16.840.1.101.3.4.2.1")), "0609608648016503040201");
    EXPECT_EQ(hex(DER::oid("1.2.840.113549.1.1.11")), "06092a864886f70d01010b");
    EXPECT_EQ(hex(DER::oid("2.999.3")), "0603883703");
    EXPECT_EQ(hex(DER::oid("2..5.x.29.31")), "0603551d1f");  // empty and non-numeric skipped

    EXPECT_EQ(hex(DER::tlv(0x04, fromHex("4142"))), "04024142");
    // 300 is 01 2c in hex, which is past the short form, so the header is 04 82 01 2c. Comparing
    // eight hex digits checks just those four octets.
    const Bytes big(300, 0x41);
    EXPECT_EQ(hex(DER::tlv(0x04, big)).substr(0, 8), "0482012c");
    EXPECT_EQ(hex(DER::sequence({fromHex("020105"), fromHex("0500")})), "30050201050500");
    EXPECT_EQ(hex(DER::sequence({})), "3000");
    EXPECT_EQ(hex(DER::null()), "0500");

    // DER orders the members of a SET by their encoded octets, and an encoding that is a prefix of
    // another goes first: 02 01 03, then 02 01 03 00, then 02 01 05.
    const std::vector<Bytes> members{fromHex("020105"), fromHex("020103"), fromHex("02010300")};
    EXPECT_EQ(hex(DER::set(members)), "310a02010302010300020105");
    EXPECT_EQ(hex(members[0]), "020105");  // the caller's list is untouched
    // Unsigned comparison: 0x80 sorts after 0x7f.
    EXPECT_EQ(hex(DER::set({fromHex("040180"), fromHex("04017f")})), "310604017f040180");

    using namespace std::chrono;
    // UTCTime has no fraction, so the 900 milliseconds must be dropped and not round 09 up to 10.
    // The header is tag 17 and length 0d, for the 13 characters up to the Z.
    const auto t = utc(2024, 3, 5, 7, 8, 9) + milliseconds(900);
    EXPECT_EQ(hex(DER::utcTime(t)), "170d" + hexString(toBytes("240305070809Z")));
    EXPECT_EQ(toString(DER::utcTime(utc(2051, 12, 31, 23, 59, 59))).substr(2), "511231235959Z");
    // This moment lies half a second before the epoch. Rounding down gives second 59 of 1969;
    // cutting towards zero would give midnight of 1 January 1970.
    EXPECT_EQ(toString(DER::utcTime(utc(1969, 12, 31, 23, 59, 59) + milliseconds(500))).substr(2),
              "691231235959Z");
    EXPECT_EQ(toString(DER::utcTime(utc(2000, 2, 29, 0, 0, 0))).substr(2), "000229000000Z");
}

TEST(DER, ReencodeTurnsIndefiniteLengthsIntoDefiniteOnes) {
    // The end is the offset expected after the call, counted in the input and not in the output,
    // which usually has another length.
    struct Case {
        Bytes input;
        std::optional<std::string> output;  // absent: malformed
        std::size_t end;
    };
    // Each of the 65 levels is opened and closed properly, so the depth limit is the one reason
    // left to refuse this input. The variant with 64 levels below shows the limit from the other
    // side.
    Bytes deep65 = repeat(65, fromHex("3080"));
    Bytes end65 = repeat(65, fromHex("0000"));
    deep65.insert(deep65.end(), end65.begin(), end65.end());
    Bytes deep64 = repeat(64, fromHex("3080"));
    Bytes end64 = repeat(64, fromHex("0000"));
    deep64.insert(deep64.end(), end64.begin(), end64.end());
    // A changed inner length has to reach the parents. In 30 06 30 80 05 00 00 00 the inner
    // element shrinks to 30 02 05 00, four octets, so the outer length goes from 6 to 4. Two zero
    // octets close an indefinite element; they are consumed, which the end offset shows, but not
    // copied.
    const Case cases[] = {
        {fromHex("3080020101000000ff"), "3003020101", 7},  // octets behind are not looked at
        {fromHex("308103020101"), "308103020101", 6},      // unchanged: header kept
        {fromHex("3006308005000000"), "300430020500", 8},
        {fromHex("24800401410401420000"), "2406040141040142", 10},  // stays constructed
        {fromHex("30800000"), "3000", 4},
        {fromHex("a080308002010000000000"), "a0053003020100", 11},
        {fromHex("0403414243"), "0403414243", 5},
        {fromHex("308000050000"), std::nullopt, 0},  // 00 05 is read as a child
        {fromHex("0480410000"), std::nullopt, 0},    // indefinite primitive
        {fromHex("1f0100"), std::nullopt, 0},        // multi-octet identifier
        {fromHex("3080020101"), std::nullopt, 0},    // missing end of contents
        {fromHex("308002010100"), std::nullopt, 0},
        {fromHex("3003020201"), std::nullopt, 0},      // child overruns its parent
        {fromHex("30033080000000"), std::nullopt, 0},  // end of contents past parent
        {fromHex("30"), std::nullopt, 0},
        {fromHex("3085000000000100"), std::nullopt, 0},
        {deep65, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input));
        // Declared inside the loop so that each row starts at 0; an offset carried over from the
        // row before would point into or past the new input.
        std::size_t offset = 0;
        if (!c.output) {
            EXPECT_THROW(DER::reencode(c.input, offset, 0), DER::DERError);
            continue;
        }
        EXPECT_EQ(hex(DER::reencode(c.input, offset, 0)), *c.output);
        EXPECT_EQ(offset, c.end);
    }

    // 64 levels (0 to 63) are allowed.
    std::size_t offset = 0;
    // The last argument is the depth of the element at the offset, so the outermost level is 0 and
    // the innermost 63. Parsing the result shows that the outer length matches what was written.
    const Bytes flat = DER::reencode(deep64, offset, 0);
    EXPECT_EQ(offset, deep64.size());
    EXPECT_EQ(DER::parse(flat).tag, 0x30);

    // A start offset other than 0 and a depth carried in by the caller.
    const Bytes inner = fromHex("ff308005000000");
    offset = 1;
    EXPECT_EQ(hex(DER::reencode(inner, offset, 0)), "30020500");
    EXPECT_EQ(offset, 7u);
    // The call before left the offset at 7, the end of the input, so without this reset the next
    // one would throw for lack of data and not because of its depth.
    offset = 1;
    // The element that was just accepted is refused at depth 64, so the limit applies to the depth
    // passed in, not to the nesting found in the input.
    EXPECT_THROW(DER::reencode(inner, offset, 64), DER::DERError);
}

TEST(DER, Utf8TextReplacesIllFormedSequences) {
    // The number of replacements follows how far a sequence could still have been valid. In e2 82
    // 41 the first two octets begin a valid character and share one replacement. In ed a0 80 the
    // second octet may not follow ed, so each of the three octets is replaced by itself.
    const std::pair<const char*, const char*> cases[] = {
        {"41c3a7", "Aç"},
        {"c3", "\xEF\xBF\xBD"},
        {"ff41",
         "\xEF\xBF\xBD"
         "A"},
        {"e28241",
         "\xEF\xBF\xBD"
         "A"},                                               // one replacement for the cut sequence
        {"eda080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"c0af", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
        {"f09f9880", "\xF0\x9F\x98\x80"},
        {"f4908080", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(DER::utf8Text(fromHex(input)), expected) << input;
}

// NSS (through poppler's pdfsig) writes the CMS of a PDF signature with indefinite lengths.
// Re-encoded, it must be plain DER that OpenSSL reads and that still verifies over the document.
TEST(DER, ReencodesTheBerCmsThatNssWritesIntoDer) {
    TempDir dir;
    const auto p = [&](const char* name) { return (dir / name).string(); };

    // A one-page PDF written by hand.
    std::string pdf = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                             "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
    for (int i = 0; i < 3; ++i) {
        // The position has to be taken before the object is appended, because the cross-reference
        // table points at the first byte of each object.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Four entries: number 0 is the head of the free list that the format requires, then the three
    // objects.
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        char line[32];
        // A cross-reference entry is exactly 20 bytes long, which is why the offset is padded to
        // ten digits and a space stands before the newline. Readers find entries by multiplying,
        // so a shorter line would shift those after it.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    test::writeFile(dir / "in.pdf", pdf);

    runOk({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
           p("s.key"), "-subj", "/CN=Signer", "-days", "30", "-out", p("s.pem")});
    // NSS takes a private key from a PKCS #12 file, so key and certificate are packed together
    // first. The name given here is the nickname by which pdfsig finds the signer.
    runOk({"openssl", "pkcs12", "-export", "-inkey", p("s.key"), "-in", p("s.pem"), "-name",
           "signer", "-passout", "pass:x", "-out", p("s.p12")});
    std::filesystem::create_directory(dir / "nss");
    const std::string db = "sql:" + p("nss");
    runOk({"certutil", "-N", "--empty-password", "-d", db});
    runOk({"pk12util", "-i", p("s.p12"), "-d", db, "-W", "x"});
    runOk(
        {"pdfsig", "-add-signature", "-nssdir", db, "-nick", "signer", p("in.pdf"), p("out.pdf")});
    std::filesystem::create_directory(dir / "dump");
    // The dump is written to the current directory under a name made from the PDF's, so the
    // command runs inside a directory of its own.
    runOk({"env", "-C", p("dump"), "pdfsig", "-nssdir", db, "-dump", p("out.pdf")});
    const Bytes ber = test::readFile(dir / "dump" / "out.pdf.sig0");
    ASSERT_GT(ber.size(), 4u);
    // NSS's own form: an outer SEQUENCE of indefinite length, which the reader refuses.
    ASSERT_EQ(hex(Bytes(ber.begin(), ber.begin() + 2)), "3080");
    EXPECT_THROW(DER::parse(ber), DER::DERError);

    std::size_t offset = 0;
    const Bytes der = DER::reencode(ber, offset, 0);
    // The space for a signature in a PDF is reserved in advance and may be padded behind the CMS,
    // so the element may end before the dump does. The streamed case below has no such padding and
    // asks for equality.
    EXPECT_LE(offset, ber.size());
    const DER::Node contentInfo = DER::parse(der);  // definite all the way down
    // A CMS ContentInfo starts with the identifier of its content type; this one is signedData.
    EXPECT_EQ(DER::parseAll(contentInfo.content).at(0).oidString(), "1.2.840.113549.1.7.2");
    test::writeFile(dir / "cms.der", der);

    const auto parsed = runOk({"openssl", "asn1parse", "-inform", "DER", "-in", p("cms.der")});
    // asn1parse prints l=inf for an indefinite length at whatever depth it occurs, so this also
    // covers levels that DER::parse does not descend into.
    EXPECT_EQ(parsed.out.find("l=inf"), std::string::npos);
    runOk({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", p("cms.der"), "-print", "-noout"});
    // OpenSSL's own DER form of the same structure is byte for byte what we produced.
    const auto canonical = runOk({"openssl", "cms", "-cmsout", "-inform", "DER", "-in",
                                  p("cms.der"), "-outform", "DER", "-out", p("openssl.der")});
    EXPECT_EQ(hex(test::readFile(dir / "openssl.der")), hex(der));

    // The signature still verifies over the signed byte ranges of the file.
    const std::string signedPdf = test::readText(dir / "out.pdf");
    // The match holds iterators into signedPdf, so that string must stay alive and unchanged until
    // the four numbers are read.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        signedPdf, m, std::regex(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+))")));
    // The numbers are two pairs of offset and length. The gap between the two ranges holds the
    // signature itself, which cannot be part of what it signs.
    const std::size_t a = std::stoul(m[1]), b = std::stoul(m[2]), c = std::stoul(m[3]),
                      d = std::stoul(m[4]);
    test::writeFile(dir / "content.bin", signedPdf.substr(a, b) + signedPdf.substr(c, d));
    // The option -noverify skips the certificate chain, which a self-signed signer could not pass;
    // the signature over the content is still checked. With -binary, line ends are not translated,
    // which would change the signed bytes.
    runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p("cms.der"),
           "-content", p("content.bin"), "-noverify", "-out", p("verified.bin")});
}

// OpenSSL's streaming CMS also uses indefinite lengths, with the content inside as a
// constructed OCTET STRING; it stays constructed, now of definite length.
TEST(DER, ReencodesStreamedOpenSslCms) {
    TempDir dir;
    const auto p = [&](const char* name) { return (dir / name).string(); };
    runOk({"openssl", "req", "-new", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("s.key"), "-subj", "/CN=Signer",
           "-days", "30", "-out", p("s.pem")});
    test::writeFile(dir / "data.txt", std::string(5000, 'x'));
    // Here -nodetach keeps the data inside the CMS, so the re-encoder has to carry the content as
    // well as the signature.
    runOk({"openssl", "cms", "-sign", "-stream", "-nodetach", "-binary", "-outform", "DER", "-in",
           p("data.txt"), "-signer", p("s.pem"), "-inkey", p("s.key"), "-out", p("ber.der")});
    const Bytes ber = test::readFile(dir / "ber.der");
    ASSERT_EQ(hex(Bytes(ber.begin(), ber.begin() + 2)), "3080");
    std::size_t offset = 0;
    const Bytes der = DER::reencode(ber, offset, 0);
    EXPECT_EQ(offset, ber.size());
    EXPECT_NO_THROW(DER::parse(der));
    test::writeFile(dir / "der.der", der);
    const auto parsed = runOk({"openssl", "asn1parse", "-inform", "DER", "-in", p("der.der")});
    EXPECT_EQ(parsed.out.find("l=inf"), std::string::npos);
    runOk({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p("der.der"),
           "-noverify", "-out", p("out.txt")});
    // No separate content was given to the verification, so these bytes come out of the re-encoded
    // OCTET STRING. A piece lost, repeated or moved by the re-encoding would show.
    EXPECT_EQ(test::readText(dir / "out.txt"), std::string(5000, 'x'));
}
