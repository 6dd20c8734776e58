// Opens arbitrary bytes with the PDF reader and walks every page and every object, decoding each
// stream and writing each object back. Every malformed file must end in PdfSyntaxError: no crash,
// no hang, no unbounded memory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

using namespace tavremul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        PdfReader reader(Bytes(data, data + size));
        (void)reader.nextObjectNumber();
        try {
            for (const PdfReader::Page& page : reader.pages()) {
                if (page.mediaBox[0] > page.mediaBox[2] || page.mediaBox[1] > page.mediaBox[3])
                    std::abort();  // boxes are normalised
                if (const PdfObject* contents = page.dict.get("Contents")) {
                    try {
                        const PdfObject c = reader.resolve(*contents);
                        if (const PdfStream* s = c.asStream())
                            (void)reader.decode(s->dict, s->data);
                    } catch (const PdfSyntaxError&) {
                    }
                }
            }
        } catch (const PdfSyntaxError&) {
        }
        // Every object by number; a failure of one leaves the reader usable for the next.
        for (const auto& [num, entry] : reader.entries()) {
            try {
                const PdfObject o = reader.object(num);
                Bytes out;
                PdfWriter::write(o, out);
                if (const PdfStream* s = o.asStream()) {
                    (void)reader.decode(s->dict, s->data);
                    (void)PdfWriter::streamObject(s->dict, s->data);
                }
                (void)reader.resolve(o);
            } catch (const PdfSyntaxError&) {
            }
        }
    } catch (const PdfSyntaxError&) {
    }
    return 0;
}
