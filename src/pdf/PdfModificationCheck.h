#pragma once

// Whether the incremental updates appended after a signed revision of a PDF file change what a
// viewer or a printer shows or does, and whether the file reads the same for every reader.
//
// The signed revision and the later one are compared by value, as views (see PdfView): page by
// page, annotation by annotation, field by field, and the catalog's behaviour. What may differ is
// listed positively: signature fields and their widgets added (showing an appearance only when a
// later signature, not a document timestamp, signs them), prepared signature fields signed,
// validation data (it is no part of any view), and form values with the appearances that show them
// where a certification permits filling in the form. A certification (/DocMDP, of a signature
// that verified) of level 1 permits only validation data, document timestamps and the dates and
// producer that tools adding them rewrite; level 2 also form filling and signing; level 3 also
// annotations, which are reported apart when they change what a page shows. Everything else,
// however it is reached, is a change, named with its page.
// Beside the views, every object the two revisions reach is compared value by value
// (PdfRevisionDiff), and each difference must be one the table of allowed changes names
// (PdfAllowedChanges): nothing a view leaves out goes unjudged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfView.h"

namespace tavremul::PdfModificationCheck {

// The later revisions' signatures and document timestamps: the object numbers of their
// dictionaries.
struct Later {
    std::unordered_set<std::int64_t> signatures;
    std::unordered_set<std::int64_t> timestamps;
    // The signature dictionaries, of any revision, whose value verified: only these certify. A
    // certification the catalog's /Perms merely names grants nothing.
    std::unordered_set<std::int64_t> verified;
};

struct Verdict {
    // `permittedButShown`: every change is one the certification permits, but some change what
    // a page shows (annotations added, changed or removed under /P 3): the document no longer
    // shows what was certified. Not forged, and not what was signed either.
    enum class Kind { unchanged, modified, ambiguous, permittedButShown };
    Kind kind = Kind::unchanged;
    std::string reason;  // localized; what changed and where, or why the file reads two ways
    // Changes the certification permits that a reader should still be shown (annotations under
    // /P 3), localized; they do not make the verdict `modified`.
    std::vector<std::string> permitted{};
};

// The certification a revision's view holds: the level the claims of signatures that verified
// (`later.verified`) grant, the strictest of them, and whether they differ.
struct Certification {
    std::optional<int> level;
    bool ambiguous = false;
};
Certification certificationOf(const PdfView& view, const Later& later);

// `before` reads the signed revision, `after` the whole file. A structure of the later revision
// that cannot be read counts as a change; the readers' work budget and repair failures pass
// through as the readers throw them. `memo`, when given, is what the views of this file's
// revisions share (it must not outlive the two readers).
Verdict judge(PdfReader& before, PdfReader& after, const Later& later, PdfViewMemo* memo = nullptr);

// The bytes from `from` to the end of the reader's file are a clean sequence of incremental
// updates: indirect objects, cross-reference tables and streams, trailers, "startxref" lines and
// comments, nothing else; every object there is listed by an entry of the reader's sections
// (and every entry and section at or after `from` lies at such an object or table), and every
// stream there has its stated length. A reader that repairs files by scanning for objects would
// otherwise show objects no cross-reference names. `reader` must be strict.
bool updatesAreClean(PdfReader& reader, std::size_t from);

// Whether a repairing reader would read the file's updates from `from` on as the verifier does:
// the last object header of each number there (found by scanning, as such readers do) is the one
// the newest cross-reference entry lists, with the same generation; every entry there leads to a
// header of its own number and generation; no entry or section lies inside a signature's
// Contents string (`contents`: [start, end) ranges); the file ends with a startxref line and an
// end-of-file marker within its last kilobyte. Absent when so, else the reason (localized).
std::optional<std::string> ambiguity(
    PdfReader& newest, std::size_t from,
    std::span<const std::pair<std::int64_t, std::int64_t>> contents);

// The same over a whole file: the signed revision is its first `signedEnd` bytes, the later
// signatures those of the whole file's form whose dictionaries lie after them. Never throws.
bool onlySigningChanges(ByteView file, std::size_t signedEnd) noexcept;

}  // namespace tavremul::PdfModificationCheck
