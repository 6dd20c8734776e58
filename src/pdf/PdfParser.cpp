/*
 * Turns the bytes of a PDF into objects by recursive descent, with a single cursor, pos, that the
 * reading methods share and move. object() skips white space and comments, then chooses a reader
 * by the next byte; arrays and dictionaries call it again one level deeper for their items.
 * Numbers and references go through a quick reading first, which puts the cursor back when it
 * declines, so that the general word reading can start from the same place. Damaged syntax ends in
 * a PdfSyntaxError that carries a position, and the cursor then stays where reading stopped. The
 * number conversions and the byte search work on their arguments alone and leave the cursor
 * untouched.
 */
#include "pdf/PdfParser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace tavremul {

namespace {

// Gives -1 for a byte that is no hexadecimal digit, so callers only test the sign.
int pdfParserHexDigit(std::uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Folds only A to Z, whatever the locale; all other bytes must match exactly.
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

PdfParser::PdfParser(ByteView b, std::int64_t p)
    : pos(p), bytes_(b), size_(static_cast<std::int64_t>(b.size())) {
    // A cursor outside the bytes stands at the end: every read then finds nothing.
    if (pos < 0 || pos > size_) pos = size_;
}

PdfParser::PdfParser(const PdfInput& input, std::int64_t p)
    : pos(p), bytes_(input), size_(input.size()) {
    if (pos < 0 || pos > size_) pos = size_;
}

// A comment is skipped up to its line end, which stays for the next round of the loop to take as
// white space. The cursor may come to rest at the end of the bytes, so callers test for that
// before they read.
void PdfParser::skipWhite() {
    const std::int64_t n = size_;
    while (pos < n) {
        const std::uint8_t b = bytes_[pos];
        if (isWhite(b)) {
            ++pos;
        } else if (b == '%') {
            while (pos < n && bytes_[pos] != '\n' && bytes_[pos] != '\r') ++pos;
        } else {
            break;
        }
    }
}

// The word is empty when the cursor meets a delimiter or the end, and a delimiter is not consumed.
// A caller that loops over words must therefore step past delimiters itself.
std::string_view PdfParser::wordView() {
    skipWhite();
    const std::int64_t start = pos;
    while (pos < size_) {
        const std::uint8_t b = bytes_[pos];
        if (endsWord(b)) break;
        ++pos;
    }
    return bytes_.text(start, pos);
}

std::string PdfParser::word() {
    return pdftext::sanitizeUtf8(wordView());
}

// The whole word must be an optional sign and decimal digits: "12.0", "+" and "--5" give nothing,
// and so does a value outside 64 bits.
std::optional<std::int64_t> PdfParser::parseInteger(std::string_view w) {
    if (w.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (w[0] == '+' || w[0] == '-') {
        negative = w[0] == '-';
        i = 1;
    }
    if (i == w.size()) return std::nullopt;
    for (std::size_t k = i; k < w.size(); ++k)
        if (w[k] < '0' || w[k] > '9') return std::nullopt;
    // Convert the magnitude as unsigned so that the most negative value still fits.
    std::uint64_t mag = 0;
    auto r = std::from_chars(w.data() + i, w.data() + w.size(), mag);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return std::nullopt;
    constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (mag > maxPos + 1) return std::nullopt;
        // The magnitude 9223372036854775808 has no positive 64-bit counterpart, so it cannot be
        // converted first and negated afterwards as the line below does.
        if (mag == maxPos + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(mag);
    }
    if (mag > maxPos) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// The result is an offset from the start of `bytes`, not from `from`. An empty needle is never
// found.
std::optional<std::size_t> PdfParser::find(ByteView bytes, std::string_view needle,
                                           std::size_t from) {
    const std::size_t n = needle.size();
    // `from` is checked before the subtraction, which is unsigned and would wrap if `from` lay
    // past the end.
    if (n == 0 || from > bytes.size() || bytes.size() - from < n) return std::nullopt;
    const std::uint8_t* base = bytes.data();
    const std::size_t last = bytes.size() - n;  // the last possible start
    const auto first = static_cast<std::uint8_t>(needle.front());
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen candidate starts at a time: those whose first and last bytes both match are
    // compared in full.
    const __m128i firstBytes = _mm_set1_epi8(static_cast<char>(needle.front()));
    const __m128i lastBytes = _mm_set1_epi8(static_cast<char>(needle.back()));
    // With 15 more starts after i, both 16-byte loads stay inside the bytes. For 20 bytes and a
    // needle of 5, last is 15: the round at i = 0 loads bytes 0 to 15 and 4 to 19. Testing i <=
    // last first keeps the unsigned difference from wrapping.
    while (i <= last && last - i >= 15) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(a, firstBytes), _mm_cmpeq_epi8(b, lastBytes))));
        // The lowest set bit is the earliest start, so taking the bits from the bottom returns the
        // first match. The step at the end of the loop clears the bit just tried.
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(base + i + bit, needle.data(), n) == 0) return i + bit;
            mask &= mask - 1;
        }
        i += 16;
    }
#endif
    // Takes the fewer than 16 starts that remain, or all of them where SSE2 is not available.
    for (; i <= last; ++i) {
        if (base[i] == first && std::memcmp(base + i, needle.data(), n) == 0) return i;
    }
    return std::nullopt;
}

// The sign is taken off first and applied at the end, since std::from_chars accepts no leading
// plus. The rest of the word must convert completely.
std::optional<double> PdfParser::parseReal(std::string_view w) {
    if (w.empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if (w[0] == '+' || w[0] == '-') {
        negative = w[0] == '-';
        i = 1;
    }
    std::string_view body = w.substr(i);
    if (body.empty()) return std::nullopt;
    // The C library's conversion also reads infinities, NaNs and hexadecimal numbers.
    if (asciiEqualsIgnoreCase(body, "inf") || asciiEqualsIgnoreCase(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (body.size() >= 3 && asciiEqualsIgnoreCase(body.substr(0, 3), "nan")) {
        std::string_view rest = body.substr(3);
        bool ok = rest.empty();
        // One byte cannot be both parentheses, so the text here has at least two and the length
        // minus two cannot wrap.
        if (!ok && rest.front() == '(' && rest.back() == ')') {
            ok = true;
            for (char c : rest.substr(1, rest.size() - 2)) {
                const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                   (c >= 'A' && c <= 'Z') || c == '_';
                if (!alnum) ok = false;
            }
        }
        if (!ok) return std::nullopt;
        return std::numeric_limits<double>::quiet_NaN();
    }
    auto fmt = std::chars_format::general;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        // std::from_chars does not accept the "0x" prefix, so it is removed here. It would accept
        // a minus after it, hence the check for a sign such as in "0x-1".
        fmt = std::chars_format::hex;
        body = body.substr(2);
        if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    } else if (body[0] == '+' || body[0] == '-') {
        return std::nullopt;  // a second sign
    }
    const char* first = body.data();
    const char* last = body.data() + body.size();
    double value = 0;
    auto r = std::from_chars(first, last, value, fmt);
    // A number followed by anything else is refused: "1.2.3" converts as 1.2 and stops before
    // ".3".
    if (r.ptr != last) return std::nullopt;
    // std::from_chars leaves the value unchanged when it is out of range, so 0 here would not tell
    // overflow from underflow. The wider type does: where long double has 80 bits, 1e400 fits in
    // it and becomes infinity as a double.
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow becomes infinity and underflow zero, as the C library does.
        long double wide = 0;
        auto rw = std::from_chars(first, last, wide, fmt);
        if (rw.ptr != last) return std::nullopt;
        // A number outside the range of long double as well gives no value.
        if (rw.ec == std::errc::result_out_of_range) return std::nullopt;
        value = static_cast<double>(wide);
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Accepts integers only. The word is already consumed when this throws, so the reported position
// is the one after it.
std::int64_t PdfParser::integer() {
    const std::string_view w = wordView();
    if (auto v = parseInteger(w)) return *v;
    throw PdfSyntaxError("number expected at " + std::to_string(pos), pos);
}

// Expects the cursor just after the slash and stops before the byte that ends the name. A slash
// with nothing after it gives an empty name.
std::string PdfParser::nameBody() {
    const std::int64_t n = size_;
    // Most names are plain ASCII without escapes: they are their own UTF-8 text.
    const std::int64_t start = pos;
    std::int64_t end = pos;
    while (end < n) {
        const std::uint8_t b = bytes_[end];
        if (endsWord(b)) break;
        if (b == '#' || b >= 0x80) {
            // Marks the quick path as failed. pos has not moved, so the loop below starts again at
            // the first byte of the name.
            end = -1;
            break;
        }
        ++end;
    }
    if (end >= 0) {
        pos = end;
        return std::string(bytes_.text(start, end));
    }
    std::string raw;
    while (pos < n) {
        const std::uint8_t b = cur();
        if (isWhite(b) || isDelimiter(b)) break;
        // An escape needs two hexadecimal digits: "A#20B" becomes "A B". Otherwise, as in "A#zz"
        // or a '#' too close to the end, the '#' stays as an ordinary byte.
        if (b == '#' && pos + 2 < n) {
            const int hi = pdfParserHexDigit(bytes_[pos + 1]);
            const int lo = pdfParserHexDigit(bytes_[pos + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                pos += 3;
                continue;
            }
        }
        raw.push_back(static_cast<char>(b));
        ++pos;
    }
    // Conversion waits until the escapes are resolved, so a high byte is treated alike whether it
    // was written directly or as an escape.
    return pdftext::latin1ToUtf8(raw);
}

// Expects the cursor on the opening parenthesis and leaves it after the matching closing one. The
// result is raw bytes, with no text encoding applied.
Bytes PdfParser::literalString() {
    ++pos;  // '('
    const std::int64_t n = size_;
    // Most strings hold no escape, parenthesis or line end: their bytes are the string.
    for (std::int64_t end = pos; end < n; ++end) {
        const std::uint8_t b = bytes_[end];
        if (b == ')') {
            const std::string_view text = bytes_.text(pos, end);
            pos = end + 1;
            return Bytes(text.begin(), text.end());
        }
        // pos still stands at the first byte of the string, so the general loop reads it again
        // from there. A string without an end also falls through to that loop, which reports it.
        if (b == '(' || b == '\\' || b == '\r') break;
    }
    Bytes out;
    // Counts the parenthesis already consumed. Balanced inner pairs belong to the string:
    // "(a(b)c)" gives a(b)c, and only the last one brings the count to zero.
    int depth = 1;
    while (pos < n) {
        const std::uint8_t b = cur();
        ++pos;
        if (b == '(') {
            ++depth;
            out.push_back(b);
        } else if (b == ')') {
            if (--depth == 0) return out;
            out.push_back(b);
        } else if (b == '\r') {
            // A carriage return, alone or with a line feed after it, counts as one line feed.
            out.push_back('\n');
            if (pos < n && cur() == '\n') ++pos;
        } else if (b == '\\') {
            if (pos >= n) break;
            const std::uint8_t e = cur();
            ++pos;
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'b':
                    out.push_back(0x08);
                    break;
                case 'f':
                    out.push_back(0x0C);
                    break;
                // A backslash before a line end continues the string on the next line, so neither
                // is stored.
                case '\n':
                    break;
                case '\r':
                    if (pos < n && cur() == '\n') ++pos;
                    break;
                default:
                    if (e >= '0' && e <= '7') {
                        int v = e - '0';
                        // Takes at most two more digits after the first, so "\0053" is the byte 5
                        // followed by the character 3. Three digits can exceed a byte; the mask
                        // below turns "\400", which is 256, into 0.
                        for (int k = 0; k < 2 && pos < n && cur() >= '0' && cur() <= '7'; ++k) {
                            v = v * 8 + (cur() - '0');
                            ++pos;
                        }
                        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
                    } else {
                        // For other characters only the backslash is dropped. Escaped parentheses
                        // and backslashes pass here too, so they are stored without changing the
                        // depth.
                        out.push_back(e);
                    }
            }
        } else {
            out.push_back(b);
        }
    }
    throw PdfSyntaxError("unterminated string", pos);
}

// Expects the cursor on '<'. `pending` holds the first digit of a pair, or -1 between pairs, so
// white space may separate even the two digits of one byte.
Bytes PdfParser::hexString() {
    ++pos;  // '<'
    Bytes out;
    int pending = -1;
    const std::int64_t n = size_;
    while (pos < n) {
        const std::uint8_t b = cur();
        ++pos;
        if (b == '>') {
            // An odd last digit is the high half of a byte whose low half is 0: <901FA> gives 90
            // 1F A0.
            if (pending >= 0) out.push_back(static_cast<std::uint8_t>(pending << 4));
            return out;
        }
        if (isWhite(b)) continue;
        const int d = pdfParserHexDigit(b);
        if (d < 0) throw PdfSyntaxError("bad hex string", pos - 1);
        if (pending < 0) {
            pending = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + d));
            pending = -1;
        }
    }
    throw PdfSyntaxError("unterminated hex string", pos);
}

// Reads exactly one object and leaves the cursor after it. The depth limit bounds the recursion,
// so deeply nested input ends in an exception instead of exhausting the stack.
PdfObject PdfParser::object(int depth) {
    if (depth > kMaxDepth) throw PdfSyntaxError("nesting too deep", pos);
    skipWhite();
    if (atEnd()) throw PdfSyntaxError("unexpected end", pos);
    switch (cur()) {
        case '(':
            return PdfObject::string(literalString());
        case ')':
        case '>':
        case ']':
        case '{':
        case '}':
            throw PdfSyntaxError("unexpected delimiter at " + std::to_string(pos), pos);
        case '/':
            ++pos;
            return PdfObject::name(nameBody());
        case '<':
            // Both dictionaries and hexadecimal strings open with '<', so the doubled form must be
            // tested first.
            if (at('<', '<')) return dictionary(depth);
            return PdfObject::string(hexString());
        case '[':
            return array(depth);
        default:
            if (auto plain = plainNumberOrReference()) return std::move(*plain);
            return wordObject();
    }
}

// The digits of an unsigned integer of at most 18 digits that ends the word at `from`: its value
// and where the word ends. Absent for anything else (a sign, a point, a letter, more digits).
std::optional<std::pair<std::int64_t, std::int64_t>> PdfParser::plainDigits(std::int64_t from) {
    std::int64_t end = from;
    std::int64_t value = 0;
    while (end < size_) {
        const std::uint8_t b = bytes_[end];
        if (b < '0' || b > '9') break;
        if (end - from == 18) return std::nullopt;  // a 19th digit could overflow
        value = value * 10 + (b - '0');
        ++end;
    }
    if (end == from) return std::nullopt;
    // The digits must be the whole word: "12.5" and "12abc" are left to the general reading.
    if (end < size_ && !endsWord(bytes_[end])) return std::nullopt;
    return std::make_pair(value, end);
}

// Most words of a file are plain integers and references ("12 0 R"): read without the general
// word machinery. Anything else is left to wordObject(), with the cursor where it was.
std::optional<PdfObject> PdfParser::plainNumberOrReference() {
    const std::int64_t start = pos;
    const auto num = plainDigits(pos);
    if (!num) return std::nullopt;
    const std::int64_t afterFirst = num->second;
    pos = afterFirst;
    skipWhite();
    if (const auto gen = plainDigits(pos)) {
        pos = gen->second;
        skipWhite();
        // The R must be a word of its own: in "1 0 RG" the result is the integer 1.
        if (pos < size_ && bytes_[pos] == 'R' && (pos + 1 >= size_ || endsWord(bytes_[pos + 1]))) {
            ++pos;
            return PdfObject::ref(num->first, gen->first);
        }
    } else if (pos < size_ && (bytes_[pos] == '+' || bytes_[pos] == '-' ||
                               (bytes_[pos] >= '0' && bytes_[pos] <= '9'))) {
        // "12 +0 R" is a reference to the general reading, so returning 12 here would change the
        // result.
        pos = start;  // a signed or long second number: the general reading decides
        return std::nullopt;
    }
    // Gives back what was read ahead. In "[1 2 3]" the 2 has been read as a possible generation,
    // and the array must still find it as its next item.
    pos = afterFirst;
    return PdfObject::integer(num->first);
}

// Expects the cursor on "<<". A repeated key keeps the place of its first appearance but takes the
// last value, and repeatedKey records that this happened.
PdfObject PdfParser::dictionary(int depth) {
    pos += 2;  // "<<"
    PdfDict dict;
    // Large dictionaries find repeated keys through an index, so that parsing stays linear; small
    // ones use the setter directly.
    std::unordered_map<std::string, std::size_t> keyIndex;
    for (;;) {
        skipWhite();
        if (atEnd()) throw PdfSyntaxError("unterminated dictionary", pos);
        if (cur() == '>') {
            if (at('>', '>')) {
                pos += 2;
                dict.entries.shrink_to_fit();  // many dictionaries are kept
                return PdfObject::dict(std::move(dict));
            }
            throw PdfSyntaxError("bad dictionary end", pos);
        }
        // A key is a name, read straight into its text; anything else is read as an object only
        // to fail the way it fails.
        std::string name;
        // The depth test keeps this shortcut in step with object(): a key one level too deep goes
        // through the other branch and fails there.
        if (cur() == '/' && depth + 1 <= kMaxDepth) {
            ++pos;
            name = nameBody();
        } else {
            const std::int64_t keyAt = pos;
            const PdfObject key = object(depth + 1);
            if (!key.asName()) throw PdfSyntaxError("dictionary key", keyAt);
            name = *key.asName();
        }
        skipWhite();
        PdfObject value;
        // A last key without a value, as in "<</A>>", is kept with a default-constructed object.
        if (!at('>', '>')) value = object(depth + 1);
        if (dict.entries.size() < 32) {
            if (PdfObject* known = dict.get(name)) {
                dict.repeatedKey = true;
                *known = std::move(value);
            } else {
                if (dict.entries.empty()) dict.entries.reserve(8);
                dict.entries.emplace_back(std::move(name), std::move(value));
            }
            continue;
        }
        // Built once, when a pair arrives after 32 entries are stored. Entries are never removed
        // while parsing, so from then on each pair comes this way. The index holds positions,
        // which stay valid when the vector moves its storage.
        if (keyIndex.empty()) {
            for (std::size_t i = 0; i < dict.entries.size(); ++i)
                keyIndex.emplace(dict.entries[i].first, i);
        }
        // `name` is copied into the index here because it is moved into the entries afterwards.
        // The position passed is the one a new entry will get; for a known key nothing is inserted
        // and `it` leads to the existing entry.
        auto [it, added] = keyIndex.emplace(name, dict.entries.size());
        if (added) {
            dict.entries.emplace_back(std::move(name), std::move(value));
        } else {
            dict.repeatedKey = true;
            dict.entries[it->second].second = std::move(value);
        }
    }
}

PdfObject PdfParser::array(int depth) {
    ++pos;  // '['
    PdfArray items;
    for (;;) {
        skipWhite();
        if (atEnd()) throw PdfSyntaxError("unterminated array", pos);
        if (cur() == ']') {
            ++pos;
            // A long list (a form's fields, a page's annotations) is kept: not at up to twice
            // its size; nor a list of one or two (a field's one widget kid) at room for four.
            const std::size_t spare = items.capacity() - items.size();
            // With room for 4, one item leaves 3 spare and is trimmed, while three items leave 1
            // and are not. A hundred items with room for 128 leave 28, which is not worth a
            // reallocation.
            if (spare > 64 || (spare >= 2 && items.size() <= 2)) items.shrink_to_fit();
            return PdfObject::array(std::move(items));
        }
        if (items.empty()) items.reserve(4);  // most arrays are short: a rectangle, a reference
        items.push_back(object(depth + 1));
    }
}

// A keyword, a number or a reference ("num gen R").
PdfObject PdfParser::wordObject() {
    const std::string_view w = wordView();
    if (w == "true") return PdfObject::boolean(true);
    if (w == "false") return PdfObject::boolean(false);
    if (w == "null") return PdfObject::null();
    if (auto num = parseInteger(w)) {
        // A negative number cannot begin a reference, so the words after it are not looked at.
        if (*num >= 0) {
            const std::int64_t afterFirst = pos;
            const std::string_view w2 = wordView();
            if (auto gen = parseInteger(w2); gen && *gen >= 0) {
                if (wordView() == "R") return PdfObject::ref(*num, *gen);
            }
            // The next words did not complete a reference, so the cursor returns to just after the
            // first number and they are read again as objects of their own.
            pos = afterFirst;
        }
        return PdfObject::integer(*num);
    }
    if (!w.empty()) {
        const char c = w[0];
        // parseReal() also accepts words such as "inf" and "nan", so the first byte must look
        // numeric. An integer too large for 64 bits ends up here as well and becomes a real:
        // 100000000000000000000 is read as 1e20.
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
            if (auto d = parseReal(w)) return PdfObject::real(*d);
        }
    }
    std::u32string chars = pdftext::decodeUtf8(w);
    // The word is shortened after decoding, by whole characters, so the message cannot end in the
    // middle of a UTF-8 sequence.
    if (chars.size() > 20) chars.resize(20);
    std::string shown;
    for (char32_t cp : chars) pdftext::appendUtf8(shown, cp);
    throw PdfSyntaxError("unexpected token '" + shown + "' at " + std::to_string(pos), pos);
}

}  // namespace tavremul
