#include "pdf/PdfWorkBudget.h"

namespace tavremul {

PdfWorkBudget PdfWorkBudget::forFile(std::size_t fileSize) {
    const auto size = static_cast<std::uint64_t>(fileSize);
    // A genuine file decompresses to a few times its size and holds at most one object per few
    // bytes; a verification opens one reader per signed revision and one for the whole file, and
    // each of them reads the chain of sections before it. The factors leave room for files
    // signed many times; the floors for small files with large object streams.
    return PdfWorkBudget(/*decodedBytes=*/(std::uint64_t{64} << 20) + 32 * size,
                         /*objects=*/500'000 + 4 * size,
                         /*sections=*/2'000 + size / 64);
}

}  // namespace tavremul
