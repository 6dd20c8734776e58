// The incremental-update writer: objects appended after the input, a cross-reference section of
// the input's own kind chained by /Prev, checked by reading the result back and by qpdf.

#include "pdf/PdfUpdate.h"

#include <gtest/gtest.h>

#include <string>

#include "PdfIncrementalFixture.h"
#include "TestSupport.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

namespace tavremul {
namespace {

using test::makePdf;
using test::pdfBytes;
using test::pdfText;

// Builds a small three-page PDF in each pass, with either kind of cross-reference section and with
// or without a final newline, and updates it. A PdfReader on the input feeds PdfUpdate, add queues
// objects, and finish returns just the bytes to append. That tail means nothing alone, so it is
// joined to the input before a new PdfReader and qpdf judge the result. The result then becomes
// the input of another update, and header lengths are checked apart.
Bytes joined(const Bytes& input, const Bytes& tail) {
    Bytes out = input;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Anything qpdf prints to stderr fails the test as well as a nonzero exit code, so warnings count
// as errors.
void expectQpdfClean(const Bytes& pdf) {
    test::TempDir dir;
    const auto path = dir.path() / "out.pdf";
    test::writeFile(path, ByteView(pdf));
    const test::ProcessResult r = test::run({"qpdf", "--check", path.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

Bytes body(const std::string& text) {
    return pdfBytes(text);
}

TEST(PdfUpdate, AppendsObjectsWithASectionOfTheInputsKind) {
    struct Case {
        bool xrefStream;
        bool finalNewline;
    };
    for (const Case c :
         {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.xrefStream ? "stream" : "table") +
                     (c.finalNewline ? "" : ", no final newline"));
        const Bytes input = makePdf(test::threePageObjects(), test::threePageTrailer(),
                                    c.xrefStream, c.finalNewline);
        PdfReader reader(input);
        PdfUpdate update(reader);
        ASSERT_EQ(update.nextNumber, reader.nextObjectNumber());
        // The caller takes a number by advancing nextNumber itself; add does the same work for new
        // and existing numbers.
        const std::int64_t fresh = update.nextNumber++;
        update.add({fresh, 0}, body("<</Note (first)>>"));
        // Redefining object 1 supersedes the input's catalog, so /Pages has to be repeated or the
        // page tree would be lost.
        update.add({1, 0}, body("<</Type /Catalog /Pages 2 0 R /Extra true>>"));
        // Adding the same number again replaces the pending entry and moves it to the end.
        update.add({fresh, 0}, body("<</Note (second)>>"));
        ASSERT_EQ(update.pending.size(), 2u);
        update.leading.insert(1);

        const PdfUpdate::Finished tail = update.finish(input);
        // The separating newline belongs to the tail but lies before `base`: an unterminated input
        // of 1000 bytes gives base 1001, and the first object header starts at index 1 of the
        // tail.
        const std::int64_t newline = c.finalNewline ? 0 : 1;
        EXPECT_EQ(tail.base, static_cast<std::int64_t>(input.size()) + newline);
        if (!c.finalNewline) {
            EXPECT_EQ(tail.bytes.front(), '\n');
        }
        // The leading object comes first, right at `base`.
        const std::string text = pdfText(tail.bytes);
        EXPECT_EQ(text.substr(static_cast<std::size_t>(newline), 8), "1 0 obj\n");

        const Bytes out = joined(input, tail.bytes);
        PdfReader back(out);
        EXPECT_EQ(back.lastSectionIsStream(), c.xrefStream);
        // Searching with the leading newline keeps a number such as 12 from matching inside 112,
        // and the +1 steps over it. For a table the first "xref\n" is the section, since
        // "startxref" follows later.
        const std::size_t section =
            c.xrefStream ? text.find("\n" + std::to_string(fresh + 1) + " 0 obj\n") + 1
                         : text.find("xref\n");
        EXPECT_EQ(back.startxref(), static_cast<std::int64_t>(input.size() + section));
        const PdfObject note = back.object(fresh);
        ASSERT_TRUE(note.asDict());
        EXPECT_EQ(*note.asDict()->get("Note")->asString(), pdfBytes("second"));
        EXPECT_TRUE(back.object(1).asDict()->has("Extra"));
        EXPECT_EQ(back.pages().size(), 3u);
        EXPECT_EQ(*back.trailer().get("Info")->asRef(), (PdfRef{10, 0}));
        EXPECT_TRUE(back.trailer().get("ID")->asArray());
        EXPECT_NE(text.find("/Prev " + std::to_string(reader.startxref())), std::string::npos);
        if (c.xrefStream) {
            // The stream took the next number and /Size is one more than it.
            EXPECT_EQ(update.nextNumber, fresh + 2);
            EXPECT_NE(text.find("/Size " + std::to_string(fresh + 2)), std::string::npos);
            EXPECT_NE(text.find("/W [1 4 2]"), std::string::npos);
        } else {
            // A table is not an object, so it uses up no number and /Size is one more than the
            // last number added.
            EXPECT_EQ(update.nextNumber, fresh + 1);
            EXPECT_NE(text.find("xref\n1 1\n"), std::string::npos);
            EXPECT_NE(text.find("\n" + std::to_string(fresh) + " 1\n"), std::string::npos);
            EXPECT_NE(text.find("trailer\n<</Size " + std::to_string(fresh + 1)),
                      std::string::npos);
        }
        EXPECT_EQ(text.substr(text.size() - 7), "\n%%EOF\n");
        expectQpdfClean(out);

        // A second update on top chains to the first.
        PdfReader second(out);
        // This update must be read from and joined to `out`, not `input`, because its offsets
        // count from the start of the whole earlier file.
        PdfUpdate again(second);
        again.add({fresh, 0}, body("<</Note (third)>>"));
        const Bytes twice = joined(out, again.finish(out).bytes);
        PdfReader third(twice);
        EXPECT_EQ(*third.object(fresh).asDict()->get("Note")->asString(), pdfBytes("third"));
        expectQpdfClean(twice);
    }
}

TEST(PdfUpdate, HeaderLengths) {
    EXPECT_EQ(PdfUpdate::headerLength(false, {7, 0}), 8);  // "7 0 obj\n"
    EXPECT_EQ(PdfUpdate::headerLength(true, {7, 0}), 9);
    // Five digits, a space, five digits and the five characters of " obj\n" make 16.
    EXPECT_EQ(PdfUpdate::headerLength(false, {12345, 65535}), 16);
}

}  // namespace
}  // namespace tavremul
