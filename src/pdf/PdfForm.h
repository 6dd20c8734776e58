#pragma once

// The interactive form of a PDF revision as the verifier needs it: the nodes of the field tree
// (fields and their widgets) with what they inherit, and which field values are signatures.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"

namespace tavremul::PdfForm {

// A null object: the value of a node that neither has nor inherits one.
const PdfObject& noValue();

// One node of the field tree reached from the form's /Fields through /Kids. What it has or
// inherits is seen where the reader keeps it, not copied: a form may have hundreds of thousands.
struct Node {
    std::int64_t number = 0;  // its object number; 0 for a dictionary written in its parent
    const PdfDict* dict;      // the node's own dictionary, as the reader keeps it (never null)
    std::string_view type;    // the /FT name it has or inherits; empty when none
    // The /V it has or inherits, as stored (a reference stays one); never null.
    const PdfObject* value = &noValue();
    std::string name;     // the partial names from the top, joined with "."
    bool widget = false;  // a widget annotation (/Subtype /Widget)
};

// Every node of the newest revision's field tree, parents before their kids, each reference
// once. Bounded in depth; unreadable nodes are left out; failures of the reader's bounds (work
// budget, repair) pass through. The nodes point into the reader's objects: they are valid as long
// as the reader, and no dictionary is copied (a form may have hundreds of thousands of fields).
std::vector<Node> nodes(PdfReader& reader);

// What a field's value dictionary is, when it is one of the two things the verifier checks: a
// signature (/Type /Sig with a known /Filter and /SubFilter) or a document timestamp
// (/Type /DocTimeStamp, /SubFilter /ETSI.RFC3161, a known /Filter).
enum class ValueKind { signature, documentTimestamp };
std::optional<ValueKind> signatureKind(const PdfDict& value);

// The value of an entry a node may inherit (/FT, /V): its own, else its nearest parent's, read
// through `reader`; null when none.
PdfObject inherited(PdfReader& reader, const PdfDict& node, std::string_view key);

}  // namespace tavremul::PdfForm
