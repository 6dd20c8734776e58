// Serialising objects, the number format (also under a Turkish locale), Flate with its cap, and
// whole files made by the writer that an independent checker accepts and our reader reads back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "TestSupport.h"
#include "pdf/Flate.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "pdf/stamp/PdfStamp.h"

namespace tavremul {
namespace {

// Tests the writer from single values up to complete files. Small objects are compared with their
// exact text, and numbers are formatted twice, the second time under a changed process-wide
// locale. Compressed data goes through Flate in both directions, with zlib as a second judge and a
// limit on the output. At the end FileBuilder joins serialised objects into a PDF, which qpdf
// checks and rewrites and PdfReader reads in both forms.
std::string written(const PdfObject& o) {
    Bytes out;
    PdfWriter::write(o, out);
    return std::string(out.begin(), out.end());
}

std::string writtenText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(PdfWriter, Objects) {
    EXPECT_EQ(written(PdfObject::dict(
                  PdfDict({{"Type", PdfObject::name("Page")}, {"Count", PdfObject::integer(3)}}))),
              "<</Type /Page /Count 3 >>");
    EXPECT_EQ(written(PdfObject::array(
                  {PdfObject::integer(0), PdfObject::real(0.5), PdfObject::ref(12, 0)})),
              "[0 0.5 12 0 R]");
    EXPECT_EQ(written(PdfObject::real(612.0)), "612");
    // The value rounds to zero at three decimals, and the minus sign goes with it.
    EXPECT_EQ(written(PdfObject::real(-0.0001)), "0");
    EXPECT_EQ(written(PdfObject::integer(-42)), "-42");
    EXPECT_EQ(written(PdfObject::boolean(true)), "true");
    EXPECT_EQ(written(PdfObject::null()), "null");
    EXPECT_EQ(written(PdfObject::array({})), "[]");
    EXPECT_EQ(written(PdfObject::dict({})), "<<>>");
    // write renders a stream as null; stream objects with their data come from streamObject and
    // flateObject.
    EXPECT_EQ(written(PdfObject::stream(PdfDict(), {1, 2})), "null");
    EXPECT_EQ(written(PdfObject::array(
                  {PdfObject::array({}), PdfObject::dict(PdfDict({{"A", PdfObject::null()}}))})),
              "[[] <</A null >>]");
}

TEST(PdfWriter, NamesAndStrings) {
    EXPECT_EQ(writtenText(PdfWriter::name("A B")), "/A#20B");
    EXPECT_EQ(writtenText(PdfWriter::name("a#b")), "/a#23b");
    EXPECT_EQ(writtenText(PdfWriter::name("")), "/");
    // U+00E9 fits in one byte and is written as E9, not as its UTF-8 pair C3 A9. U+0130 does not
    // fit, so its two UTF-8 bytes stay.
    EXPECT_EQ(writtenText(PdfWriter::name("\xC3\xA9")), "/#E9");     // U+00E9
    EXPECT_EQ(writtenText(PdfWriter::name("\xC4\xB0")), "/#C4#B0");  // U+0130
    EXPECT_EQ(writtenText(PdfWriter::name("x(y)/[z]")), "/x#28y#29#2F#5Bz#5D");

    EXPECT_EQ(writtenText(PdfWriter::string(toBytes("a(b)\\c"))), "(a\\(b\\)\\\\c)");
    // Bytes that are not plain text switch the whole string to hexadecimal, while parentheses and
    // backslashes alone just get a backslash.
    EXPECT_EQ(writtenText(PdfWriter::string(Bytes{0xFE, 0xFF, 0x00, 0x41})), "<FEFF0041>");
    EXPECT_EQ(writtenText(PdfWriter::string(Bytes{})), "()");

    // Whatever the parser reads, the writer writes back to the same object.
    const std::string source =
        "<</N#20ame /A#e9 /S (tab\there) /H <00FF> /L [1 -2.5 (x\\)y) /n] /R 3 1 R /T true >>";
    PdfParser p(ByteView(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
    // The first pass normalises the source: #e9 becomes #E9, and the string with a tab turns into
    // hex, where 09 is the tab. Stability is therefore judged by writing `once` again, not by
    // comparing with the source.
    const std::string once = written(p.object(0));
    PdfParser p2(ByteView(reinterpret_cast<const std::uint8_t*>(once.data()), once.size()));
    EXPECT_EQ(written(p2.object(0)), once);
    EXPECT_EQ(once,
              "<</N#20ame /A#E9 /S <7461620968657265> /H <00FF> /L [1 -2.5 (x\\)y) /n] "
              "/R 3 1 R /T true >>");
}

TEST(PdfWriter, StreamObjects) {
    // The wrong /Length of 999 must be replaced by the real size, 3, while keeping its place in
    // the dictionary.
    PdfDict d({{"Length", PdfObject::integer(999)}, {"Type", PdfObject::name("X")}});
    EXPECT_EQ(writtenText(PdfWriter::streamObject(d, toBytes("abc"))),
              "<</Length 3 /Type /X >>\nstream\nabc\nendstream");
    const Bytes flate = PdfWriter::flateObject(PdfDict(), toBytes("hello hello hello"));
    const std::string text = writtenText(flate);
    EXPECT_EQ(text.rfind("<</Filter /FlateDecode /Length ", 0), 0u) << text;
    const std::size_t start = text.find("stream\n") + 7;
    // The end is searched from the back because compressed bytes may hold any sequence, including
    // this marker.
    const std::size_t end = text.rfind("\nendstream");
    const Bytes body(flate.begin() + start, flate.begin() + end);
    EXPECT_EQ(writtenText(Flate::inflate(body)), "hello hello hello");
}

TEST(PdfNumberFormat, PlainAndUnderTurkishLocale) {
    struct Case {
        double value;
        const char* text;
    };
    // At most three decimals are kept and trailing zeros dropped, so 12.3456 gives 12.346 and 150
    // has no point. Infinity and NaN have no PDF notation and become 0. Large values must not fall
    // into exponent form.
    const Case cases[] = {{0.5, "0.5"},
                          {1.4, "1.4"},
                          {150, "150"},
                          {12.3456, "12.346"},
                          {-0.0004, "0"},
                          {1e12, "1000000000000"},
                          {-0.0, "0"},
                          {2.0 / 3, "0.667"},
                          {86.0 / 255, "0.337"},
                          {-12.5, "-12.5"},
                          {1e12 + 0.25, "1000000000000.25"},
                          {123456789012.0, "123456789012"},
                          {std::numeric_limits<double>::infinity(), "0"},
                          {std::numeric_limits<double>::quiet_NaN(), "0"}};
    auto check = [&] {
        for (const Case& c : cases) EXPECT_EQ(PdfStamp::pdfNumber(c.value), c.text) << c.value;
    };
    check();
    // The same texts under a locale whose decimal separator is a comma.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale leaves the locale as it was, so skipping here needs no restore, and the
    // plain check has already run.
    if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) GTEST_SKIP() << "tr_TR.UTF-8 not installed";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale really is in effect
    check();
    EXPECT_EQ(written(PdfObject::real(0.25)), "0.25");
    // The locale belongs to the whole process, so later tests would inherit the comma without
    // this. The old name was copied into a string because a later setlocale call may overwrite the
    // buffer it returned.
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(Flate, RoundTripsAndFraming) {
    // Even empty input has a two-byte zlib header and a four-byte big-endian Adler-32, which is 1
    // for no data. Those six bytes are what the raw-deflate check further down cuts off.
    const Bytes empty = Flate::deflate({});
    ASSERT_GE(empty.size(), 6u);
    EXPECT_EQ(empty[0], 0x78);
    EXPECT_EQ(empty[1], 0x9C);
    EXPECT_EQ(Bytes(empty.end() - 4, empty.end()), (Bytes{0, 0, 0, 1}));
    EXPECT_TRUE(Flate::inflate(empty).empty());

    // The fixed seed makes the data repeatable. Random bytes barely compress and the numbered
    // lines compress well, so both extremes are covered.
    std::mt19937 rng(7);
    Bytes random(300000);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    Bytes text;
    for (int i = 0; i < 20000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    for (const Bytes* input : {&random, &text}) {
        const Bytes z = Flate::deflate(*input);
        EXPECT_EQ(Flate::inflate(z), *input);
        // The checksum is zlib's own: zlib itself accepts the stream.
        Bytes check(input->size());
        // uncompress reads `len` as the room available and overwrites it with the size produced,
        // so it must be set before the call.
        uLongf len = static_cast<uLongf>(check.size());
        ASSERT_EQ(uncompress(check.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
        EXPECT_EQ(len, input->size());
        // Raw deflate data without the zlib header decode as well.
        EXPECT_EQ(Flate::inflate(ByteView(z).subspan(2, z.size() - 6)), *input);
    }

    // A header with nothing after it counts as a stream cut short, not as corrupt, so the result
    // is empty and nothing is thrown.
    EXPECT_TRUE(Flate::inflate(Bytes{0x78, 0x9C}).empty());
    try {
        // The low three bits of 0xFF read as a final block of type 3, which deflate reserves.
        Flate::inflate(Bytes{0xFF, 0xFF, 0x12, 0x34});  // an invalid block type
        FAIL() << "garbage inflated";
    } catch (const PdfSyntaxError& e) {
        EXPECT_STREQ(e.what(), "FlateDecode failed");
    }
    // A stream cut short yields what it produced so far.
    const Bytes z = Flate::deflate(text);
    const Bytes partial = Flate::inflate(ByteView(z).first(z.size() / 2));
    ASSERT_FALSE(partial.empty());
    EXPECT_LT(partial.size(), text.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), text.begin()));
}

// A zlib stream of `size` zero bytes, made piecewise so the test never holds the plain data.
Bytes deflatedZeros(std::size_t size) {
    z_stream zs;
    // Zeroed allocator fields make zlib use its default memory functions.
    std::memset(&zs, 0, sizeof zs);
    EXPECT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
    // One block of 1 MiB is fed again and again: 256 MiB plus one byte takes 256 full pieces and a
    // last piece of a single byte.
    std::vector<std::uint8_t> zeros(1 << 20, 0), buf(1 << 16);
    Bytes out;
    std::size_t left = size;
    for (;;) {
        const std::size_t piece = std::min(left, zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(piece);
        left -= piece;
        // The finish flag must accompany the last piece, as zlib does not report the end of the
        // stream without it.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer may mean more is waiting, so deflate is called until it leaves
        // room. By then the piece is used up and next_in can be reset for the next one.
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&zs, flush);
            out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
        } while (zs.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    return out;
}

TEST(Flate, OutputIsCapped) {
    EXPECT_EQ(Flate::kMaxOutput, std::size_t{256} << 20);
    const Bytes small = Flate::deflate(Bytes(100000, 'a'));
    EXPECT_EQ(Flate::inflate(small, 100000).size(), 100000u);  // exactly the cap is fine
    // One byte over the cap throws and returns no partial data, unlike a stream that was cut
    // short.
    EXPECT_THROW(Flate::inflate(small, 99999), PdfSyntaxError);

    // A bomb: about 260 KB that would expand past the default cap.
    const Bytes bomb = deflatedZeros((std::size_t{256} << 20) + 1);
    // The compressed size stays under 1 MiB, so it gives no warning of the expansion; the limit
    // has to count output.
    EXPECT_LT(bomb.size(), 1u << 20);
    try {
        Flate::inflate(bomb);
        FAIL() << "bomb inflated";
    } catch (const PdfSyntaxError& e) {
        EXPECT_STREQ(e.what(), "FlateDecode failed");
    }
}

// ---- whole files made by the writer ----------------------------------------------------------

// Lays out numbered objects with a classic table; streams given as whole stream objects.
struct FileBuilder {
    // The header comes first because offsets count from the start of `out`. Its second line is a
    // comment with four bytes above 127, the usual sign that a file is binary.
    Bytes out = toBytes("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    // Pairs of object number and the byte position of its "N 0 obj" header.
    std::vector<std::pair<std::int64_t, std::int64_t>> offsets;

    void add(std::int64_t num, const PdfObject& o) {
        addRaw(num, [&](Bytes& b) { PdfWriter::write(o, b); });
    }
    void addStream(std::int64_t num, const Bytes& streamObject) {
        addRaw(num, [&](Bytes& b) { b.insert(b.end(), streamObject.begin(), streamObject.end()); });
    }
    template <typename F>
    void addRaw(std::int64_t num, F body) {
        // The position is taken before the header is written, since a table entry must point at
        // the object number itself.
        offsets.emplace_back(num, static_cast<std::int64_t>(out.size()));
        const std::string head = std::to_string(num) + " 0 obj\n";
        out.insert(out.end(), head.begin(), head.end());
        body(out);
        const std::string tail = "\nendobj\n";
        out.insert(out.end(), tail.begin(), tail.end());
    }
    // Objects may be added in any order, but their numbers must run from 1 without gaps or
    // repeats: rows are placed by sorted position and the number is never written. Seven objects
    // give "0 8", counting the free entry for object 0, and /Size 8. It appends to `out`, so it is
    // meant to be called once, after the last add.
    Bytes finish(PdfDict trailer) {
        std::sort(offsets.begin(), offsets.end());
        const std::int64_t xref = static_cast<std::int64_t>(out.size());
        std::string t =
            "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f\r\n";
        for (const auto& [num, off] : offsets) {
            char line[32];
            // Each row must be exactly 20 bytes, because readers find an entry by multiplying: 10
            // digits, a space, 5 digits, a space, the letter and a two-byte line end.
            std::snprintf(line, sizeof line, "%010lld 00000 n\r\n", static_cast<long long>(off));
            t += line;
        }
        t += "trailer\n";
        out.insert(out.end(), t.begin(), t.end());
        trailer.set("Size", PdfObject::integer(static_cast<std::int64_t>(offsets.size() + 1)));
        PdfWriter::write(PdfObject::dict(std::move(trailer)), out);
        const std::string end = "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        out.insert(out.end(), end.begin(), end.end());
        return out;
    }
};

TEST(PdfWriter, WholeFilesPassQpdfCheckAndReadBack) {
    test::TempDir dir;
    FileBuilder f;
    f.add(1, PdfObject::dict(
                 PdfDict({{"Type", PdfObject::name("Catalog")}, {"Pages", PdfObject::ref(2, 0)}})));
    // /MediaBox stands on the parent alone, so the width checked on the second page has to be
    // inherited. 595.276 has three decimals and survives the number format unchanged.
    f.add(2, PdfObject::dict(PdfDict(
                 {{"Type", PdfObject::name("Pages")},
                  {"Kids", PdfObject::array({PdfObject::ref(3, 0), PdfObject::ref(4, 0)})},
                  {"Count", PdfObject::integer(2)},
                  {"MediaBox",
                   PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                     PdfObject::real(595.276), PdfObject::real(841.89)})}})));
    const std::string content = "q 0.2 0.4 0.6 rg 10 10 100 50 re f Q\n";
    for (std::int64_t page : {3, 4}) {
        f.add(page, PdfObject::dict(PdfDict({{"Type", PdfObject::name("Page")},
                                             {"Parent", PdfObject::ref(2, 0)},
                                             {"Contents", PdfObject::ref(page + 2, 0)},
                                             {"Resources", PdfObject::dict({})}})));
    }
    f.addStream(5, PdfWriter::streamObject(PdfDict(), toBytes(content)));
    // The same content is stored plain in object 5 and compressed in object 6, so one expected
    // text serves both pages.
    f.addStream(6, PdfWriter::flateObject(PdfDict(), toBytes(content)));
    // The title begins with U+0130, which lies outside Latin-1, and contains parentheses, so it
    // tests both text encoding and escaping.
    f.add(7, PdfObject::dict(PdfDict({{"Title", PdfObject::text("\xC4\xB0mza testi (1)")},
                                      {"Producer", PdfObject::text("writer test")}})));
    const Bytes file =
        f.finish(PdfDict({{"Root", PdfObject::ref(1, 0)}, {"Info", PdfObject::ref(7, 0)}}));
    const auto path = dir / "written.pdf";
    test::writeFile(path, file);

    const test::ProcessResult check = test::run({"qpdf", "--check", path.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The exit code alone is not enough here: qpdf's own sentence must appear, so a change in its
    // wording would fail the test.
    EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos)
        << check.out;

    PdfReader reader(file);
    const auto pages = reader.pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_DOUBLE_EQ(pages[1].mediaBox[2], 595.276);
    for (const auto& page : pages) {
        const PdfObject contents = reader.resolve(*page.dict.get("Contents"));
        ASSERT_TRUE(contents.asStream());
        // decode takes the dictionary along with the data because /Filter there decides whether
        // anything is inflated.
        EXPECT_EQ(writtenText(reader.decode(contents.asStream()->dict, contents.asStream()->data)),
                  content);
    }
    const PdfObject info = reader.resolve(*reader.trailer().get("Info"));
    EXPECT_EQ(*info.asDict()->get("Title")->textValue(), "\xC4\xB0mza testi (1)");

    // qpdf rewrites it with object streams; the result still reads back the same way.
    const auto rewritten = dir / "rewritten.pdf";
    ASSERT_EQ(test::run({"qpdf", "--object-streams=generate", path.string(), rewritten.string()})
                  .exitCode,
              0);
    PdfReader again(test::readFile(rewritten));
    // Objects packed into object streams cannot be listed in a classic table, so the rewritten
    // file has to end with a cross-reference stream.
    EXPECT_TRUE(again.lastSectionIsStream());
    ASSERT_EQ(again.pages().size(), 2u);
    const PdfObject info2 = again.resolve(*again.trailer().get("Info"));
    EXPECT_EQ(*info2.asDict()->get("Title")->textValue(), "\xC4\xB0mza testi (1)");
}

}  // namespace
}  // namespace tavremul
