#pragma once

// Tokenizer and recursive parser of PDF syntax over an input (in memory or a file read in blocks)
// or a byte array held by the caller. A parser is a plain cursor: create one at any offset, read
// tokens, then read `pos` to know where they ended.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"

namespace tavremul {

class PdfParser {
public:
    // The deepest nesting of arrays and dictionaries that can hold objects is kMaxDepth.
    static constexpr int kMaxDepth = 99;

    PdfParser(ByteView bytes, std::int64_t pos = 0);
    PdfParser(const PdfInput& input, std::int64_t pos = 0);

    std::int64_t pos = 0;

    // Bytes the parser reads.
    std::int64_t size() const { return size_; }
    // The byte at `offset` (0 <= offset < size()).
    std::uint8_t byteAt(std::int64_t offset) { return bytes_[offset]; }

    // Skips white space and comments.
    void skipWhite();
    // Skips white space and comments, then takes the bytes up to the next delimiter or white
    // space as UTF-8 text (ill-formed bytes replaced). Empty on a delimiter or at the end.
    std::string word();
    // A word read as a decimal integer; fails with "number expected at <pos>".
    std::int64_t integer();
    // One direct object at the cursor; top-level callers pass depth 0.
    PdfObject object(int depth = 0);

    // Byte classes of the syntax.
    static bool isWhite(std::uint8_t b) { return (kClasses[b] & kWhite) != 0; }
    static bool isDelimiter(std::uint8_t b) { return (kClasses[b] & kDelimiter) != 0; }
    // White space or a delimiter: where a word ends.
    static bool endsWord(std::uint8_t b) { return (kClasses[b] & (kWhite | kDelimiter)) != 0; }
    // Decimal integer: optional sign, then digits only, within 64 bits.
    static std::optional<std::int64_t> parseInteger(std::string_view word);
    // A floating-point number written the way the C library's conversion reads it (decimal or
    // hexadecimal, optional sign); independent of the process locale.
    static std::optional<double> parseReal(std::string_view word);

    // Start of the first occurrence of `needle` in `bytes` at or after `from`; absent when there
    // is none. A plain byte search, fast enough to run over whole files.
    static std::optional<std::size_t> find(ByteView bytes, std::string_view needle,
                                           std::size_t from = 0);

private:
    static constexpr std::uint8_t kWhite = 1, kDelimiter = 2;
    // The class of every byte, looked up rather than compared: the parser asks for each byte.
    static constexpr std::array<std::uint8_t, 256> kClasses = [] {
        std::array<std::uint8_t, 256> classes{};
        for (const std::uint8_t b : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) classes[b] = kWhite;
        for (const char c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) {
            classes[static_cast<std::uint8_t>(c)] = kDelimiter;
        }
        return classes;
    }();

    std::string_view wordView();
    std::string nameBody();
    Bytes literalString();
    Bytes hexString();
    PdfObject dictionary(int depth);
    PdfObject array(int depth);
    PdfObject wordObject();
    std::optional<PdfObject> plainNumberOrReference();
    std::optional<std::pair<std::int64_t, std::int64_t>> plainDigits(std::int64_t from);
    bool atEnd() const { return pos >= size_; }
    std::uint8_t cur() { return bytes_[pos]; }
    // The two bytes at the cursor are `a` and `b`.
    bool at(std::uint8_t a, std::uint8_t b) {
        return pos + 1 < size_ && bytes_[pos] == a && bytes_[pos + 1] == b;
    }

    PdfInputCursor bytes_;
    std::int64_t size_ = 0;
};

}  // namespace tavremul
