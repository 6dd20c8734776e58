#pragma once

// The work one verification of a PDF file may spend, in three measures summed over every reader
// it opens: bytes decompressed from streams, cross-reference entries and objects parsed, and
// cross-reference sections read. The allowance grows with the file and has a fixed floor, so a
// small file built to be expensive (chained Flate bombs, thousands of sections) ends quickly with
// a clear reason while large genuine files verify. Once exceeded, every further charge fails
// again: a reader that swallows one parse failure cannot go on with half its data unnoticed.

#include <cstddef>
#include <cstdint>

#include "pdf/PdfObject.h"

namespace tavremul {

// Thrown when a charge exceeds the budget. A PdfSyntaxError, so that every path that ends a
// reader's work on damaged input also ends it here.
class PdfBudgetExceeded : public PdfSyntaxError {
public:
    PdfBudgetExceeded()
        : PdfSyntaxError("work budget exceeded", "pdf_work_budget_exceeded", std::nullopt,
                         std::nullopt) {}
};

class PdfWorkBudget {
public:
    // The allowance for a file of `fileSize` bytes.
    static PdfWorkBudget forFile(std::size_t fileSize);

    PdfWorkBudget(std::uint64_t decodedBytes, std::uint64_t objects, std::uint64_t sections)
        : decodedLeft_(decodedBytes), objectsLeft_(objects), sectionsLeft_(sections) {}

    // Each throws PdfBudgetExceeded when the amount does not fit into what is left.
    void chargeDecoded(std::uint64_t bytes) { charge(decodedLeft_, bytes); }
    void chargeObjects(std::uint64_t count) { charge(objectsLeft_, count); }
    void chargeSections(std::uint64_t count) { charge(sectionsLeft_, count); }

    // Decompressed bytes still allowed: the output limit of the next decompression.
    std::uint64_t decodedLeft() const { return exceeded_ ? 0 : decodedLeft_; }
    bool exceeded() const { return exceeded_; }

private:
    void charge(std::uint64_t& left, std::uint64_t amount) {
        if (exceeded_ || amount > left) {
            exceeded_ = true;
            throw PdfBudgetExceeded();
        }
        left -= amount;
    }

    std::uint64_t decodedLeft_;
    std::uint64_t objectsLeft_;
    std::uint64_t sectionsLeft_;
    bool exceeded_ = false;
};

}  // namespace tavremul
