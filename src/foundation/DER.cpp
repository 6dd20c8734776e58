/*
 * Reads and writes DER, the tag, length and content form used by certificates and signatures.
 * Reading goes through readHeader, which checks that a definite length stays inside the given
 * bytes before anything is copied; malformed framing throws DERError. The writers build content
 * first and pass it to tlv, so nested structures are made from the inside out. reencode joins both
 * sides: it reads input that may use indefinite lengths and writes those parts again with definite
 * ones.
 */
#include "foundation/DER.h"

#include <algorithm>
#include <charconv>

#include "foundation/DateFormat.h"
#include "foundation/Utf8.h"

namespace tavremul::DER {

namespace {

[[noreturn]] void derMalformed() {
    throw DERError();
}

// Both positions are offsets into the bytes given to readHeader, not into the element.
struct DerHeader {
    std::uint8_t tag = 0;
    bool indefinite = false;
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;  // meaningless when indefinite
};

// Reads identifier and length at `p`. With `allowIndefinite`, length octet 0x80 is reported
// instead of rejected. Checks that a definite content lies inside the bytes.
DerHeader readHeader(ByteView bytes, std::size_t p, bool allowIndefinite) {
    // The bounds checks here subtract from the size rather than add to the position, so a huge
    // length cannot wrap around and pass. Two octets are the least an element can have.
    if (p >= bytes.size() || bytes.size() - p < 2) derMalformed();
    DerHeader h;
    h.tag = bytes[p];
    const std::uint8_t first = bytes[p + 1];
    std::size_t length = 0;
    std::size_t start = p + 2;
    if (first < 0x80) {
        length = first;
    } else if (first == 0x80) {
        if (!allowIndefinite) derMalformed();
        h.indefinite = true;
        h.contentStart = start;
        return h;
    } else {
        // In the long form the low seven bits say how many length octets follow: 82 01 00 has two
        // of them and means 256. More than four are refused, which keeps the length within 32
        // bits.
        const std::size_t n = first & 0x7F;
        if (n > 4) derMalformed();
        if (bytes.size() - start < n) derMalformed();
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | bytes[start + i];
        start += n;
    }
    if (bytes.size() - start < length) derMalformed();
    h.contentStart = start;
    h.contentEnd = start + length;
    return h;
}

void append(Bytes& out, ByteView more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Appends `value` in base 128, most significant group first, high bit on all but the last.
void appendBase128(Bytes& out, std::uint64_t value) {
    // Ten groups of 7 bits are enough for 64 bits. They are collected lowest first and written in
    // reverse: 840 is 6 * 128 + 72, so it comes out as 86 48.
    std::uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1) out.push_back(static_cast<std::uint8_t>(groups[--count] | 0x80));
    out.push_back(groups[0]);
}

// Unbounded non-negative number as little-endian limbs of base 10^9, for object identifier arcs
// that do not fit 64 bits (UUID arcs under 2.25 have 128).
struct Decimal {
    static constexpr std::uint32_t base = 1000000000;
    std::vector<std::uint32_t> limbs{0};

    // Multiplies by mul and adds add in one pass. The product of a limb below 10^9 and a 32-bit
    // factor, plus the carry, fits 64 bits; what is left of the carry becomes new top limbs.
    void mulAdd(std::uint32_t mul, std::uint32_t add) {
        std::uint64_t carry = add;
        for (auto& limb : limbs) {
            std::uint64_t v = std::uint64_t(limb) * mul + carry;
            limb = static_cast<std::uint32_t>(v % base);
            carry = v / base;
        }
        while (carry != 0) {
            limbs.push_back(static_cast<std::uint32_t>(carry % base));
            carry /= base;
        }
    }
    // Only called with a value >= n.
    void subtract(std::uint32_t n) {
        // Takes n from the lowest limb and borrows one from the next while a limb goes negative,
        // then zero limbs at the top are dropped so that printing starts with a real digit.
        std::int64_t borrow = n;
        for (auto& limb : limbs) {
            std::int64_t v = std::int64_t(limb) - borrow;
            borrow = 0;
            if (v < 0) {
                v += base;
                borrow = 1;
            }
            limb = static_cast<std::uint32_t>(v);
            if (borrow == 0) break;
        }
        while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    }
    void appendTo(std::string& out) const {
        char buffer[16];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, limbs.back());
        out.append(buffer, r.ptr);
        // Limbs below the top one are padded to nine digits, or inner zeros would be lost: the
        // limbs {5, 1} print as "1000000005".
        for (std::size_t i = limbs.size() - 1; i-- > 0;) {
            r = std::to_chars(buffer, buffer + sizeof buffer, limbs[i]);
            const std::size_t digits = static_cast<std::size_t>(r.ptr - buffer);
            out.append(9 - digits, '0');
            out.append(buffer, r.ptr);
        }
    }
};

void appendNumber(std::string& out, std::uint64_t v) {
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

void appendTwoDigits(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>('0' + (v / 10) % 10));
    out.push_back(static_cast<std::uint8_t>('0' + v % 10));
}

}  // namespace

std::optional<std::int64_t> Node::intValue() const {
    // More than eight octets cannot fit the result and count as absent, as does any tag other than
    // INTEGER. The octets are read high first, so 01 00 gives 256.
    if (tag != 0x02 || content.size() > 8) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t b : content) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

std::optional<std::string> Node::oidString() const {
    if (tag != 0x06 || content.empty()) return std::nullopt;
    std::string out;
    bool first = true;
    std::uint64_t small = 0;  // the subidentifier while it fits comfortably in 64 bits
    std::optional<Decimal> big;
    for (std::uint8_t b : content) {
        const std::uint32_t group = b & 0x7F;
        if (big) {
            big->mulAdd(128, group);
        } else if (small >> 56 != 0) {
            big.emplace();
            // Move the 64-bit prefix into the unbounded form, then continue there.
            big->limbs = {static_cast<std::uint32_t>(small % Decimal::base),
                          static_cast<std::uint32_t>((small / Decimal::base) % Decimal::base),
                          static_cast<std::uint32_t>(small / Decimal::base / Decimal::base)};
            while (big->limbs.size() > 1 && big->limbs.back() == 0) big->limbs.pop_back();
            big->mulAdd(128, group);
        } else {
            small = (small << 7) | group;
        }
        if (b & 0x80) continue;  // more groups follow
        // A complete subidentifier.
        if (first) {
            // The first subidentifier packs two arcs as 40 * first + second. 42 gives "1.2". The
            // first arc is at most 2 and only under 2 may the second exceed 39, so everything from
            // 80 up belongs to 2: 1079 gives "2.999".
            first = false;
            if (big) {
                out += "2.";
                big->subtract(80);
                big->appendTo(out);
            } else if (small < 80) {
                appendNumber(out, small / 40);
                out += '.';
                appendNumber(out, small % 40);
            } else {
                out += "2.";
                appendNumber(out, small - 80);
            }
        } else {
            out += '.';
            if (big)
                big->appendTo(out);
            else
                appendNumber(out, small);
        }
        // Each subidentifier starts from zero in the small form, even after one that needed the
        // big form.
        small = 0;
        big.reset();
    }
    // Still set when every octet had its high bit on, so that not even the first number ended.
    if (first) return std::nullopt;  // no complete subidentifier
    return out;
}

// Reads one element at the offset. The node owns copies: raw has the header and content, content
// only the value, so it does not depend on the input's lifetime. next is where a following sibling
// begins; indefinite lengths are refused.
ReadResult read(ByteView bytes, std::size_t offset) {
    const DerHeader h = readHeader(bytes, offset, false);
    ReadResult r;
    r.node.tag = h.tag;
    r.node.raw.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(h.contentEnd));
    r.node.content.assign(bytes.begin() + static_cast<std::ptrdiff_t>(h.contentStart),
                          bytes.begin() + static_cast<std::ptrdiff_t>(h.contentEnd));
    r.next = h.contentEnd;
    return r;
}

Node parse(ByteView bytes) {
    ReadResult r = read(bytes, 0);
    // The element must fill the input exactly; trailing bytes are an error here, whereas parseAll
    // reads them as the next element.
    if (r.next != bytes.size()) derMalformed();
    return std::move(r.node);
}

std::vector<Node> parseAll(ByteView bytes) {
    std::vector<Node> nodes;
    std::size_t offset = 0;
    // Empty input gives an empty list, and one malformed element throws away the whole list.
    while (offset < bytes.size()) {
        ReadResult r = read(bytes, offset);
        offset = r.next;
        nodes.push_back(std::move(r.node));
    }
    return nodes;
}

// Returns the element at offset with definite lengths and moves offset past it, which is how the
// loops below step from child to child. For example 30 80 02 01 05 00 00 becomes 30 03 02 01 05,
// and offset grows by 7.
Bytes reencode(ByteView bytes, std::size_t& offset, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error rather than an exhausted
    // stack. The outermost call is meant to pass 0.
    if (depth > 63) derMalformed();
    if (offset >= bytes.size() || bytes.size() - offset < 2) derMalformed();
    const std::uint8_t tag = bytes[offset];
    // Low bits all set announce a tag number in further octets, which the one-octet tag used here
    // cannot hold.
    if ((tag & 0x1F) == 0x1F) derMalformed();
    const bool constructed = (tag & 0x20) != 0;
    const DerHeader h = readHeader(bytes, offset, true);

    if (h.indefinite) {
        // Only constructed elements may have an indefinite length, because its end is found by
        // walking whole children.
        if (!constructed) derMalformed();
        Bytes content;
        std::size_t p = h.contentStart;
        for (;;) {
            if (p >= bytes.size() || bytes.size() - p < 2) derMalformed();  // no end of contents
            // Two zero octets where a child would start close the element. Zeros inside a child
            // are not mistaken for them, since each child is consumed whole.
            if (bytes[p] == 0 && bytes[p + 1] == 0) break;
            append(content, reencode(bytes, p, depth + 1));
        }
        // Skips the two closing octets, which have no place in the definite form.
        offset = p + 2;
        return tlv(tag, content);
    }

    const auto whole = bytes.subspan(offset, h.contentEnd - offset);
    if (!constructed) {
        offset = h.contentEnd;
        return Bytes(whole.begin(), whole.end());
    }
    // Children may not run past the parent's end: read them inside the parent only.
    const ByteView inside = bytes.first(h.contentEnd);
    Bytes content;
    content.reserve(h.contentEnd - h.contentStart);
    std::size_t p = h.contentStart;
    while (p < h.contentEnd) append(content, reencode(inside, p, depth + 1));
    offset = h.contentEnd;
    const auto original = bytes.subspan(h.contentStart, h.contentEnd - h.contentStart);
    // When no child changed, the element is returned as it was found, header included. Rebuilding
    // it could shorten a length written with more octets than needed: 30 81 03 02 01 05 stays as
    // it is. If a child did change, the parent's length must be computed anew.
    if (std::equal(content.begin(), content.end(), original.begin(), original.end()))
        return Bytes(whole.begin(), whole.end());
    return tlv(tag, content);
}

Bytes length(std::size_t n) {
    // Up to 127 the length is a single octet. Above that a count octet comes first: 300 is 01 2C,
    // so the result is 82 01 2C.
    if (n < 0x80) return Bytes{static_cast<std::uint8_t>(n)};
    Bytes octets;
    while (n != 0) {
        octets.insert(octets.begin(), static_cast<std::uint8_t>(n & 0xFF));
        n >>= 8;
    }
    octets.insert(octets.begin(), static_cast<std::uint8_t>(0x80 | octets.size()));
    return octets;
}

Bytes tlv(std::uint8_t tag, ByteView content) {
    Bytes out;
    // One tag octet and up to five length octets cover contents below 4 GiB; this is only a
    // reservation, and longer content would still be appended correctly.
    out.reserve(content.size() + 6);
    out.push_back(tag);
    append(out, length(content.size()));
    append(out, content);
    return out;
}

Bytes oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        std::size_t end = dotted.find('.', start);
        if (end == std::string_view::npos) end = dotted.size();
        const std::string_view piece = dotted.substr(start, end - start);
        std::uint64_t value = 0;
        if (!piece.empty()) {
            auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (r.ec == std::errc() && r.ptr == piece.data() + piece.size()) arcs.push_back(value);
        }
        start = end + 1;
    }
    Bytes content;
    if (!arcs.empty()) {
        // The first two arcs share one number: "1.2.840" gives 40 * 1 + 2 = 2A and then 86 48, so
        // the result is 06 03 2A 86 48.
        appendBase128(content, 40 * arcs[0] + (arcs.size() > 1 ? arcs[1] : 0));
        for (std::size_t i = 2; i < arcs.size(); ++i) appendBase128(content, arcs[i]);
    }
    return tlv(0x06, content);
}

// The elements must already be encoded; they are joined in the order given.
Bytes sequence(const std::vector<Bytes>& elements) {
    Bytes content;
    for (const auto& e : elements) append(content, e);
    return tlv(0x30, content);
}

// DER wants the elements of a SET OF in ascending order of their encodings, so the result does not
// depend on the caller's order. Pointers are sorted to avoid copying the elements, and duplicates
// are kept.
Bytes set(const std::vector<Bytes>& elements) {
    std::vector<const Bytes*> sorted;
    sorted.reserve(elements.size());
    for (const auto& e : elements) sorted.push_back(&e);
    // std::vector<uint8_t>'s ordering is octet by octet unsigned, a prefix first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Bytes* a, const Bytes* b) { return *a < *b; });
    Bytes content;
    for (const Bytes* e : sorted) append(content, *e);
    return tlv(0x31, content);
}

Bytes integer(std::int64_t n) {
    Bytes octets;
    auto v = static_cast<std::uint64_t>(n);
    for (int i = 7; i >= 0; --i) octets.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    // Minimal two's complement: drop a leading octet while it only repeats the sign.
    std::size_t skip = 0;
    // The last octet always stays, so 0 is 02 01 00. 128 keeps one zero octet, 02 02 00 80,
    // because 80 alone would read as negative; -1 shrinks to 02 01 FF.
    while (skip + 1 < octets.size() && ((octets[skip] == 0x00 && !(octets[skip + 1] & 0x80)) ||
                                        (octets[skip] == 0xFF && (octets[skip + 1] & 0x80))))
        ++skip;
    return tlv(0x02, ByteView(octets).subspan(skip));
}

// Takes a big-endian magnitude, such as a serial number or key part, of any length. Leading zeros
// go, and empty or all-zero input becomes a single 00.
Bytes unsignedInteger(ByteView magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    Bytes content;
    if (skip == magnitude.size()) {
        content.push_back(0);
    } else {
        // A set high bit would make the number negative, so a zero octet goes in front: 80 is
        // written as 02 02 00 80.
        if (magnitude[skip] & 0x80) content.push_back(0);
        append(content, magnitude.subspan(skip));
    }
    return tlv(0x02, content);
}

Bytes utcTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds down also before 1970, where a plain cast would round a fraction up to the next
    // second.
    const DateFormat::CivilTime t =
        DateFormat::civilTime(floor<std::chrono::seconds>(time).time_since_epoch().count());
    Bytes content;
    // Adding 100 before the second remainder keeps the two digits non-negative even for a negative
    // year.
    appendTwoDigits(content, static_cast<unsigned>(((t.year % 100) + 100) % 100));
    appendTwoDigits(content, t.month);
    appendTwoDigits(content, t.day);
    appendTwoDigits(content, t.hour);
    appendTwoDigits(content, t.minute);
    appendTwoDigits(content, t.second);
    content.push_back('Z');
    return tlv(0x17, content);
}

const Bytes& null() {
    // Built once on first use, so the returned reference stays valid for callers that keep it
    // while the program runs.
    static const Bytes value{0x05, 0x00};
    return value;
}

std::string utf8Text(ByteView bytes) {
    return utf8::lenient(bytes);
}

}  // namespace tavremul::DER
