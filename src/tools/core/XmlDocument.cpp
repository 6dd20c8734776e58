#include "tools/core/XmlDocument.h"

#include "foundation/Error.h"
#include "signature/XmlSupport.h"

namespace tavremul::XmlDocument {

Ptr parse(ByteView bytes) {
    // The one safe way into libxml2 (no network, no entities); a document that does not parse is
    // simply none for the tools.
    try {
        return XmlSupport::parse(bytes);
    } catch (const Error&) {
        return nullptr;
    }
}

std::string_view localName(const xmlNode* node) {
    if (!node || !node->name) return {};
    return reinterpret_cast<const char*>(node->name);
}

}  // namespace tavremul::XmlDocument
