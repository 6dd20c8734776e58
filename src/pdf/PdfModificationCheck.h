#pragma once

// Whether the incremental updates appended after a signed revision of a PDF file only add what
// later signing steps add: signature fields and their widgets, their appearances, the
// interactive form and the catalog's reference to it, the document security store with its
// validation data, and later signatures and document timestamps. Any other change (page
// content, resources, other annotations, removed objects) changes what the signer saw.
// Fields that were already signed in the signed revision stay exactly as they were: the field,
// its widgets with their rectangle, flags and appearances (and all the appearances draw), and
// its signature value. The form may only gain fields, signature flags and the default
// appearance and resources of new fields; it may not gain an XML form or an order to
// regenerate appearances.

#include <cstddef>

#include "foundation/Bytes.h"

namespace tavremul::PdfModificationCheck {

// `file` is the whole file; the signed revision is its first `signedEnd` bytes. True when
// nothing after them changes the document beyond the signing additions listed above; also true
// when only white space follows. A file whose structure cannot be read gives false. Never
// throws.
bool onlySigningChanges(ByteView file, std::size_t signedEnd) noexcept;

}  // namespace tavremul::PdfModificationCheck
