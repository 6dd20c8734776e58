// The whole-file rewriter over arbitrary bytes: load, stamp the first page, turn every page,
// drop what is unreachable, write; then copy every page into a new document and redraw the first
// as a form. Only ToolError (a file the rewriter refuses) and, for a form, PdfSyntaxError (a
// content filter the engine cannot decode) may come out, and everything written must read back
// with the same number of pages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf/PdfReader.h"
#include "pdf/stamp/PdfStamp.h"
#include "tools/core/PdfPageCopy.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"
#include "tools/core/ToolError.h"

using namespace tavremul;

namespace {

void mustReadBack(const Bytes& written, std::size_t pages) {
    try {
        PdfReader again(written);
        if (again.pages().size() != pages) std::abort();
        (void)PdfRewrite::fromBytes(written);
    } catch (const PdfSyntaxError&) {
        std::abort();
    } catch (const ToolError&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PdfRewrite doc = PdfRewrite::blank();
    try {
        doc = PdfRewrite::fromBytes(Bytes(data, data + size));
    } catch (const ToolError&) {
        return 0;
    }
    if (!doc.pages.empty()) {
        const PdfReader::Page& page = doc.pages.front();
        const std::string name = doc.addExtGState(page, 0.25);
        doc.overlay(page, [&](double w, double h) {
            return "/" + name + " gs 0 0 " + PdfStamp::pdfNumber(w) + " " + PdfStamp::pdfNumber(h) +
                   " re S\n";
        });
    }
    for (const PdfReader::Page& page : doc.pages) {
        const int rotation = doc.rotation(page);
        if (rotation < 0 || rotation >= 360) std::abort();
        PdfDict d = doc.dict(page.ref);
        d.set("Rotate", PdfObject::integer((rotation + 90) % 360));
        doc.store(page.ref, std::move(d));
    }
    doc.dropUnreachable();
    mustReadBack(doc.bytes(), doc.pages.size());

    PdfRewrite copy = PdfRewrite::blank();
    PdfPageCopy pages(copy, doc, PdfTools::chosenPages(ToolPages::all, doc.pages.size()));
    pages.appendPages();
    if (!doc.pages.empty()) {
        try {
            const PdfRef form = pages.pageAsForm(0);
            copy.addPage(
                {0, 0, 595, 842},
                PdfDict({{"XObject", PdfObject::dict(PdfDict({{"P", PdfObject::ref(form)}}))}}),
                toBytes("/P Do\n"));
        } catch (const PdfSyntaxError&) {
        }
    }
    mustReadBack(copy.bytes(), copy.pageTreeCount());
    return 0;
}
