#include "tools/core/XmlDocument.h"

#include <libxml/parser.h>

#include <climits>

namespace tavremul::XmlDocument {

Ptr parse(ByteView bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // libxml2's global set-up must run once before threads parse at the same time.
    static const bool initialized = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialized;
    const Owned<xmlParserCtxt> context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    Ptr doc(xmlCtxtReadMemory(context.get(), reinterpret_cast<const char*>(bytes.data()),
                              static_cast<int>(bytes.size()), "content.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || !context->wellFormed) return nullptr;
    return doc;
}

std::string_view localName(const xmlNode* node) {
    if (!node || !node->name) return {};
    return reinterpret_cast<const char*>(node->name);
}

}  // namespace tavremul::XmlDocument
