/*
 * Looks up, replaces and removes dictionary entries by scanning one vector in order, and converts
 * between PDF string bytes and UTF-8 text. The pair constructor and both set() overloads go
 * through the same lookup, which is what keeps a key from being stored twice. text() and
 * textValue() are the two directions of the string conversion: well-formed text that text()
 * writes, as plain ASCII or as UTF-16 behind FE FF, comes back from textValue() unchanged.
 */
#include "pdf/PdfObject.h"

#include <algorithm>
#include <cmath>

#include "foundation/Utf8.h"

namespace tavremul {

// ---- PdfDict ---------------------------------------------------------------------------------

PdfDict::PdfDict() = default;
// Defaulted here and not in the class, because Entry holds a PdfObject by value and that type is
// only declared where PdfDict is defined.
PdfDict::PdfDict(const PdfDict&) = default;
PdfDict::PdfDict(PdfDict&&) noexcept = default;
PdfDict& PdfDict::operator=(const PdfDict&) = default;
PdfDict& PdfDict::operator=(PdfDict&&) noexcept = default;
PdfDict::~PdfDict() = default;

std::size_t PdfDict::size() const {
    return entries.size();
}
bool PdfDict::empty() const {
    return entries.empty();
}

// The pairs A=1, B=2, A=3 give the entries A=3, B=2.
PdfDict::PdfDict(std::vector<Entry> pairs) {
    for (auto& [key, value] : pairs) set(std::move(key), std::move(value));
}

namespace {

// Keys are short and mostly differ in length or first letter: those are compared first.
bool sameKey(const std::string& a, std::string_view b) {
    // The b.empty() test comes before a[0] and b[0]: two empty keys match, and the first character
    // of an empty view must not be read.
    return a.size() == b.size() && (b.empty() || (a[0] == b[0] && a.compare(b) == 0));
}

}  // namespace

const PdfObject* PdfDict::get(std::string_view key) const {
    for (const auto& e : entries)
        if (sameKey(e.first, key)) return &e.second;
    return nullptr;
}

PdfObject* PdfDict::get(std::string_view key) {
    for (auto& e : entries)
        if (sameKey(e.first, key)) return &e.second;
    return nullptr;
}

// The pointer from get() is used at once, since appending may move the entries and leave older
// pointers dangling.
void PdfDict::set(std::string key, PdfObject value) {
    if (PdfObject* existing = get(key)) {
        *existing = std::move(value);
        return;
    }
    entries.emplace_back(std::move(key), std::move(value));
}

void PdfDict::set(std::string key, std::optional<PdfObject> value) {
    if (value)
        set(std::move(key), std::move(*value));
    else
        remove(key);
}

// Stops at the first match; erase() invalidates the iterator, so the loop could not simply go on.
void PdfDict::remove(std::string_view key) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            entries.erase(it);
            return;
        }
    }
}

// ---- text helpers ----------------------------------------------------------------------------

namespace pdftext {

void appendUtf8(std::string& out, char32_t cp) {
    utf8::append(out, cp);
}

std::u32string decodeUtf8(std::string_view s) {
    return utf8::decode(s);
}

std::string sanitizeUtf8(std::string_view bytes) {
    return utf8::lenient(bytes);
}

std::string latin1ToUtf8(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(bytes);  // ASCII is its own UTF-8
    }
    std::string out;
    out.reserve(bytes.size());
    // The cast matters where char is signed: byte E9 must become U+00E9 (UTF-8 C3 A9), not a
    // negative number widened to a huge code point.
    for (char c : bytes) appendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace pdftext

// ---- PdfObject -------------------------------------------------------------------------------

PdfObject PdfObject::text(std::string_view utf8) {
    bool printable = true;
    for (char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        // Control characters fail this test too, so a text with a tab or a line break is written
        // as UTF-16.
        if (b < 0x20 || b > 0x7E) {
            printable = false;
            break;
        }
    }
    if (printable) return string(Bytes(utf8.begin(), utf8.end()));
    Bytes out{0xFE, 0xFF};
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    };
    for (char32_t cp : pdftext::decodeUtf8(utf8)) {
        // Code points above U+FFFF take two units: U+1F600 gives v = F600, hence D83D and DE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return string(std::move(out));
}

std::optional<std::int64_t> PdfObject::intValue() const {
    if (auto* i = asInt()) return *i;
    if (auto* d = asReal()) {
        // The bound also keeps the cast defined, as a double outside the integer's range may not
        // be converted; -2.7 gives -2.
        if (std::isfinite(*d) && std::fabs(*d) < 1e15) return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<std::string> PdfObject::textValue() const {
    const Bytes* b = asString();
    if (!b) return std::nullopt;
    const Bytes& s = *b;
    std::string out;
    if (s.size() >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
        // The division drops an odd byte at the end, so both bytes of each unit read below exist.
        const std::size_t units = (s.size() - 2) / 2;
        for (std::size_t k = 0; k < units; ++k) {
            const char32_t u = (char32_t(s[2 + 2 * k]) << 8) | s[3 + 2 * k];
            if (u >= 0xD800 && u <= 0xDBFF) {
                // A high surrogate without its partner becomes U+FFFD and the next unit is still
                // read on its own; with it, D83D DE00 gives 10000 + F400 + 200 = 1F600 (hex).
                if (k + 1 < units) {
                    const char32_t lo = (char32_t(s[4 + 2 * k]) << 8) | s[5 + 2 * k];
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        pdftext::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                        ++k;
                        continue;
                    }
                }
                pdftext::appendUtf8(out, 0xFFFD);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                pdftext::appendUtf8(out, 0xFFFD);
            } else {
                pdftext::appendUtf8(out, u);
            }
        }
        return out;
    }
    if (s.size() >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
        return pdftext::sanitizeUtf8(
            std::string_view(reinterpret_cast<const char*>(s.data()) + 3, s.size() - 3));
    }
    return pdftext::latin1ToUtf8(
        std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace tavremul
