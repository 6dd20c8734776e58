/*
 * Cuts text to a length limit without splitting a character. Both public functions follow one
 * path: valid input that already fits is copied out at once, other input is repaired, and if it is
 * still too long Boundaries is stepped forward until the limit stops it. Cuts fall on offsets that
 * Boundaries returned, or at zero.
 */
#include "support/TextClip.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "foundation/Utf8.h"

namespace tavremul::TextClip {

namespace {

// Walks the character boundaries of well-formed UTF-8 text, as byte offsets. Should ICU's break
// iterator be unavailable (no data), code points stand in for characters.
class Boundaries {
public:
    static constexpr std::size_t end = std::string::npos;

    // The text is read in place, so it must outlive this object. ICU calls do nothing once status
    // holds an error, so one check at the end covers them all.
    explicit Boundaries(const std::string& text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_SUCCESS(status)) ubrk_setUText(iterator_, utext_, &status);
        icu_ = U_SUCCESS(status);
        if (icu_) ubrk_first(iterator_);
    }
    ~Boundaries() {
        if (iterator_) ubrk_close(iterator_);
        if (utext_) utext_close(utext_);
    }
    Boundaries(const Boundaries&) = delete;
    Boundaries& operator=(const Boundaries&) = delete;

    // The boundary after the next character; `end` after the last one.
    std::size_t next() {
        if (icu_) {
            const int32_t boundary = ubrk_next(iterator_);
            // ICU signals the end with a negative value; other results are byte offsets, because
            // the UText is opened over UTF-8.
            return boundary < 0 ? end : static_cast<std::size_t>(boundary);
        }
        if (position_ >= text_.size()) return end;
        const auto decoded = utf8::decodeAt(text_, position_);
        // At least one byte is consumed, so the walk ends even where nothing decodes.
        position_ += decoded.length ? decoded.length : 1;
        return position_;
    }

private:
    const std::string& text_;
    UText* utext_ = nullptr;
    UBreakIterator* iterator_ = nullptr;
    bool icu_ = false;
    std::size_t position_ = 0;
};

}  // namespace

std::string characters(std::string_view input, std::size_t limit) {
    // Every character takes at least one byte.
    if (input.size() <= limit && utf8::isValid(input)) return std::string(input);
    const std::string text = utf8::lenient(input);
    // Measured again because repair can change the length.
    if (text.size() <= limit) return text;
    Boundaries boundaries(text);
    std::size_t cut = 0;
    for (std::size_t count = 0; count < limit; ++count) {
        cut = boundaries.next();
        if (cut == Boundaries::end) return text;
    }
    return text.substr(0, cut);
}

std::string bytes(std::string_view input, std::size_t limit) {
    if (input.size() <= limit && utf8::isValid(input)) return std::string(input);
    const std::string text = utf8::lenient(input);
    if (text.size() <= limit) return text;
    Boundaries boundaries(text);
    std::size_t cut = 0;
    // For "aé€" and a limit of 4 the boundaries are 1, 3 and 6, so the cut stays at 3 and "aé"
    // remains. A first character wider than the limit leaves an empty result.
    for (std::size_t next = boundaries.next(); next != Boundaries::end && next <= limit;
         next = boundaries.next())
        cut = next;
    return text.substr(0, cut);
}

}  // namespace tavremul::TextClip
