// The inputs the reader reads through: bytes in memory and a file read in bounded blocks give the
// same bytes, searches and failures, and a file input holds no more of the file than its cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"

namespace tavremul {
namespace {

// Bytes with the needles at chosen places, among them every block boundary's neighbourhood of a
// 16-byte block.
Bytes sample() {
    std::string s;
    for (int i = 0; s.size() < 1000; ++i) s += "endstream " + std::to_string(i) + " 0 obj ";
    s += "%%EOF";
    return toBytes(s);
}

std::vector<std::int64_t> naiveFind(const Bytes& hay, std::string_view needle, std::size_t end) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i + needle.size() <= end; ++i)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i)))
            out.push_back(static_cast<std::int64_t>(i));
    return out;
}

TEST(PdfInput, EveryKindGivesTheSameBytesAndSearches) {
    const Bytes bytes = sample();
    test::TempDir dir;
    test::writeFile(dir / "sample", bytes);
    struct Kind {
        std::string name;
        PdfInput input;
    };
    const std::vector<Kind> kinds = {
        {"held", PdfInput::holding(bytes)},
        {"borrowed", PdfInput::borrowing(bytes)},
        {"file, tiny blocks", PdfInput::openFile(dir / "sample", {16, 2})},
        {"file, default blocks", PdfInput::openFile(dir / "sample")},
    };
    const auto size = static_cast<std::int64_t>(bytes.size());
    for (const Kind& k : kinds) {
        for (std::int64_t limit : {size, size - 3, std::int64_t{17}, std::int64_t{0}}) {
            const PdfInput in = limit == size ? k.input : k.input.first(limit);
            const auto n = static_cast<std::size_t>(limit);
            ASSERT_EQ(in.size(), limit) << k.name;
            EXPECT_EQ(in.bytes(0, limit), Bytes(bytes.begin(), bytes.begin() + limit)) << k.name;
            EXPECT_EQ(in.bytes(limit - 5, 100).size(), std::min<std::size_t>(n, 5)) << k.name;
            for (std::string_view needle : {"endstream", " obj", "%%EOF", "x"}) {
                const auto expected = naiveFind(bytes, needle, n);
                std::vector<std::int64_t> found;
                in.forEachOccurrence(needle, [&](std::int64_t at) { found.push_back(at); });
                EXPECT_EQ(found, expected) << k.name << " " << needle << " " << limit;
                std::vector<std::int64_t> stepped;
                for (auto at = in.find(needle); at; at = in.find(needle, *at + 1))
                    stepped.push_back(*at);
                EXPECT_EQ(stepped, expected) << k.name << " " << needle << " " << limit;
            }
            Bytes out(4);
            EXPECT_THROW(in.read(limit - 2, out), PdfReadError) << k.name;
            PdfInputCursor cursor(in);
            for (std::int64_t i = 0; i + 11 <= limit; i += 7) {
                EXPECT_EQ(cursor[i], bytes[static_cast<std::size_t>(i)]) << k.name << " " << i;
                EXPECT_EQ(cursor.text(i, i + 11),
                          std::string_view(reinterpret_cast<const char*>(bytes.data()) + i, 11))
                    << k.name << " " << i;
            }
        }
        // The parser over the input, across blocks.
        PdfParser p(k.input, 0);
        EXPECT_EQ(p.word(), "endstream") << k.name;
        EXPECT_EQ(p.integer(), 0) << k.name;
        EXPECT_EQ(p.object().asRef(), nullptr) << k.name;
    }
}

TEST(PdfInput, OpeningFailsWithTheSystemsReason) {
    test::TempDir dir;
    for (const auto& path : {dir / "missing.pdf", dir.path()}) {
        try {
            PdfInput::openFile(path);
            ADD_FAILURE() << path;
        } catch (const PdfReadError& e) {
            EXPECT_FALSE(e.message().empty()) << path;
        }
    }
}

// A file that becomes shorter after it was opened gives PdfReadError, never other bytes.
TEST(PdfInput, AFileThatShrinksFailsToRead) {
    test::TempDir dir;
    const Bytes bytes = sample();
    test::writeFile(dir / "f", bytes);
    const PdfInput in = PdfInput::openFile(dir / "f", {16, 2});
    std::filesystem::resize_file(dir / "f", 100);
    EXPECT_EQ(in.bytes(0, 100), Bytes(bytes.begin(), bytes.begin() + 100));
    EXPECT_THROW(in.bytes(90, 20), PdfReadError);
    PdfInputCursor cursor(in);
    EXPECT_THROW(cursor[500], PdfReadError);
}

// A reader of a large file holds only its block cache: the whole file is read (the structure, the
// header index of a repair, a search for "endstream") without holding it.
TEST(PdfInput, AReaderOfALargeFileHoldsOnlyItsCache) {
    test::TempDir dir;
    const auto path = dir / "large.pdf";
    constexpr std::int64_t kData = std::int64_t{24} << 20;
    std::vector<std::int64_t> offsets;
    {
        std::ofstream out(path, std::ios::binary);
        std::string text = "%PDF-1.7\n";
        auto obj = [&](const std::string& body) {
            offsets.push_back(static_cast<std::int64_t>(text.size()));
            text += body;
        };
        obj("1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n");
        obj("2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n");
        obj("3 0 obj <</Type /Page /Parent 2 0 R /Contents 4 0 R>> endobj\n");
        // A wrong Length: the end is found by a search through the data.
        obj("4 0 obj <</Length 5>>\nstream\n");
        out << text;
        const std::string line(1023, 'x');
        for (std::int64_t i = 0; i < kData / 1024; ++i) out << line << '\n';
        text = "\nendstream\nendobj\n";
        out << text;
        out << text;
        const auto xref = static_cast<std::int64_t>(out.tellp());
        std::string table = "xref\n0 5\n0000000000 65535 f\r\n";
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            char entry[24];
            // Object 3 listed at a wrong offset: found again by the header scan.
            std::snprintf(entry, sizeof entry, "%010lld 00000 n\r\n",
                          static_cast<long long>(i == 2 ? 1 : offsets[i]));
            table += entry;
        }
        out << table << "trailer\n<</Size 5 /Root 1 0 R>>\nstartxref\n"
            << std::to_string(xref) << "\n%%EOF\n";
    }
    const PdfInput::FileOptions options;
    const std::size_t bound = options.blockSize * options.maxBlocks;
    PdfReader reader(PdfInput::openFile(path, options));
    EXPECT_EQ(reader.pages().size(), 1u);  // object 3 by the scan
    const PdfObject four = reader.objectWithoutStreamData(4);
    EXPECT_TRUE(four.asStream());
    EXPECT_LE(reader.input().cachedBytes(), bound);
    EXPECT_TRUE(reader.object(17).isNull());
    EXPECT_LE(reader.input().cachedBytes(), bound);
    EXPECT_GT(reader.input().size(), kData);
}

}  // namespace
}  // namespace tavremul
