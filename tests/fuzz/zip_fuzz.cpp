// Reads an arbitrary archive, inflates every entry and rewrites it with one entry replaced; only
// ZipError may come out, and the rewritten archive must read back with the new entry last.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/ZipPackage.h"

using tavremul::Bytes;
using tavremul::ZipPackage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<ZipPackage> zip;
    try {
        zip.emplace(Bytes(data, data + size));
    } catch (const ZipPackage::ZipError&) {
        return 0;
    }
    for (const auto& entry : zip->entries) {
        try {
            const Bytes bytes = zip->contents(entry);
            if (entry.method == 8 && bytes.size() != entry.uncompressedSize) std::abort();
        } catch (const ZipPackage::ZipError&) {
        }
    }
    const std::string name = zip->entries.empty() ? "mimetype" : zip->entries.front().name;
    const Bytes replacement{'n', 'e', 'w'};
    try {
        const ZipPackage rewritten(
            zip->replacing(name, replacement, std::chrono::system_clock::time_point{}));
        if (rewritten.entries.empty() || rewritten.entries.back().name != name ||
            rewritten.contents(rewritten.entries.back()) != replacement) {
            std::abort();
        }
    } catch (const ZipPackage::ZipError&) {
    }
    return 0;
}
