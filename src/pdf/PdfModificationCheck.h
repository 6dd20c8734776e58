#pragma once

// Whether the incremental updates appended after a signed revision of a PDF file only add what
// later signing steps add, so that every page still shows what the signer saw.
//
// What may change is decided by the role an object had in the signed revision, never by where a
// later update puts it (a content stream does not become validation data by being listed under
// /DSS): the catalog may change only its references to the form, the document security store and
// its extensions; the form may gain signature fields, signature flags and resources for new
// fields (new objects only); a page, or its annotation list, may gain signature widgets only; a
// prepared, unsigned signature field may change only by being signed by a later signature; the
// security store may change freely as long as nothing a page shows uses its objects, and it may
// hold only new objects or its own old ones. A new signature widget may show an appearance only
// when a later signature signs it. Everything else that an update touches (page content,
// resources, annotations and their appearances, form values, optional-content settings, an
// object replaced under its number, a removed object, encryption) makes the check fail.

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "foundation/Bytes.h"
#include "pdf/PdfReader.h"

namespace tavremul::PdfModificationCheck {

// `before` reads the signed revision, `after` the whole file. `laterSignatures` holds the object
// numbers of the signature and document-timestamp dictionaries that sign a later revision: a
// widget with a visible appearance is acceptable only as one of theirs. A structure that cannot
// be read counts as a change; the readers' work budget and repair failures pass through as the
// readers throw them.
bool onlySigningChanges(PdfReader& before, PdfReader& after,
                        const std::unordered_set<std::int64_t>& laterSignatures);

// The bytes from `from` to the end of the reader's file are a clean sequence of incremental
// updates: indirect objects, cross-reference tables and streams, trailers, "startxref" lines and
// comments, nothing else; every object there is listed by an entry of the reader's sections
// (and every entry and section at or after `from` lies at such an object or table), and every
// stream there has its stated length. A reader that repairs files by scanning for objects would
// otherwise show objects no cross-reference names. `reader` must be strict.
bool updatesAreClean(PdfReader& reader, std::size_t from);

// The same over a whole file: the signed revision is its first `signedEnd` bytes, the later
// signatures those of the whole file's form whose dictionaries lie after them. Never throws.
bool onlySigningChanges(ByteView file, std::size_t signedEnd) noexcept;

}  // namespace tavremul::PdfModificationCheck
