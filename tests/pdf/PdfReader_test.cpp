// The reader on small hand-written files: cross-reference tables and streams, hybrid files,
// incremental updates, repairs, object streams, predictors, the page walk, and every way a damaged
// file fails (always PdfSyntaxError, never a hang).

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pdf/Flate.h"
#include "pdf/PdfNumberFlags.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

namespace tavremul {
namespace {

std::string num(std::int64_t v) {
    return std::to_string(v);
}

std::string xrefLine(std::int64_t offset, std::int64_t gen = 0, char type = 'n') {
    char line[32];
    std::snprintf(line, sizeof line, "%010lld %05lld %c\r\n", static_cast<long long>(offset),
                  static_cast<long long>(gen), type);
    return line;
}

// A file written by hand: objects are appended with their offsets recorded, then sections.
struct Doc {
    std::string s = "%PDF-1.7\n";
    std::map<std::int64_t, std::int64_t> offsets;  // objects added since the last section

    std::int64_t obj(std::int64_t n, const std::string& body) {
        const auto at = static_cast<std::int64_t>(s.size());
        offsets[n] = at;
        s += num(n) + " 0 obj\n" + body + "\nendobj\n";
        return at;
    }
    std::int64_t stream(std::int64_t n, const std::string& dict, const std::string& data) {
        return obj(n, dict + "\nstream\n" + data + "\nendstream");
    }
    // A classic section of every object added since the last one, one subsection each.
    std::int64_t table(const std::string& trailer, bool withFree = true) {
        const auto at = static_cast<std::int64_t>(s.size());
        s += "xref\n";
        if (withFree) s += "0 1\n" + xrefLine(0, 65535, 'f');
        for (const auto& [n, off] : offsets) s += num(n) + " 1\n" + xrefLine(off);
        s += "trailer\n" + trailer + "\n";
        offsets.clear();
        return at;
    }
    // A cross-reference stream object with the given rows (field widths `w`).
    std::int64_t xrefStream(std::int64_t n, const std::vector<std::array<std::int64_t, 3>>& rows,
                            std::array<int, 3> w, const std::string& extra) {
        std::string data;
        for (const auto& row : rows)
            for (int f = 0; f < 3; ++f)
                for (int k = w[f] - 1; k >= 0; --k)
                    data.push_back(static_cast<char>((row[f] >> (8 * k)) & 0xFF));
        return stream(n,
                      "<</Type /XRef /W [" + num(w[0]) + " " + num(w[1]) + " " + num(w[2]) +
                          "] /Length " + num(static_cast<std::int64_t>(data.size())) + " " + extra +
                          ">>",
                      data);
    }
    void end(std::int64_t xrefAt) { s += "startxref\n" + num(xrefAt) + "\n%%EOF\n"; }
    Bytes bytes() const { return toBytes(s); }
};

// A minimal document: catalog 1, pages 2, one page 3.
Doc basic() {
    Doc d;
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    d.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    d.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 100]>>");
    return d;
}

std::string pdfReaderErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const PdfSyntaxError& e) {
        return e.what();
    }
    return "<no error>";
}

std::string openError(const std::string& file) {
    return pdfReaderErrorOf([&] { PdfReader r(toBytes(file)); });
}

TEST(PdfReader, ClassicFileAndBasics) {
    Doc d = basic();
    d.obj(4, "<</Producer (hand)>>");
    d.end(d.table("<</Size 5 /Root 1 0 R /Info 4 0 R /ID [<01> <02>] /Other 1>>"));
    PdfReader r(d.bytes());
    EXPECT_FALSE(r.lastSectionIsStream());
    EXPECT_EQ(r.startxref(), static_cast<std::int64_t>(d.s.find("xref\n")));
    ASSERT_EQ(r.trailer().size(), 4u);  // Size, Root, Info, ID only
    EXPECT_FALSE(r.trailer().has("Other"));
    EXPECT_EQ(r.entries().size(), 5u);
    EXPECT_EQ(r.entries().at(0).kind, PdfReader::Entry::Kind::Free);
    EXPECT_TRUE(r.object(0).isNull());
    EXPECT_TRUE(r.object(99).isNull());
    const PdfObject info = r.resolve(*r.trailer().get("Info"));
    EXPECT_EQ(*info.asDict()->get("Producer")->textValue(), "hand");
    EXPECT_EQ(r.nextObjectNumber(), 5);
    auto [ref, obj] = r.parseIndirect(d.s.find("3 0 obj"));
    EXPECT_EQ(ref, (PdfRef{3, 0}));
    EXPECT_TRUE(obj.asDict()->get("Type")->isName("Page"));
    const auto pages = r.pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].ref, (PdfRef{3, 0}));
    EXPECT_EQ(pages[0].mediaBox, (std::array<double, 4>{0, 0, 200, 100}));
    EXPECT_FALSE(pages[0].resources);
}

// The cross-reference table found by number whether the numbers are dense or a few are far
// apart (searched then), in the order of the numbers.
TEST(PdfReader, EntriesDenseAndSparse) {
    for (const std::int64_t far : {std::int64_t{7}, std::int64_t{900000}}) {
        SCOPED_TRACE(far);
        Doc d = basic();
        d.obj(far, "(far)");
        d.end(d.table("<</Size " + num(far + 1) + " /Root 1 0 R>>"));
        PdfReader r(d.bytes());
        std::vector<std::int64_t> numbers;
        for (const auto& [n, entry] : r.entries()) numbers.push_back(n);
        EXPECT_EQ(numbers, (std::vector<std::int64_t>{0, 1, 2, 3, far}));
        EXPECT_EQ(r.entries().find(far)->second.offset(),
                  static_cast<std::int64_t>(d.s.find(num(far) + " 0 obj")));
        EXPECT_EQ(*r.object(far).asString(), toBytes("far"));
        for (const std::int64_t missing : {std::int64_t{-1}, std::int64_t{4}, far - 1, far + 1}) {
            EXPECT_EQ(r.entries().find(missing), r.entries().end()) << missing;
            EXPECT_EQ(r.entries().count(missing), 0u);
            EXPECT_EQ(r.findEntry(missing), nullptr);
        }
        EXPECT_THROW(r.entries().at(4), std::out_of_range);
        EXPECT_EQ(r.nextObjectNumber(), far + 1);
    }
}

// The header's version as the signing copy and the tools write it again: within the first
// kilobyte (after junk a producer left), digits and at most one dot, else the caller's default.
TEST(PdfReader, HeaderVersion) {
    const std::string junk(600, ' ');
    const std::pair<std::string, std::string> cases[] = {
        {"%PDF-1.7\n", "1.7"},
        {"%PDF-2.0\r%", "2.0"},
        {"%PDF-1\n", "1"},
        {junk + "%PDF-1.5\n", "1.5"},
        {"%PDF-x.y\n", "dflt"},
        {"%PDF-1..\n", "dflt"},
        {"%PDF-.\n", "dflt"},
        {"no header at all", "dflt"},
        {std::string(1100, ' ') + "%PDF-1.6", "dflt"},
    };
    for (const auto& [head, version] : cases)
        EXPECT_EQ(PdfReader::headerVersion(PdfInput::holding(toBytes(head)), "dflt"), version)
            << head.substr(0, 40);
}

TEST(PdfReader, StartxrefOnlyInTheLastWindow) {
    Doc d = basic();
    d.end(d.table("<</Size 4 /Root 1 0 R>>"));
    d.s += "%" + std::string(70000, 'x') + "\n";
    EXPECT_EQ(openError(d.s), "no startxref");
    EXPECT_EQ(openError(""), "no startxref");

    Doc e = basic();
    e.table("<</Size 4 /Root 1 0 R>>");
    e.s += "startxref\n999999\n%%EOF\n";  // outside the file: no section is read
    EXPECT_EQ(openError(e.s), "no /Root");
    EXPECT_EQ(openError("startxref\nabc"), "number expected at 13");
}

TEST(PdfReader, IncrementalUpdatesAndPrevChains) {
    Doc d = basic();
    d.obj(4, "<</Producer (old)>>");
    d.obj(5, "(version one)");
    const auto first = d.table("<</Size 6 /Root 1 0 R /Info 4 0 R>>");
    d.end(first);
    d.obj(5, "(version two)");
    d.obj(6, "<</Type /Catalog /Pages 2 0 R /Version /2.0>>");
    const auto second = d.table("<</Size 7 /Root 6 0 R /Prev " + num(first) + ">>", false);
    d.end(second);
    PdfReader r(d.bytes());
    EXPECT_EQ(*r.object(5).asString(), toBytes("version two"));
    EXPECT_EQ(*r.trailer().get("Root")->asRef(), (PdfRef{6, 0}));
    EXPECT_EQ(*r.trailer().get("Info")->asRef(), (PdfRef{4, 0}));  // from the older trailer
    EXPECT_EQ(*r.trailer().get("Size")->asInt(), 7);
    EXPECT_EQ(r.pages().size(), 1u);

    // Two sections whose Prev point at each other are each read once.
    Doc c = basic();
    const std::string t1 = "<</Size 4 /Root 1 0 R /Prev ";
    const auto a = c.table(t1 + "0000000000>>");
    c.obj(4, "(x)");
    const auto b = c.table(t1 + num(a) + ">>", false);
    // Patch the first section's Prev to point at the second.
    const std::string patched = num(b);
    c.s.replace(c.s.find("0000000000>>"), 10, std::string(10 - patched.size(), '0') + patched);
    c.end(b);
    PdfReader looped(toBytes(c.s));
    EXPECT_EQ(looped.pages().size(), 1u);
    EXPECT_EQ(*looped.object(4).asString(), toBytes("x"));
}

// A /Prev past the end of the file and one to bytes that are no section both end the chain:
// the newest section still describes the file, and nothing of the unreadable one is taken, not
// even the entries read before it failed.
TEST(PdfReader, AnUnreadableOlderSectionEndsTheChain) {
    for (const std::string& older :
         {std::string("999999"), std::string("xref\n7 1\n") + xrefLine(9) + "0 two\n"}) {
        SCOPED_TRACE(older);
        Doc d = basic();
        std::string prev = older;
        if (older.rfind("xref", 0) == 0) {
            prev = num(static_cast<std::int64_t>(d.s.size()));
            d.s += older;
        }
        d.end(d.table("<</Size 4 /Root 1 0 R /Prev " + prev + ">>"));
        PdfReader r(d.bytes());
        EXPECT_EQ(r.pages().size(), 1u);
        EXPECT_EQ(r.entries().count(7), 0u);
    }
    // The newest section itself must be readable.
    Doc d = basic();
    const auto at = static_cast<std::int64_t>(d.s.size());
    d.s += "xref\n0 two\n";
    d.end(at);
    EXPECT_EQ(openError(d.s).rfind("number expected", 0), 0u);
}

TEST(PdfReader, WrongOffsetsAreRepairedByScanning) {
    Doc d = basic();
    d.obj(17, "(seventeen)");
    d.obj(7, "(seven)");
    d.offsets[7] += 3;  // points 3 bytes into the header
    d.offsets[17] = 1;  // points at garbage
    d.end(d.table("<</Size 18 /Root 1 0 R>>"));
    PdfReader r(d.bytes());
    EXPECT_EQ(*r.object(7).asString(), toBytes("seven"));
    EXPECT_EQ(*r.object(17).asString(), toBytes("seventeen"));

    // The last header wins; one preceded by a digit never matches.
    Doc e = basic();
    e.s += "7 0 obj (early) endobj\n";
    e.s += "27 0 obj (twenty-seven) endobj\n";
    e.s += "7 0 obj (late) endobj\n";
    e.obj(8, "(eight)");
    e.offsets[7] = 0;
    e.offsets[27] = 0;
    e.end(e.table("<</Size 28 /Root 1 0 R>>"));
    PdfReader r2(e.bytes());
    EXPECT_EQ(*r2.object(7).asString(), toBytes("late"));
    EXPECT_EQ(*r2.object(27).asString(), toBytes("twenty-seven"));

    // Neither the offset nor the scan: not found, and the reader stays usable.
    Doc f = basic();
    f.offsets[9] = 5;
    f.end(f.table("<</Size 10 /Root 1 0 R>>"));
    PdfReader r3(f.bytes());
    EXPECT_EQ(pdfReaderErrorOf([&] { r3.object(9); }), "object 9 not found");
    EXPECT_EQ(pdfReaderErrorOf([&] { r3.object(9); }), "object 9 not found");
    EXPECT_EQ(r3.pages().size(), 1u);
}

// A strict reader follows an entry that misses its object only where every reader finds the
// same one: the file's only header of it, or the only one in the update whose table lists it,
// when no later header follows (the one a repairing reader keeps).
TEST(PdfReader, AStrictReaderFindsAMisplacedEntrysObjectOnlyWithoutDoubt) {
    struct Case {
        const char* name;
        std::function<void(Doc&)> update;  // writes the update's objects before its table
        std::function<void(Doc&)> later;   // what follows the update, if anything
        const char* expected;  // the page's /Rotate ("none" without one), or null: repair needed
    };
    const std::vector<Case> cases = {
        {"one header of it in the update",
         [](Doc& d) { d.obj(3, "<</Type /Page /Parent 2 0 R /Rotate 90>>"); }, nullptr, "90"},
        {"two different headers of it in the update",
         [](Doc& d) {
             d.obj(3, "<</Type /Page /Parent 2 0 R /Rotate 180>>");
             d.obj(3, "<</Type /Page /Parent 2 0 R /Rotate 90>>");
         },
         nullptr, nullptr},
        {"none in the update: the file's only one", [](Doc& d) { d.obj(4, "(four)"); }, nullptr,
         "none"},
        {"a later header that no table lists",
         [](Doc& d) { d.obj(3, "<</Type /Page /Parent 2 0 R /Rotate 90>>"); },
         [](Doc& d) { d.s += "3 0 obj <</Type /Page /Parent 2 0 R /Rotate 270>> endobj\n"; },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d = basic();
        const auto first = d.table("<</Size 4 /Root 1 0 R>>");
        d.end(first);
        c.update(d);
        d.offsets[3] = d.offsets.contains(3) ? d.offsets[3] + 2 : 5;  // misses its header
        const auto second = d.table("<</Size 5 /Root 1 0 R /Prev " + num(first) + ">>", false);
        d.end(second);
        if (c.later) c.later(d);
        const Bytes file = d.bytes();
        PdfReader strict(PdfInput::holding(file), PdfReader::Options{nullptr, true});
        if (c.expected) {
            const PdfObject page = strict.object(3);
            ASSERT_TRUE(page.asDict());
            const PdfObject* rotate = page.asDict()->get("Rotate");
            EXPECT_EQ(rotate ? std::to_string(*rotate->asInt()) : "none", c.expected);
            EXPECT_FALSE(strict.needsRepair());
        } else {
            EXPECT_THROW(strict.object(3), PdfRepairNeeded);
            EXPECT_TRUE(strict.needsRepair());
        }
    }
}

TEST(PdfReader, CrossReferenceStreams) {
    // W [1 2 1] without Index covers objects 0 to Size - 1.
    Doc d = basic();
    const auto off = d.offsets;
    const auto at = static_cast<std::int64_t>(d.s.size());
    d.xrefStream(4,
                 {{0, 0, 255}, {1, off.at(1), 0}, {1, off.at(2), 0}, {1, off.at(3), 0}, {1, at, 0}},
                 {1, 2, 1}, "/Size 5 /Root 1 0 R");
    d.end(at);
    PdfReader r(d.bytes());
    EXPECT_TRUE(r.lastSectionIsStream());
    EXPECT_EQ(r.entries().size(), 5u);
    EXPECT_EQ(r.entries().at(0).kind, PdfReader::Entry::Kind::Free);
    EXPECT_EQ(r.pages().size(), 1u);
    EXPECT_TRUE(r.object(4).asStream());

    // W [0 2 0]: every row is type 1, generation 0. Rows beyond the data are ignored.
    Doc e = basic();
    const auto eoff = e.offsets;
    const auto eat = static_cast<std::int64_t>(e.s.size());
    e.xrefStream(4, {{0, eoff.at(1), 0}, {0, eoff.at(2), 0}, {0, eoff.at(3), 0}}, {0, 2, 0},
                 "/Size 4 /Index [1 3 20 5] /Root 1 0 R");
    e.end(eat);
    PdfReader r2(e.bytes());
    EXPECT_EQ(r2.entries().size(), 3u);
    EXPECT_EQ(r2.entries().at(3).kind, PdfReader::Entry::Kind::Offset);
    EXPECT_EQ(r2.pages().size(), 1u);

    struct Case {
        std::string w;
        std::string error;
    };
    for (const Case& c : {Case{"[1 2]", "bad /W"}, Case{"[0 0 0]", "bad /W"},
                          Case{"[1 9 1]", "bad /W"}, Case{"[1 -1 1]", "bad /W"}}) {
        Doc b = basic();
        const auto bat = static_cast<std::int64_t>(b.s.size());
        b.stream(4, "<</Type /XRef /W " + c.w + " /Size 4 /Root 1 0 R /Length 0>>", "");
        b.end(bat);
        EXPECT_EQ(openError(b.s), c.error) << c.w;
    }
    Doc nx = basic();
    const auto nxat = static_cast<std::int64_t>(nx.s.size());
    nx.stream(4, "<</Type /XObject /W [1 2 1] /Length 0>>", "");
    nx.end(nxat);
    EXPECT_EQ(openError(nx.s), "no xref at " + num(nxat));
}

// A hybrid file: the table lists 1-3; object 4 is listed only in the XRefStm stream.
Bytes hybridReaderFile(bool damageStream) {
    Doc d = basic();
    const auto table = d.offsets;
    d.offsets.clear();
    const auto four = d.obj(4, "(only in the stream)");
    d.offsets.clear();
    const auto xs = static_cast<std::int64_t>(d.s.size());
    d.xrefStream(5, {{1, four, 0}}, {1, 4, 1}, "/Size 6 /Index [4 1]");
    d.offsets = table;
    const std::string xsAt = damageStream ? num(xs + 2) : num(xs);
    d.end(d.table("<</Size 6 /Root 1 0 R /XRefStm " + xsAt + ">>"));
    return d.bytes();
}

TEST(PdfReader, HybridFiles) {
    const auto build = hybridReaderFile;
    PdfReader good(build(false));
    EXPECT_FALSE(good.lastSectionIsStream());
    EXPECT_EQ(*good.object(4).asString(), toBytes("only in the stream"));
    EXPECT_EQ(good.pages().size(), 1u);

    PdfReader damaged(build(true));
    EXPECT_TRUE(damaged.object(4).isNull());
    EXPECT_EQ(damaged.pages().size(), 1u);
}

TEST(PdfReader, StreamLengths) {
    Doc d = basic();
    d.stream(4, "<</Length 99 0 R>>", "data\r\nmore");       // missing Length object
    d.stream(5, "<</Length 10>>", "twelve bytes");           // Length too short
    d.obj(6, "<</Length 6>>\nstream\r\nexact!\nendstream");  // CR LF after the keyword
    d.stream(7, "<</Length 7 0 R>>", "self");                // Length refers to itself
    d.end(d.table("<</Size 8 /Root 1 0 R>>"));
    PdfReader r(d.bytes());
    EXPECT_EQ(r.object(4).asStream()->data, toBytes("data\r\nmore"));
    EXPECT_EQ(r.object(5).asStream()->data, toBytes("twelve bytes"));
    EXPECT_EQ(r.object(6).asStream()->data, toBytes("exact!"));
    EXPECT_EQ(r.object(7).asStream()->data, toBytes("self"));

    Doc e = basic();
    e.obj(4, "<</Length 3>>\nstream\nabc");
    e.end(e.table("<</Size 5 /Root 1 0 R>>"));
    const Bytes bytes = e.bytes();
    PdfReader r2(bytes);
    const auto at = static_cast<std::int64_t>(e.s.find("4 0 obj"));
    EXPECT_EQ(pdfReaderErrorOf([&] { r2.parseIndirect(at); }), "no endstream");
    const auto entry = static_cast<std::int64_t>(e.s.find("0000000000 65535 f"));
    EXPECT_EQ(pdfReaderErrorOf([&] { r2.parseIndirect(entry); }), "no object at " + num(entry));
}

TEST(PdfReader, BorrowedBytesAndObjectsWithoutStreamData) {
    Doc d = basic();
    d.stream(4, "<</Length 99 0 R /Kind /Big>>", "data\r\nmore");  // repaired by the search
    d.stream(5, "<</Length 4 /Next 6 0 R>>", "abcd");
    d.obj(6, "[5 0 R]");
    d.end(d.table("<</Size 7 /Root 1 0 R>>"));
    const Bytes file = d.bytes();

    PdfReader held(file);
    PdfReader borrowed = PdfReader::borrowing(file);
    EXPECT_EQ(borrowed.data().data(), file.data());  // not copied
    EXPECT_EQ(held.data().size(), file.size());
    EXPECT_EQ(borrowed.startxref(), held.startxref());
    EXPECT_EQ(borrowed.entries().size(), held.entries().size());
    EXPECT_EQ(borrowed.pages().size(), 1u);

    // The dictionary alone, also for a repaired stream; the full object is still there after.
    for (PdfReader* r : {&held, &borrowed}) {
        for (int round = 0; round < 2; ++round) {
            const PdfObject big = r->objectWithoutStreamData(4);
            ASSERT_TRUE(big.asStream());
            EXPECT_TRUE(big.asStream()->data.empty());
            EXPECT_TRUE(big.asStream()->dict.get("Kind")->isName("Big"));
            EXPECT_EQ(r->object(4).asStream()->data, toBytes("data\r\nmore"));
        }
        EXPECT_EQ(r->objectWithoutStreamData(6).asArray()->size(), 1u);
        EXPECT_TRUE(r->objectWithoutStreamData(5).asStream()->data.empty());
        EXPECT_EQ(r->object(5).asStream()->data, toBytes("abcd"));
        EXPECT_TRUE(r->objectWithoutStreamData(40).isNull());
    }

    // With its data, the repaired stream too, and not kept: each call reads the file again,
    // under the reader's bound on the bytes loaded, and then fails rather than read on.
    PdfReader fresh(file);
    EXPECT_EQ(fresh.objectUncached(4).asStream()->data, toBytes("data\r\nmore"));
    EXPECT_EQ(fresh.objectUncached(6).asArray()->size(), 1u);
    EXPECT_TRUE(fresh.objectUncached(40).isNull());
    int reads = 0;
    try {
        for (; reads < 1'000'000; ++reads) fresh.objectUncached(5);
    } catch (const PdfSyntaxError& e) {
        EXPECT_STREQ(e.what(), "object 5 not found");
    }
    EXPECT_GT(reads, 1000);
    EXPECT_LT(reads, 1'000'000);
    EXPECT_EQ(fresh.object(6).asArray()->size(), 1u);  // kept objects are still there
}

std::string pngRows(const std::vector<std::vector<std::uint8_t>>& rows) {
    std::string s;
    for (const auto& r : rows) s.append(r.begin(), r.end());
    return s;
}

TEST(PdfReader, FiltersAndPredictors) {
    Doc d = basic();
    PdfReader r([&] {
        d.end(d.table("<</Size 4 /Root 1 0 R>>"));
        return d.bytes();
    }());
    // Predictor 12, Columns 4: rows of 4 bytes, each after its filter byte (Up, then Sub,
    // Average, Paeth and None); a trailing partial row is dropped.
    const std::string raw = pngRows({{2, 1, 2, 3, 4},
                                     {1, 1, 1, 1, 1},
                                     {3, 2, 2, 2, 2},
                                     {4, 1, 0, 0, 0},
                                     {0, 9, 9, 9, 9},
                                     {2, 7}});
    const Bytes z = Flate::deflate(toBytes(raw));
    PdfDict dict({{"Filter", PdfObject::name("FlateDecode")},
                  {"DecodeParms", PdfObject::dict(PdfDict({{"Predictor", PdfObject::integer(12)},
                                                           {"Columns", PdfObject::integer(4)}}))}});
    const Bytes out = r.decode(dict, z);
    // Row 1: 1 2 3 4. Row 2 (Sub): 1 2 3 4. Row 3 (Average): 2+0 then left/up averages.
    const Bytes expected{1, 2, 3, 4, 1, 2, 3, 4, 2, 4, 5, 6, 3, 4, 5, 6, 9, 9, 9, 9};
    EXPECT_EQ(out, expected);

    // The short name, an array of filters and parameters in an array.
    PdfDict twice({{"Filter", PdfObject::array({PdfObject::name("Fl"), PdfObject::name("Fl")})}});
    EXPECT_EQ(r.decode(twice, Flate::deflate(Flate::deflate(toBytes("x")))), toBytes("x"));

    struct Case {
        PdfDict dict;
        std::string error;
    };
    const Case cases[] = {
        {PdfDict({{"Filter", PdfObject::name("LZWDecode")}}), "unsupported filter LZWDecode"},
        {PdfDict({{"Filter", PdfObject::array({PdfObject::integer(1)})}}), "unsupported filter "},
        {PdfDict(
             {{"Filter", PdfObject::name("FlateDecode")},
              {"DecodeParms", PdfObject::dict(PdfDict({{"Predictor", PdfObject::integer(2)}}))}}),
         "unsupported predictor 2"},
        {PdfDict({{"Filter", PdfObject::name("FlateDecode")},
                  {"DecodeParms", PdfObject::array({PdfObject::dict(
                                      PdfDict({{"Predictor", PdfObject::integer(10)},
                                               {"Columns", PdfObject::integer(0)}}))})}}),
         "bad predictor parameters"},
        {PdfDict({{"Filter", PdfObject::name("FlateDecode")},
                  {"DecodeParms", PdfObject::dict(PdfDict({{"Predictor", PdfObject::integer(15)},
                                                           {"Columns", PdfObject::integer(1)}}))}}),
         "bad PNG row filter"},
    };
    const Bytes bad = Flate::deflate(Bytes{5, 0, 0, 0});
    for (const Case& c : cases)
        EXPECT_EQ(pdfReaderErrorOf([&] { r.decode(c.dict, bad); }), c.error);
    // Enormous parameters neither overflow nor allocate: no full row.
    PdfDict huge(
        {{"Filter", PdfObject::name("FlateDecode")},
         {"DecodeParms", PdfObject::dict(PdfDict({{"Predictor", PdfObject::integer(12)},
                                                  {"Columns", PdfObject::integer(INT64_MAX)},
                                                  {"Colors", PdfObject::integer(INT64_MAX)}}))}});
    EXPECT_TRUE(r.decode(huge, bad).empty());
}

TEST(PdfReader, ObjectStreams) {
    Doc d;
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    // Objects 2, 3 and 4 live in object stream 5; the second one is malformed.
    const std::vector<std::string> parts{"<</Type /Pages /Kids [4 0 R] /Count 1>> ", "<</A ] ",
                                         "<</Type /Page>>"};
    std::string header, objs;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        header += num(static_cast<std::int64_t>(2 + i)) + " " +
                  num(static_cast<std::int64_t>(objs.size())) + " ";
        objs += parts[i];
    }
    const std::string data = header + objs;
    const Bytes z = Flate::deflate(toBytes(data));
    d.stream(5,
             "<</Type /ObjStm /N 3 /First " + num(static_cast<std::int64_t>(header.size())) +
                 " /Filter /FlateDecode /Length " + num(static_cast<std::int64_t>(z.size())) + ">>",
             std::string(z.begin(), z.end()));
    d.obj(6, "<</Type /ObjStm /First 0 /Length 0>>\nstream\n\nendstream");  // no N
    const auto one = d.offsets.at(1), five = d.offsets.at(5), six = d.offsets.at(6);
    const auto at = static_cast<std::int64_t>(d.s.size());
    d.xrefStream(7,
                 {{0, 0, 0},
                  {1, one, 0},
                  {2, 5, 0},
                  {2, 5, 1},
                  {2, 5, 2},
                  {1, five, 0},
                  {1, six, 0},
                  {1, at, 0},
                  {2, 6, 0},
                  {2, 99, 0}},
                 {1, 4, 2}, "/Size 10 /Root 1 0 R");
    d.end(at);
    PdfReader r(d.bytes());
    EXPECT_TRUE(r.object(2).asDict());
    EXPECT_TRUE(r.object(3).isNull());  // malformed inside the stream
    EXPECT_TRUE(r.object(4).asDict()->get("Type")->isName("Page"));
    EXPECT_EQ(r.pages().size(), 1u);
    EXPECT_EQ(pdfReaderErrorOf([&] { r.object(8); }), "bad object stream 6");
    EXPECT_EQ(pdfReaderErrorOf([&] { r.object(9); }), "bad object stream 99");
    EXPECT_EQ(r.nextObjectNumber(), 10);
}

// The walks' flags per object number read back what was set, for every number: those the table
// holds flat (up to its highest, bounded for a sparse table) and the others alike.
TEST(PdfReader, FlagsPerObjectNumberHoldForEveryNumber) {
    Doc d = basic();
    d.obj(5000, "(far)");  // a sparse table: the flat part stops short of it
    const auto at = d.table("<</Size 5001 /Root 1 0 R>>");
    d.end(at);
    const PdfReader reader(d.bytes());
    const std::vector<std::int64_t> numbers = {
        -7, -1, 0, 1, 3, 4, 1043, 1044, 1045, 1046, 4999, 5000, 5001, std::int64_t{1} << 40};
    for (const std::uint8_t bit : {1, 2, 4}) {
        PdfNumberFlags flags({&reader});
        std::map<std::int64_t, std::uint8_t> oracle;
        std::mt19937 random(bit);
        for (int step = 0; step < 2000; ++step) {
            const std::int64_t n = numbers[random() % numbers.size()];
            if (random() % 3 == 0) {
                const auto value = static_cast<std::uint8_t>(random() % 16);
                flags.set(n, value);
                oracle[n] = value;
            } else {
                EXPECT_EQ(flags.insert(n, bit), (oracle[n] & bit) == 0) << n;
                oracle[n] |= bit;
            }
            for (const std::int64_t m : numbers) {
                ASSERT_EQ(flags.get(m), oracle.contains(m) ? oracle[m] : 0) << m;
                ASSERT_EQ(flags.has(m, bit), (flags.get(m) & bit) != 0) << m;
            }
        }
    }
}

// A reader of the signed revision beside the newest one (the verifier's pair) takes the newer
// reader's objects only where it would read the same: listed at the same place, no stream, wholly
// inside its own bytes, and from an object stream only when that stream decodes by itself.
TEST(PdfReader, AnOlderRevisionTakesOnlyWhatReadsTheSame) {
    const auto pair = [](const std::string& file, std::int64_t signedEnd) {
        auto newest = std::make_unique<PdfReader>(PdfInput::holding(toBytes(file)),
                                                  PdfReader::Options{nullptr, true});
        auto older = std::make_unique<PdfReader>(
            PdfInput::holding(toBytes(file.substr(0, static_cast<std::size_t>(signedEnd)))),
            PdfReader::Options{nullptr, true, false, newest.get()});
        return std::make_pair(std::move(newest), std::move(older));
    };
    const auto taken = [](PdfReader& newest, PdfReader& older, std::int64_t n) {
        newest.object(n);  // the newer reader reads first, as the verifier's does
        older.object(n);
        return older.cached(n) != nullptr && older.cached(n) == newest.cached(n);
    };

    {
        Doc d = basic();
        d.obj(4, "(kept)");
        d.obj(5, "(changed later)");
        d.stream(6, "<</Length 4>>", "data");
        // Object 7 opens a string that ends only after the signed revision's own section:
        // alone, that revision cannot read it; the whole file can.
        d.offsets[7] = static_cast<std::int64_t>(d.s.size());
        d.s += "7 0 obj\n<</Note (";
        const auto first = d.table("<</Size 8 /Root 1 0 R>>");
        d.end(first);
        const auto signedEnd = static_cast<std::int64_t>(d.s.size());
        d.s += ") >>\nendobj\n";
        d.obj(5, "(version two)");
        const auto second = d.table("<</Size 8 /Root 1 0 R /Prev " + num(first) + ">>", false);
        d.end(second);

        const auto readers = pair(d.s, signedEnd);
        PdfReader* newest = readers.first.get();
        PdfReader* older = readers.second.get();
        for (const std::int64_t n : {1, 2, 3, 4}) EXPECT_TRUE(taken(*newest, *older, n)) << n;
        EXPECT_FALSE(taken(*newest, *older, 5));
        EXPECT_EQ(*older->object(5).asString(), toBytes("changed later"));
        EXPECT_EQ(*newest->object(5).asString(), toBytes("version two"));
        EXPECT_FALSE(taken(*newest, *older, 6));  // a stream
        EXPECT_EQ(older->object(6).asStream()->data, toBytes("data"));
        // The whole file reads object 7; its signed revision fails on it as it would alone.
        EXPECT_TRUE(newest->object(7).asDict());
        EXPECT_NE(pdfReaderErrorOf([&] { older->object(7); }), "<no error>");
        EXPECT_EQ(older->cached(7), nullptr);
    }
    {
        // Objects 10 and 11 live in object streams 8 and 9; 9's length is object 12, which the
        // later update writes again (with the same value).
        const auto packed = [](std::int64_t n, const std::string& body) {
            const std::string header = num(n) + " 0 ";
            return std::make_pair(header.size(), header + body);
        };
        const auto [first10, data10] = packed(10, "<</In (eight)>>");
        const auto [first11, data11] = packed(11, "<</In (nine)>>");
        Doc d = basic();
        d.stream(8,
                 "<</Type /ObjStm /N 1 /First " + num(static_cast<std::int64_t>(first10)) +
                     " /Length " + num(static_cast<std::int64_t>(data10.size())) + ">>",
                 data10);
        d.stream(9,
                 "<</Type /ObjStm /N 1 /First " + num(static_cast<std::int64_t>(first11)) +
                     " /Length 12 0 R>>",
                 data11);
        d.obj(12, num(static_cast<std::int64_t>(data11.size())));
        const auto& o = d.offsets;
        const auto at = static_cast<std::int64_t>(d.s.size());
        d.xrefStream(13,
                     {{0, 0, 0},
                      {1, o.at(1), 0},
                      {1, o.at(2), 0},
                      {1, o.at(3), 0},
                      {0, 0, 0},
                      {0, 0, 0},
                      {0, 0, 0},
                      {0, 0, 0},
                      {1, o.at(8), 0},
                      {1, o.at(9), 0},
                      {2, 8, 0},
                      {2, 9, 0},
                      {1, o.at(12), 0},
                      {1, at, 0}},
                     {1, 4, 2}, "/Size 14 /Root 1 0 R");
        d.offsets.clear();
        d.end(at);
        const auto signedEnd = static_cast<std::int64_t>(d.s.size());
        d.obj(12, num(static_cast<std::int64_t>(data11.size())));
        const auto second = d.table("<</Size 14 /Root 1 0 R /Prev " + num(at) + ">>", false);
        d.end(second);

        const auto readers = pair(d.s, signedEnd);
        PdfReader* newest = readers.first.get();
        PdfReader* older = readers.second.get();
        EXPECT_TRUE(taken(*newest, *older, 10));
        EXPECT_FALSE(taken(*newest, *older, 11));  // its stream depends on another object
        EXPECT_EQ(*older->object(11).asDict()->get("In")->asString(), toBytes("nine"));
    }
}

// Reading ahead many object streams (on several threads) reads what reading each object when it
// is needed reads, failures included.
TEST(PdfReader, ReadingAheadReadsWhatReadingEachReads) {
    Doc d = basic();
    std::vector<std::array<std::int64_t, 3>> rows{
        {0, 0, 0}, {1, d.offsets.at(1), 0}, {1, d.offsets.at(2), 0}, {1, d.offsets.at(3), 0}};
    std::vector<PdfObject> refs;
    constexpr std::int64_t kStreams = 40;
    // Stream 4 + k holds objects 100 + 2k and 101 + 2k; stream 4 + 7 is no object stream at all,
    // and the second object of stream 4 + 9 is malformed.
    for (std::int64_t k = 0; k < kStreams; ++k) {
        const std::int64_t a = 100 + 2 * k, b = a + 1;
        const std::string first = "<</K " + num(k) + " /Name (first)>> ";
        const std::string second = k == 9 ? "<</A ] " : "[" + num(k) + " 0 R (second)]";
        const std::string header =
            num(a) + " 0 " + num(b) + " " + num(static_cast<std::int64_t>(first.size())) + " ";
        const Bytes z = Flate::deflate(toBytes(header + first + second));
        const std::string n = k == 7 ? "" : "/N 2 ";
        d.stream(
            4 + k,
            "<</Type /ObjStm " + n + "/First " + num(static_cast<std::int64_t>(header.size())) +
                " /Filter /FlateDecode /Length " + num(static_cast<std::int64_t>(z.size())) + ">>",
            std::string(z.begin(), z.end()));
        rows.push_back({1, d.offsets.at(4 + k), 0});
        refs.push_back(PdfObject::ref(a, 0));
        refs.push_back(PdfObject::ref(b, 0));
    }
    while (static_cast<std::int64_t>(rows.size()) < 100) rows.push_back({0, 0, 0});
    for (std::int64_t k = 0; k < kStreams; ++k) {
        rows.push_back({2, 4 + k, 0});
        rows.push_back({2, 4 + k, 1});
    }
    const auto at = static_cast<std::int64_t>(d.s.size());
    const auto self = static_cast<std::int64_t>(rows.size());
    rows.push_back({1, at, 0});
    d.xrefStream(self, rows, {1, 4, 2}, "/Size " + num(self + 1) + " /Root 1 0 R");
    d.end(at);

    enum class Way { alone, ahead, forgetting };
    const auto read = [&](Way way) {
        PdfReader reader(d.bytes());
        if (way == Way::ahead) reader.readAhead(refs);
        std::vector<std::string> out;
        for (const PdfObject& r : refs) {
            // What was read is forgotten before each object: the other object of a stream half
            // taken, and an object read before, are read again from the file.
            if (way == Way::forgetting) {
                reader.object(r.asRef()->num == 100 ? 101 : 100);
                reader.releaseCache();
                EXPECT_EQ(reader.cachedObjects(), 0u);
            }
            out.push_back(pdfReaderErrorOf([&] {
                Bytes written;
                PdfWriter::write(reader.object(r.asRef()->num), written);
                throw PdfSyntaxError(std::string(written.begin(), written.end()));
            }));
        }
        return out;
    };
    const std::vector<std::string> alone = read(Way::alone);
    EXPECT_EQ(alone[0], "<</K 0 /Name (first) >>");
    EXPECT_EQ(alone[14], "bad object stream 11");
    EXPECT_EQ(alone[19], "null");
    EXPECT_EQ(read(Way::ahead), alone);
    EXPECT_EQ(read(Way::forgetting), alone);
}

TEST(PdfReader, PageTreeWalk) {
    Doc d;
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    d.obj(2,
          "<</Type /Pages /Kids [3 0 R 3 0 R 4 0 R 5 0 R 2 0 R 9 0 R] /MediaBox [612 792 0 0] "
          "/Resources 20 0 R>>");
    d.obj(3, "<</Type /Page>>");                                     // inherits both
    d.obj(4, "<</Type /Page /MediaBox [0 0 10] /Resources <<>>>>");  // three numbers: inherited
    d.obj(5, "<</Type /Pages /MediaBox [1 2 3.5 21 0 R]>>");         // no Kids: a page itself
    d.obj(9, "(not a dictionary)");
    d.obj(20, "<<>>");
    d.obj(21, "4");
    d.end(d.table("<</Size 22 /Root 1 0 R>>"));
    PdfReader r(d.bytes());
    const auto pages = r.pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].ref.num, 3);
    EXPECT_EQ(pages[0].mediaBox, (std::array<double, 4>{0, 0, 612, 792}));
    EXPECT_EQ(*pages[0].resources->asRef(), (PdfRef{20, 0}));
    EXPECT_EQ(pages[1].mediaBox, (std::array<double, 4>{0, 0, 612, 792}));
    EXPECT_TRUE(pages[1].resources->asDict());
    EXPECT_EQ(pages[2].ref.num, 5);
    EXPECT_EQ(pages[2].mediaBox, (std::array<double, 4>{1, 2, 3.5, 4}));
    // The references alone come in the same order.
    EXPECT_EQ(r.pageRefs(), (std::vector<PdfRef>{{3, 0}, {4, 0}, {5, 0}}));
}

TEST(PdfReader, PageTreeFailures) {
    auto pagesError = [](const std::string& catalog, const std::string& pagesBody) {
        Doc d;
        d.obj(1, catalog);
        d.obj(2, pagesBody);
        d.end(d.table("<</Size 3 /Root 1 0 R>>"));
        PdfReader r(d.bytes());
        return pdfReaderErrorOf([&] { r.pages(); });
    };
    EXPECT_EQ(pagesError("<</Type /Catalog>>", "<<>>"), "no page tree");
    EXPECT_EQ(pagesError("(catalog)", "<<>>"), "no page tree");
    EXPECT_EQ(pagesError("<</Pages <</Type /Page>>>>", "<<>>"),
              "page tree node is not a reference");
    EXPECT_EQ(pagesError("<</Pages 2 0 R>>", "<</Type /Pages /Kids [<</Type /Page>>]>>"),
              "page tree node is not a reference");

    // A tree of 64 levels (the page at depth 63) is fine; one more level fails.
    auto chain = [](int levels) {
        Doc d;
        d.obj(1, "<</Pages 2 0 R>>");
        for (int i = 0; i < levels; ++i)
            d.obj(2 + i, "<</Type /Pages /Kids [" + num(3 + i) + " 0 R]>>");
        d.obj(2 + levels, "<</Type /Page>>");
        d.end(d.table("<</Size " + num(3 + levels) + " /Root 1 0 R>>"));
        PdfReader r(d.bytes());
        return pdfReaderErrorOf([&] { EXPECT_EQ(r.pages().size(), 1u); });
    };
    EXPECT_EQ(chain(63), "<no error>");
    EXPECT_EQ(chain(64), "page tree node is not a reference");

    // A Kids array shared by a thousand nodes that all list one another: no quadratic walk.
    Doc big;
    big.obj(1, "<</Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < 1000; ++i) kids += num(3 + i) + " 0 R ";
    big.obj(2, "<</Type /Pages /Kids 2000 0 R>>");
    for (int i = 0; i < 1000; ++i) big.obj(3 + i, "<</Type /Pages /Kids 2000 0 R>>");
    big.obj(2000, "[" + kids + "]");
    big.end(big.table("<</Size 2001 /Root 1 0 R>>"));
    PdfReader r(big.bytes());
    EXPECT_TRUE(r.pages().empty());
}

TEST(PdfReader, ReferenceLoopsAndNestedLoading) {
    Doc d = basic();
    d.obj(4, "5 0 R");
    d.obj(5, "4 0 R");
    d.end(d.table("<</Size 300 /Root 1 0 R>>"));
    PdfReader r(d.bytes());
    EXPECT_TRUE(r.object(4).asRef());
    EXPECT_EQ(pdfReaderErrorOf([&] { r.resolve(PdfObject::ref(4, 0)); }), "reference loop");

    // A chain of object streams, each stored inside the next: loading nests ever deeper.
    const int depth = 100;
    Doc e = basic();
    const auto ones = e.offsets;
    const auto at = static_cast<std::int64_t>(e.s.size());
    std::vector<std::array<std::int64_t, 3>> rows{{0, 0, 0}};
    for (int n = 1; n <= 3; ++n) rows.push_back({1, ones.at(n), 0});
    rows.push_back({1, at, 0});                                         // 4: the xref stream
    for (int n = 5; n < 5 + depth; ++n) rows.push_back({2, n + 1, 0});  // n lives in n + 1
    e.xrefStream(4, rows, {1, 4, 1}, "/Size " + num(5 + depth) + " /Root 1 0 R");
    e.end(at);
    PdfReader deep(e.bytes());
    EXPECT_EQ(pdfReaderErrorOf([&] { deep.object(5); }), "nesting too deep");
    EXPECT_EQ(pdfReaderErrorOf([&] { deep.object(5); }),
              "nesting too deep");  // nothing left behind
    EXPECT_EQ(deep.pages().size(), 1u);
}

TEST(PdfReader, OverlappingObjectsAreBounded) {
    // Each object is a string holding the headers of all later ones: loading them all would take
    // memory growing with the square of the file. Loading stops past twice the file size.
    const int n = 1000;
    Doc d;
    std::map<std::int64_t, std::int64_t> offsets;
    for (int k = 1; k <= n; ++k) {
        offsets[k] = static_cast<std::int64_t>(d.s.size());
        d.s += num(k) + " 0 obj (pad pad pad ";
    }
    d.s += std::string(n, ')') + "\n";
    d.offsets = offsets;
    d.end(d.table("<</Size " + num(n + 1) + " /Root 1 0 R>>"));
    // The same bound whether objects are kept in the cache or not.
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "object" : "objectUncached");
        PdfReader r(d.bytes());
        int loaded = 0;
        std::int64_t total = 0;
        for (int k = 1; k <= n; ++k) {
            try {
                const PdfObject o = kept ? r.object(k) : r.objectUncached(k);
                total += static_cast<std::int64_t>(o.asString()->size());
                ++loaded;
            } catch (const PdfSyntaxError& e) {
                EXPECT_EQ(e.what(), "object " + num(k) + " not found");
            }
        }
        EXPECT_GT(loaded, 10);
        EXPECT_LT(loaded, n);
        EXPECT_LE(total, 2 * static_cast<std::int64_t>(d.s.size()) + (1 << 20));
    }

    // An object stream whose 500 pairs all point at one large array.
    Doc o;
    o.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    std::string header;
    for (int k = 0; k < 500; ++k) header += num(10 + k) + " 0 ";
    std::string array = "[";
    for (int k = 0; k < 1000; ++k) array += "0 ";
    array += "]";
    const std::string data = header + array;
    o.stream(2,
             "<</Type /ObjStm /N 500 /First " + num(static_cast<std::int64_t>(header.size())) +
                 " /Length " + num(static_cast<std::int64_t>(data.size())) + ">>",
             data);
    const auto one = o.offsets.at(1), two = o.offsets.at(2);
    const auto at = static_cast<std::int64_t>(o.s.size());
    std::vector<std::array<std::int64_t, 3>> rows{{0, 0, 0}, {1, one, 0}, {1, two, 0}, {1, at, 0}};
    for (int k = 0; k < 500; ++k) rows.push_back({2, 2, k});  // objects 10 to 509 in stream 2
    o.xrefStream(3, rows, {1, 4, 2}, "/Size 510 /Index [0 4 10 500] /Root 1 0 R");
    o.end(at);
    PdfReader pr(o.bytes());
    EXPECT_EQ(pr.object(10).asArray()->size(), 1000u);
    EXPECT_TRUE(pr.object(509).isNull());  // past the stream's budget
}

TEST(PdfReader, MalformedSectionsFail) {
    struct Case {
        std::string xref;
        std::string error;
    };
    const std::string trailer = "trailer\n<</Size 4 /Root 1 0 R>>\n";
    const Case cases[] = {
        {"xref\n-1 1\n" + xrefLine(0) + trailer, "bad xref subsection"},
        {"xref\n0 10000000\n" + xrefLine(0) + trailer, "bad xref subsection"},
        {"xref\n9223372036854775807 2\n" + xrefLine(0) + trailer, "bad xref subsection"},
        {"xref\n0 1\n0000000000 00000 x\r\n" + trailer, "bad xref entry"},
        {"xref\n0 1\n" + xrefLine(0) + "trailer\n[1 2]\n", "bad trailer"},
        {"xref\n0 two\n", "number expected at "},
    };
    for (const Case& c : cases) {
        Doc d = basic();
        d.offsets.clear();
        const auto at = static_cast<std::int64_t>(d.s.size());
        d.s += c.xref;
        d.end(at);
        const std::string error = openError(d.s);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.xref << " -> " << error;
    }
    // Size 10 with entries up to 14.
    Doc d = basic();
    d.obj(14, "null");
    d.end(d.table("<</Size 10 /Root 1 0 R>>"));
    EXPECT_EQ(PdfReader(d.bytes()).nextObjectNumber(), 15);
}

// Everything a reader tells about a file, as text: sections, trailer, every listed object (or its
// error) with stream data, and the pages.
std::string dump(PdfReader& r) {
    std::string out = "startxref " + num(r.startxref()) + "\n";
    Bytes trailer;
    PdfWriter::write(PdfObject::dict(r.trailer()), trailer);
    out += std::string(trailer.begin(), trailer.end()) + "\n";
    for (const auto& [n, entry] : r.entries()) {
        out += num(n) + ": " + num(static_cast<int>(entry.kind)) + " " + num(entry.a) + " " +
               num(entry.b) + " -> ";
        try {
            const PdfObject o = r.object(n);
            Bytes text;
            if (const PdfStream* stream = o.asStream()) {
                PdfWriter::write(PdfObject::dict(stream->dict), text);
                text.insert(text.end(), stream->data.begin(), stream->data.end());
            } else {
                PdfWriter::write(o, text);
            }
            out += std::string(text.begin(), text.end());
        } catch (const PdfSyntaxError& e) {
            out += std::string("error: ") + e.what();
        }
        out += "\n";
    }
    try {
        for (const PdfReader::Page& page : r.pages())
            out +=
                "page " + num(page.ref.num) + " " + num(static_cast<int>(page.mediaBox[2])) + "\n";
    } catch (const PdfSyntaxError& e) {
        out += std::string("pages: ") + e.what() + "\n";
    }
    return out;
}

// The main kinds of file, read from memory and from the file in blocks so small that every token
// and every search crosses block boundaries, with only two blocks kept: the same answers.
TEST(PdfReader, EveryInputKindReadsTheSame) {
    struct Case {
        std::string name;
        std::function<Bytes()> file;
        bool strict = false;
    };
    const std::vector<Case> cases = {
        {"classic table",
         [] {
             Doc d = basic();
             d.stream(4, "<</Length 10>>", "0123456789");
             d.end(d.table("<</Size 5 /Root 1 0 R /Info 4 0 R>>"));
             return d.bytes();
         }},
        {"incremental updates",
         [] {
             Doc d = basic();
             const auto first = d.table("<</Size 4 /Root 1 0 R>>");
             d.end(first);
             d.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 100]>>");
             d.obj(5, "(added)");
             d.end(d.table("<</Size 6 /Root 1 0 R /Prev " + num(first) + ">>", false));
             return d.bytes();
         }},
        {"stream and object stream",
         [] {
             Doc d;
             d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
             const std::string data =
                 "2 0 3 40 <</Type /Pages /Kids [3 0 R] /Count 1>> "
                 "<</Type /Page /MediaBox [0 0 400 100]>>";
             const Bytes z = Flate::deflate(toBytes(data));
             d.stream(5,
                      "<</Type /ObjStm /N 2 /First 9 /Filter /FlateDecode /Length " +
                          num(static_cast<std::int64_t>(z.size())) + ">>",
                      std::string(z.begin(), z.end()));
             const auto one = d.offsets.at(1), five = d.offsets.at(5);
             const auto at = static_cast<std::int64_t>(d.s.size());
             d.xrefStream(6,
                          {{0, 0, 0},
                           {1, one, 0},
                           {2, 5, 0},
                           {2, 5, 1},
                           {0, 0, 0},
                           {1, five, 0},
                           {1, at, 0}},
                          {1, 4, 2}, "/Size 7 /Root 1 0 R");
             d.end(at);
             return d.bytes();
         }},
        {"hybrid", [] { return hybridReaderFile(false); }},
        {"hybrid with a broken stream section", [] { return hybridReaderFile(true); }},
        {"repairs by scanning and by searching endstream",
         [] {
             Doc d = basic();
             d.obj(17, "(seventeen)");
             d.obj(7, "(seven)");
             d.obj(27, "(twenty-seven)");
             d.stream(8, "<</Length 99 0 R>>", "data\r\nmore");
             d.stream(9, "<</Length 2>>", "longer than two");
             d.offsets[7] += 3;
             d.offsets[17] = 1;
             d.offsets[27] = 2;
             d.end(d.table("<</Size 28 /Root 1 0 R>>"));
             return d.bytes();
         }},
        {"strict reader and a damaged offset",
         [] {
             Doc d = basic();
             d.s += "7 0 obj (early) endobj\n";
             d.obj(7, "(seven)");
             d.offsets[7] += 3;
             d.end(d.table("<</Size 8 /Root 1 0 R>>"));
             return d.bytes();
         },
         true},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const Bytes bytes = c.file();
        const auto path = dir / "case.pdf";
        test::writeFile(path, bytes);
        const PdfReader::Options options{nullptr, c.strict};
        PdfReader memory(PdfInput::holding(bytes), options);
        PdfReader file(PdfInput::openFile(path, {16, 2}), options);
        const std::string expected = dump(memory);
        EXPECT_NE(expected.find("page 3"), std::string::npos) << c.name << "\n" << expected;
        EXPECT_EQ(dump(file), expected) << c.name;
        EXPECT_LE(file.input().cachedBytes(), 32u) << c.name;
        EXPECT_EQ(memory.needsRepair(), c.strict) << c.name;
        EXPECT_EQ(file.needsRepair(), c.strict) << c.name;
    }
}

TEST(PdfReader, FailuresTellWhereTheyHappened) {
    // Each damaged file, the object asked for (none: opening fails), and the failure's text, byte
    // offset and object number. Offsets count in the file, except inside an object stream's
    // decoded data, whose object the failure names.
    struct Case {
        const char* what;
        std::string file;
        bool strict;
        std::optional<std::int64_t> load;
        std::string error;
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> object;
        bool repair = false;
    };
    std::vector<Case> cases;
    {
        Doc d = basic();
        const auto four = d.obj(4, "<</A )>>");
        d.end(d.table("<</Size 5 /Root 1 0 R>>"));
        const auto bracket = static_cast<std::int64_t>(d.s.find(" )>>") + 1);
        cases.push_back({"a damaged object, strict", d.s, true, 4,
                         "unexpected delimiter at " + num(bracket), bracket, 4});
        cases.push_back(
            {"a damaged object, repairing", d.s, false, 4, "object 4 not found", four, 4});
    }
    {
        Doc d = basic();
        d.offsets[4] = d.offsets.at(2);  // an entry that leads to another object's header
        d.end(d.table("<</Size 5 /Root 1 0 R>>"));
        cases.push_back({"an object only a repair could find", d.s, true, 4,
                         "object 4 needs repair", std::nullopt, 4, true});
    }
    {
        Doc d;
        const auto one = d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
        const auto five = d.stream(5, "<</Type /ObjStm /N 1 /First 4 /Length 3>>", "x y");
        const auto at = static_cast<std::int64_t>(d.s.size());
        d.xrefStream(
            6, {{0, 0, 0}, {1, one, 0}, {2, 5, 0}, {0, 0, 0}, {0, 0, 0}, {1, five, 0}, {1, at, 0}},
            {1, 4, 2}, "/Size 7 /Root 1 0 R");
        d.end(at);
        cases.push_back(
            {"an object stream's damaged header", d.s, false, 2, "number expected at 1", 1, 5});
    }
    {
        Doc d = basic();
        const auto at = d.stream(6, "<</Type /XRef /W [1 4] /Size 7 /Root 1 0 R /Length 0>>", "");
        d.end(at);
        cases.push_back({"a cross-reference stream without three widths", d.s, false, std::nullopt,
                         "bad /W", at, 6});
    }
    {
        Doc d = basic();
        d.offsets.clear();
        const auto at = static_cast<std::int64_t>(d.s.size());
        d.s += "xref\n0 1\n0000000000 00000 x\r\ntrailer\n<</Size 4 /Root 1 0 R>>\n";
        d.end(at);
        const auto afterType = static_cast<std::int64_t>(d.s.find(" x\r\n") + 2);
        cases.push_back({"a table entry of no type", d.s, false, std::nullopt, "bad xref entry",
                         afterType, std::nullopt});
    }
    cases.push_back({"no startxref", "%PDF-1.7\n1 0 obj\nnull\nendobj\n", false, std::nullopt,
                     "no startxref", std::nullopt, std::nullopt});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = toBytes(c.file);
        try {
            PdfReader r = PdfReader::borrowing(file, {nullptr, c.strict});
            if (c.load) (void)r.object(*c.load);
            ADD_FAILURE() << "no failure";
        } catch (const PdfSyntaxError& e) {
            EXPECT_EQ(e.text(), c.error);
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_EQ(e.objectNumber(), c.object);
            EXPECT_EQ(dynamic_cast<const PdfRepairNeeded*>(&e) != nullptr, c.repair);
        }
    }
}

}  // namespace
}  // namespace tavremul
