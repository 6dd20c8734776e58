#pragma once

// The differences a later revision may have from a signed one (see PdfRevisionDiff), as a table:
// each rule is a named function that says whether it explains one difference, given where it
// stands, the values before and after, the signed revision's certification (/DocMDP /P) and the
// later revisions' signatures and document timestamps. A difference no rule explains is a
// change. What the rules name is what later signing steps write:
//
// - the trailer's bookkeeping: /Size, /Prev, /XRefStm, an /ID given where there was none and the
//   second (changing) half of the identifier;
// - validation data (/DSS) and the developer extensions that announce it (/Extensions /ESIC,
//   /ADBE);
// - new signature fields and their widgets (in /AcroForm /Fields and a page's /Annots), a
//   prepared signature field's /V set by a later signature or document timestamp and that
//   field's appearance, and what signers write beside them in the form (/SigFlags, a /DA where
//   there was none, a form created for them, a new default resource no earlier field names);
// - the modification date and producer in /Info and in the XMP packet (whose other properties
//   are compared by their parsed content);
// - under certification levels 2 and 3, form filling (a field's /V, its widgets' /AP and /AS);
// - under level 3, annotations other than widgets, which the caller reports apart.
//
// Under level 1 a new signature field counts only when a document timestamp signs it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfRevisionDiff.h"

namespace tavremul::PdfAllowedChanges {

struct Context {
    PdfReader& before;
    PdfReader& after;
    std::optional<int> certification;  // the signed revision's /DocMDP /P, if certified
    const PdfModificationCheck::Later& later;
    const PdfRevisionDiff::Result& diff;
};

struct Rule {
    std::string_view name;
    bool (*explains)(const Context&, const PdfRevisionDiff::Difference&);
    // A change the certification permits that a reader should still be shown.
    bool shown = false;
};

// The table, in the order it is asked.
std::span<const Rule> rules();

// The first rule that explains the difference; null when none does.
const Rule* explain(const Context& context, const PdfRevisionDiff::Difference& difference);

// The difference told to a reader (localized): what changed and where.
std::string describe(const PdfRevisionDiff::Result& diff,
                     const PdfRevisionDiff::Difference& difference);

// Whether two XMP packets hold the same properties apart from those that tools rewriting a
// signed file's metadata update (modification and metadata dates, producer, instance id and
// history). Packets that do not parse, or declare a document type, are the same only byte for
// byte.
bool sameMetadata(ByteView before, ByteView after);

}  // namespace tavremul::PdfAllowedChanges
