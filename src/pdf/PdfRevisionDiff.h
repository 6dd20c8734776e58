#pragma once

// Every difference between two revisions of one PDF file, found by walking everything reachable
// from the trailer of each in parallel, by path: the catalog (its pages first), the document
// information and whatever they reach, directly written or indirect alike. Values are compared
// exactly: an integer is not a real of the same value, names are compared as the parser decodes
// them (#-escapes), streams by their dictionaries and their decoded content. Nothing is left out
// by name; a reference that only points back at the object holding it (an annotation's /P at the
// page whose /Annots lists it, a /Parent at the node whose /Kids lists it) is not followed there
// because that pair is being compared already.
//
// The walk is iterative and memoised: each pair of objects is compared once, however shared or
// cyclic the graph, and each costs one object of the readers' work budget. An object whose
// cross-reference entry is the same in both revisions reads the same in both: its own values are
// not compared again, only what it references is followed (each such object once). There is no
// depth limit that stops looking; a budget that runs out ends the walk with PdfBudgetExceeded,
// so a file too large to judge is refused, never accepted. A dictionary of a changed object that
// gives a key twice, or a reference under another generation than its object is listed with,
// throws PdfAmbiguous.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"

namespace tavremul::PdfRevisionDiff {

// One step of a path from the trailer. The values there are resolved (references followed) and
// point into the readers' objects; null where the path does not exist in that revision.
struct Node {
    std::int32_t parent = -1;  // -1 for the trailer
    std::string key;           // a dictionary key, or empty for an array element
    std::int64_t index = -1;   // an array element's index (in the revision that has it)
    const PdfObject* before = nullptr;
    const PdfObject* after = nullptr;
    // The object numbers the values were reached through, when they were references.
    std::optional<std::int64_t> beforeNum, afterNum;
};

struct Difference {
    enum class Kind {
        changed,  // another value (another kind, scalar or array length)
        added,    // a key or an array element only the later revision has
        removed,  // a key or an array element only the signed revision has
        content,  // a stream's decoded content
    };
    Kind kind = Kind::changed;
    std::int32_t node = 0;
};

struct Result {
    std::deque<Node> nodes;  // nodes[0] is the trailer; a deque: walks make hundreds of thousands
    std::vector<Difference> differences;
    // What nodes point at that no reader holds (the merged trailers and what they hold
    // directly): kept as long as the nodes.
    std::deque<PdfObject> held;

    // The path of a node as text: "Root/AcroForm/Fields[3]/V", "Info/ModDate", "Trailer/ID[1]".
    std::string path(std::int32_t node) const;
    // The nodes from the trailer's child down to `node`.
    std::vector<std::int32_t> chain(std::int32_t node) const;
};

struct Options {
    // Whether objects whose entries are the same in both revisions are taken as they are (their
    // references still followed). Off, every pair is compared value by value: the tests compare
    // the two.
    bool sameEntriesAreSame = true;
};

// `before` reads the signed revision, `after` a later one of the same file. Failures of the
// readers pass through.
Result compare(PdfReader& before, PdfReader& after, Options options = {});

}  // namespace tavremul::PdfRevisionDiff
