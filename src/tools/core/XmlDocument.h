#pragma once

// libxml2 parsing for the text readers of documents from outside: no network, no DTD loading,
// no entity substitution (an entity's text is never read, an external entity never fetched),
// white space kept, libxml2's default size and depth limits.

#include <libxml/tree.h>

#include <string_view>

#include "foundation/Bytes.h"
#include "signature/OwnedXml.h"

namespace tavremul::XmlDocument {

using Ptr = Owned<xmlDoc>;

// The parsed document, or null when the bytes are not well-formed XML.
Ptr parse(ByteView bytes);

// The element's name without its prefix.
std::string_view localName(const xmlNode* node);

inline bool isElement(const xmlNode* node, std::string_view name) {
    return node && node->type == XML_ELEMENT_NODE && localName(node) == name;
}

// The first element in document order, below and including `from`, for which `match` is true.
template <typename Match>
xmlNode* findFirst(xmlNode* from, const Match& match) {
    for (xmlNode* n = from; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (match(n)) return n;
        if (xmlNode* found = findFirst(n->children, match)) return found;
    }
    return nullptr;
}

}  // namespace tavremul::XmlDocument
