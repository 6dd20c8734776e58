// The one writer of the cross-reference section that closes an update: entries listed by number
// in runs, the trailer entries after /Size, and offsets past 4 GiB in a stream's wider rows.
// Whole updates written with it are read back and checked by qpdf in PdfUpdate_test and
// PdfIncremental_test.

#include "pdf/PdfXrefSection.h"

#include <gtest/gtest.h>

#include <string>

#include "PdfIncrementalFixture.h"
#include "pdf/PdfParser.h"

namespace tavremul {
namespace {

using test::pdfText;

PdfDict trailerEntries() {
    return PdfDict({{"Root", PdfObject::ref(1, 0)}, {"Prev", PdfObject::integer(900)}});
}

TEST(PdfXrefSection, Runs) {
    using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const std::pair<std::vector<std::int64_t>, Runs> cases[] = {
        {{}, {}},
        {{7}, {{7, 1}}},
        {{3, 4, 5, 9, 10, 12}, {{3, 3}, {9, 2}, {12, 1}}},
        {{1, 2, 3, 7, 8, 10}, {{1, 3}, {7, 2}, {10, 1}}},
        // A repeated number (two generations) starts a run of its own.
        {{4, 4, 5}, {{4, 1}, {4, 2}}},
    };
    for (const auto& [numbers, expected] : cases)
        EXPECT_EQ(PdfXrefSection::runs(numbers), expected);
}

TEST(PdfXrefSection, TableListsEntriesByNumberInRuns) {
    Bytes out = test::pdfBytes("X");
    // Written out of order, with two generations of object 8 in the order written.
    PdfXrefSection::append(out, 1000,
                           {{{9, 0}, 1200}, {{3, 0}, 1001}, {{8, 2}, 1100}, {{8, 0}, 1150}},
                           trailerEntries(), 10, PdfXrefSection::Kind::table);
    EXPECT_EQ(pdfText(out),
              "Xxref\n"
              "3 1\n0000001001 00000 n\r\n"
              "8 1\n0000001100 00002 n\r\n"
              "8 2\n0000001150 00000 n\r\n0000001200 00000 n\r\n"
              "trailer\n<</Size 10 /Root 1 0 R /Prev 900 >>\n"
              "startxref\n1001\n%%EOF\n");
}

TEST(PdfXrefSection, StreamListsItselfWithRowsWideEnoughForItsOffsets) {
    struct Case {
        std::int64_t outStart;
        int width;
    } cases[] = {{1000, 4}, {(std::int64_t{1} << 32) - 8, 4}, {std::int64_t{5} << 30, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outStart);
        Bytes out;
        const std::int64_t first = c.outStart - 500;
        PdfXrefSection::append(out, c.outStart, {{{12, 0}, first}, {{4, 1}, first + 40}},
                               trailerEntries(), 20, PdfXrefSection::Kind::stream);
        const std::string text = pdfText(out);
        ASSERT_EQ(text.rfind("20 0 obj\n", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with("\nendstream\nendobj\nstartxref\n" + std::to_string(c.outStart) +
                                   "\n%%EOF\n"));

        PdfParser parser(out, 9);
        const PdfObject object = parser.object(0);
        ASSERT_TRUE(object.asDict());
        const PdfDict& dict = *object.asDict();
        const auto length = static_cast<std::size_t>(*dict.get("Length")->intValue());
        const std::size_t dataAt = text.find("stream\n", static_cast<std::size_t>(parser.pos)) + 7;
        const Bytes data(out.begin() + static_cast<std::ptrdiff_t>(dataAt),
                         out.begin() + static_cast<std::ptrdiff_t>(dataAt + length));
        EXPECT_EQ(text.substr(dataAt + length, 10), "\nendstream");
        EXPECT_EQ(dict.get("Size")->intValue(), 21);
        EXPECT_EQ(dict.get("Prev")->intValue(), 900);
        EXPECT_TRUE(dict.get("Root")->asRef());
        const PdfArray& w = *dict.get("W")->asArray();
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[1].intValue(), c.width);
        const PdfArray& index = *dict.get("Index")->asArray();
        ASSERT_EQ(index.size(), 6u);
        EXPECT_EQ(index[0].intValue(), 4);
        EXPECT_EQ(index[2].intValue(), 12);
        EXPECT_EQ(index[4].intValue(), 20);
        EXPECT_EQ(index[5].intValue(), 1);

        // Rows by number: 4 (gen 1), 12, then the stream itself at the section's offset.
        const std::size_t row = static_cast<std::size_t>(3 + c.width);
        ASSERT_EQ(data.size(), 3 * row);
        auto field = [&](std::size_t r, std::size_t at, int bytes) {
            std::int64_t v = 0;
            for (int k = 0; k < bytes; ++k) v = v << 8 | data[r * row + at + k];
            return v;
        };
        const std::int64_t expected[][2] = {{first + 40, 1}, {first, 0}, {c.outStart, 0}};
        for (std::size_t r = 0; r < 3; ++r) {
            EXPECT_EQ(field(r, 0, 1), 1);
            EXPECT_EQ(field(r, 1, c.width), expected[r][0]);
            EXPECT_EQ(field(r, static_cast<std::size_t>(1 + c.width), 2), expected[r][1]);
        }
    }
}

}  // namespace
}  // namespace tavremul
