// The readers of outside documents of the document tools: arbitrary bytes as an ODT's or a
// UDF's content.xml and as a whole package, and as an archive entry name. Only ToolError and
// ZipError may come out, and a name that passes the extraction checks must be a clean relative
// path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/SafeExtraction.h"
#include "foundation/ZipPackage.h"
#include "tools/core/OdfText.h"
#include "tools/core/ToolError.h"
#include "tools/core/UdfDocument.h"

using namespace tavremul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        (void)OdfText::textOfContent(bytes);
    } catch (const ToolError&) {
    }
    try {
        (void)UdfDocument::textOfContent(bytes);
    } catch (const ToolError&) {
    }
    try {
        (void)OdfText::textOfPackage(Bytes(data, data + size));
    } catch (const ToolError&) {
    } catch (const ZipPackage::ZipError&) {
    }

    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (const auto path = SafeExtraction::entryPath(name)) {
        for (const std::string& c : path->components) {
            if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
                c.find('\\') != std::string::npos || c.find('\0') != std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
