#pragma once

// libxml2's handles as owning pointers (the scheme is foundation/Owned.h's). Every use of
// libxml2 in the engine takes its handles from here; the signature library is the lowest that
// links libxml2.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include "foundation/Owned.h"

namespace tavremul {

template <>
inline constexpr auto freeOf<xmlDoc> = &xmlFreeDoc;
template <>
inline constexpr auto freeOf<xmlParserCtxt> = &xmlFreeParserCtxt;

namespace owned_detail {
// xmlFree is a variable (or a macro) holding libxml2's allocator; this gives it an address.
inline void freeXmlText(xmlChar* text) {
    xmlFree(text);
}
}  // namespace owned_detail

// A string libxml2 allocated for the caller (xmlGetProp, xmlGetNsProp, xmlNodeGetContent).
using XmlText = Owned<xmlChar, owned_detail::freeXmlText>;

}  // namespace tavremul
