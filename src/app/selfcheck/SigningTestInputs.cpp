// The inputs of the signing self-test: the test certificate and its key, a plain PDF, a
// hand-signature image and a PDF whose cross-reference data is a compressed stream. The layouts
// are fixed; only keys, serials, dates and identifiers change from run to run.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/selfcheck/SigningSelfTest.h"
#include "foundation/Bytes.h"
#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "pdf/Flate.h"
#include "signature/SigningError.h"

namespace tavremul::selfcheck::SigningSelfTest {

namespace {

using Clock = std::chrono::system_clock;

// Writes only at the end, so out.size() just before a call is the file offset of what the call
// adds. The PDF builders below take their cross-reference offsets that way.
void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A count of 0 skips the generator and gives an empty array. A failing generator throws, so the
// zero-filled buffer is not handed out as random data.
Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw SigningError("random bytes");
    return out;
}

// A byte drawn uniformly from 1 to 255.
std::uint8_t randomNonZeroByte() {
    // Zero is drawn again rather than mapped to another value, which would make that value twice
    // as likely. About one draw in 256 is repeated.
    for (;;) {
        const std::uint8_t b = randomBytes(1)[0];
        if (b != 0) return b;
    }
}

// The key's public point in uncompressed X9.63 form (0x04, X, Y).
Bytes publicPoint(EVP_PKEY* key) {
    // The first call has no buffer and only reports the length, the second fills the buffer. An
    // uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes.
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) != 1)
        throw SigningError("public key");
    Bytes point(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1)
        throw SigningError("public key");
    point.resize(length);
    return point;
}

// ECDSA over a digest as the DER SEQUENCE { r, s } OpenSSL gives.
Bytes signDigestDER(EVP_PKEY* key, ByteView digest) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // With a null output the sign call reports the largest size a signature can have, not the size
    // of this one.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
        throw SigningError("ECDSA");
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1)
        throw SigningError("ECDSA");
    // DER drops leading zero bytes of r and s and adds one where the top bit is set, so the length
    // varies from signature to signature. Without this cut, unused bytes could follow the
    // SEQUENCE.
    signature.resize(length);
    return signature;
}

// ---- the hand-signature stroke ----

struct Point {
    double x;
    double y;
};

// A cubic Bézier point as a weighted sum of the four control points. The weights add up to 1, so t
// = 0 gives p0 and t = 1 gives p1. At t = 0.5 they are 0.125, 0.375, 0.375 and 0.125, which puts
// the middle of the first stroke curve at (161.25, 107.5).
Point cubic(Point p0, Point c1, Point c2, Point p1, double t) {
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * p0.x + b * c1.x + c * c2.x + d * p1.x, a * p0.y + b * c1.y + c * c2.y + d * p1.y};
}

double distanceToSegment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // Position of the nearest point along the line, 0 at a and 1 at b. A segment of no length
    // would divide by zero, so it counts as the point a.
    double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
    // Clamping measures beyond the ends from the end point itself, which is what makes the caps
    // round. For the segment (0,0) to (10,0) and the point (13,4), t = 1.3 becomes 1 and the
    // distance is 5.
    t = std::clamp(t, 0.0, 1.0);
    const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// ---- PDF pieces ----

// The page line in the standard Helvetica with WinAnsi encoding, where code 0x80 is re-mapped
// to the dotless i that WinAnsi lacks; "—" is WinAnsi 0x97.
std::string helveticaBytes(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (utf8.substr(i, 2) == "\xC4\xB1") {  // ı
            // This code works only together with the /Differences [128 /dotlessi] entry of the
            // font object in testPDF; change both or neither.
            out += '\x80';
            i += 2;
        } else if (utf8.substr(i, 3) == "\xE2\x80\x94") {  // —
            out += '\x97';
            i += 3;
        } else {
            // Any other character becomes a single question mark. The loop after it skips the
            // continuation bytes (10xxxxxx), so a three-byte letter does not turn into three
            // marks.
            out += '?';
            ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

std::string decimal(std::size_t n) {
    return std::to_string(n);
}

// "<length-prefixed stream object>": header, dictionary with /Length, data, trailer lines.
void streamObject(Bytes& out, int number, std::string_view dictionaryHead, ByteView data) {
    // The dictionary head must open with "<<" and stay open, because /Length and the closing ">>"
    // are added here. A bare "<<" with 20 bytes of data gives "<</Length 20>>".
    append(out, std::to_string(number) + " 0 obj\n");
    append(out, dictionaryHead);
    // /Length counts the data alone; the line feed written before "endstream" is not part of it.
    append(out, "/Length " + decimal(data.size()) + ">>\nstream\n");
    append(out, data);
    append(out, "\nendstream\nendobj\n");
}

}  // namespace

std::shared_ptr<EVP_PKEY> newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    if (!key) throw SigningError("P-384 key");
    // From here the shared pointer owns the key, and the last copy to go frees it.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Converts the DER signature to the fixed-width form: r and s are read out of the SEQUENCE and
// written side by side, each padded on the left with zeros.
Bytes signDigest(EVP_PKEY* key, ByteView digest) {
    const Bytes der = signDigestDER(key, digest);
    // d2i_ECDSA_SIG moves the pointer it is given, hence a separate variable instead of the
    // buffer's own pointer.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
    if (!sig) throw SigningError("ECDSA");
    // Bits rounded up to whole bytes: for P-384, (384 + 7) / 8 = 48, so the result has 96 bytes
    // even when r or s is a smaller number.
    const int width = (EVP_PKEY_get_bits(key) + 7) / 8;
    Bytes raw(static_cast<std::size_t>(2 * width));
    // BN_bn2binpad returns the width on success and -1 when the number does not fit. The r and s
    // pointers still belong to sig and must not be freed here.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), width) != width ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + width, width) != width)
        throw SigningError("ECDSA");
    return raw;
}

Bytes selfSignedCertificate(EVP_PKEY* key, std::string_view commonName) {
    // The clock is read once, so both ends of the validity period count from the same moment. The
    // hour before it leaves room for a clock that runs slightly behind.
    const Clock::time_point now = Clock::now();
    const Clock::time_point notBefore = now - std::chrono::seconds(3600);
    const Clock::time_point notAfter = now + std::chrono::seconds(2592000);

    Bytes serial(8);
    for (auto& b : serial) b = randomNonZeroByte();

    // One name serves as issuer and subject, as a self-signed certificate needs. Tag 0x0C is
    // UTF8String, which can carry the Turkish letters of the test name.
    const Bytes name = DER::sequence(
        {DER::set({DER::sequence({DER::oid("2.5.4.3"), DER::tlv(0x0C, bytesOf(commonName))})})});
    // Used twice below, inside the signed part and beside the signature; X.509 requires the two to
    // be equal.
    const Bytes algorithm = DER::sequence({DER::oid("1.2.840.10045.4.3.2")});
    // A BIT STRING starts with the number of unused bits, 0 here because the key fills whole
    // bytes. The signature further down gets the same leading byte.
    Bytes keyBits{0x00};
    append(keyBits, publicPoint(key));
    // The curve identifier is fixed to P-384, so a key on another curve would give a certificate
    // that contradicts its own public point.
    const Bytes publicKeyInfo =
        DER::sequence({DER::sequence({DER::oid("1.2.840.10045.2.1"), DER::oid("1.3.132.0.34")}),
                       DER::tlv(0x03, keyBits)});
    // The middle element is BOOLEAN TRUE, the critical mark. In the BIT STRING 03 02 06 C0, six
    // bits are unused and the top two are set: bit 0 is digitalSignature, bit 1 nonRepudiation.
    const Bytes extensions = DER::tlv(
        0xA3, DER::sequence({DER::sequence({DER::oid("2.5.29.15"), Bytes{0x01, 0x01, 0xFF},
                                            DER::tlv(0x04, Bytes{0x03, 0x02, 0x06, 0xC0})})}));
    // The order of the fields is fixed by X.509. The version is written as 2 because counting
    // starts at 0, so 2 means version 3.
    const Bytes toBeSigned = DER::sequence({
        DER::tlv(0xA0, DER::integer(2)),
        DER::unsignedInteger(serial),
        algorithm,
        name,
        DER::sequence({DER::utcTime(notBefore), DER::utcTime(notAfter)}),
        name,
        publicKeyInfo,
        extensions,
    });
    Bytes signatureBits{0x00};
    // The signature covers exactly the bytes of toBeSigned, which go unchanged into the
    // certificate below. It stays in DER form here, as X.509 expects, unlike the raw form of
    // signDigest.
    append(signatureBits, signDigestDER(key, Digest::sha256(toBeSigned)));
    return DER::sequence({toBeSigned, algorithm, DER::tlv(0x03, signatureBits)});
}

SignerIdentity testIdentity(const std::shared_ptr<EVP_PKEY>& key) {
    static constexpr std::string_view name = "Tavremul Test \xC4\xB0mzac\xC4\xB1";
    SignerIdentity identity;
    identity.certificateDER = selfSignedCertificate(key.get(), name);
    identity.isEC = true;
    identity.ownerName = std::string(name);
    // The lambda holds its own copy of the shared pointer, so the identity can go on signing after
    // the caller has let go of the key.
    identity.signHash = [key](ByteView digest) { return signDigest(key.get(), digest); };
    return identity;
}

Bytes testPDF(int pages) {
    // Zero or a negative count becomes one page.
    pages = std::max(pages, 1);
    Bytes out;
    // The comment line of four bytes above 127 marks the file as binary for programs that would
    // otherwise treat it as text.
    append(out, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    std::vector<std::size_t> offsets;  // of objects 1, 2, ...
    // Must run right before each object is written, and objects must be written in ascending
    // number, because the position in offsets stands for the object number.
    auto begin = [&] { offsets.push_back(out.size()); };

    begin();
    append(out, "1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n");
    begin();
    std::string kids;
    // Objects 1 to 3 are fixed, then each page takes two numbers, the page and its content. Two
    // pages give "4 0 R 6 0 R", with the contents in objects 5 and 7.
    for (int i = 0; i < pages; ++i) kids += (i ? " " : "") + std::to_string(4 + 2 * i) + " 0 R";
    append(out, "2 0 obj\n<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                    ">>\nendobj\n");
    begin();
    append(out,
           "3 0 obj\n<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding <</Type "
           "/Encoding /BaseEncoding /WinAnsiEncoding /Differences [128 /dotlessi]>>>>\nendobj\n");
    for (int page = 1; page <= pages; ++page) {
        const int pageObject = 4 + 2 * (page - 1);
        begin();
        append(out, std::to_string(pageObject) +
                        " 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources "
                        "<</Font <</F1 3 0 R>>>> /Contents " +
                        std::to_string(pageObject + 1) + " 0 R>>\nendobj\n");
        const std::string text = helveticaBytes(
            "Tavremul PAdES s\xC4\xB1namas\xC4\xB1 \xE2\x80\x94 sayfa " + std::to_string(page));
        // The text goes in as a hexadecimal string, so the bytes above 127 and characters such as
        // parentheses need no escaping.
        const std::string content = "BT\n/F1 18 Tf\n72 600 Td\n<" + hexString(bytesOf(text)) +
                                    "> Tj\nET\n0.9 0.93 0.97 rg\n72 300 451 200 re\nf\n";
        begin();
        streamObject(out, pageObject + 1, "<<", bytesOf(content));
    }

    const std::size_t xref = out.size();
    // The count includes entry 0, the head of the free list, so two pages with seven objects give
    // "0 8".
    append(out, "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n");
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        // A table entry must be exactly 20 bytes: ten digits, a blank, five digits, a blank, the
        // letter, a blank and the line feed. Offset 15 becomes "0000000015 00000 n ". Readers find
        // entries by multiplying, so another width would break the table.
        append(out, std::string(10 - number.size(), '0') + number + " 00000 n \n");
    }
    const std::string id = upperHexString(randomBytes(16));
    append(out, "trailer\n<</Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /ID [<" +
                    id + "> <" + id + ">]>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return out;
}

Bytes testHandSignaturePNG() {
    constexpr int width = 600, height = 240;
    constexpr double halfLine = 5;  // line width 10, round caps

    // The stroke in the drawing's own coordinates (origin bottom left, y up), flattened finely.
    std::vector<Point> polyline;
    const Point curves[2][4] = {{{30, 80}, {120, 260}, {200, -40}, {300, 120}},
                                {{300, 120}, {400, 260}, {480, 20}, {570, 150}}};
    for (const auto& c : curves) {
        // The second curve begins where the first ends, so its first point is left out. That gives
        // 401 + 400 = 801 points.
        for (int i = polyline.empty() ? 0 : 1; i <= 400; ++i)
            polyline.push_back(cubic(c[0], c[1], c[2], c[3], i / 400.0));
    }

    // Distance of every pixel centre to the stroke's spine, only near each segment.
    std::vector<double> distance(static_cast<std::size_t>(width * height), 1e9);
    for (std::size_t i = 1; i < polyline.size(); ++i) {
        const Point a = polyline[i - 1], b = polyline[i];
        // A pixel gets colour when its centre, at x + 0.5, is less than 5.5 from the spine. So x
        // lies between the minimum minus 6 and the maximum plus 5, which is why only the lower
        // bound has the extra 1.
        const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - halfLine - 1)));
        const int x1 =
            std::min(width - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + halfLine)));
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - halfLine - 1)));
        const int y1 =
            std::min(height - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + halfLine)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                double& d = distance[static_cast<std::size_t>(y * width + x)];
                d = std::min(d, distanceToSegment({x + 0.5, y + 0.5}, a, b));
            }
        }
    }

    // RGBA rows from the top: generic RGB (0.05, 0.15, 0.55), coverage as alpha.
    Bytes pixels(static_cast<std::size_t>(width * height * 4), 0);
    for (int row = 0; row < height; ++row) {
        // The stroke is measured with y upwards but PNG rows run downwards, so row 0 takes y =
        // 239.
        const int y = height - 1 - row;
        for (int x = 0; x < width; ++x) {
            // The edge fades over one pixel: a distance of 4.5 or less gives full coverage, 5
            // gives a half and 5.5 or more none. Pixels no segment came near still hold 1e9 and
            // stay transparent.
            const double coverage = std::clamp(
                halfLine + 0.5 - distance[static_cast<std::size_t>(y * width + x)], 0.0, 1.0);
            if (coverage <= 0) continue;
            std::uint8_t* p = &pixels[static_cast<std::size_t>((row * width + x) * 4)];
            p[0] = 13;
            p[1] = 38;
            p[2] = 140;
            // The colour stays at full strength and only alpha carries the coverage, because PNG
            // stores colour that is not multiplied by alpha. Half coverage gives 128.
            p[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
        }
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Without a buffer this call only reports the size needed; the second call writes the image. A
    // row stride of 0 means the rows follow each other without gaps.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw SigningError("PNG");
    Bytes png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
        throw SigningError("PNG");
    png.resize(size);
    return png;
}

Bytes xrefStreamPDF() {
    Bytes out;
    append(out, "%PDF-1.5\n%\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93\n");
    // Indexed by object number. Entries 1 to 3 stay 0, since those objects sit inside object 5 and
    // have no file offset.
    std::size_t offsets[7] = {};

    // Object 4: the page content, not compressed.
    offsets[4] = out.size();
    const std::string content =
        "0.85 0.9 1 rg 72 500 451 200 re f\n2 w 0 0 0 RG\n72 300 m 523 300 l S\n";
    streamObject(out, 4, "<<", bytesOf(content));

    // Object 5: the object stream holding objects 1 to 3.
    offsets[5] = out.size();
    const std::string objects[3] = {
        "<</Type /Catalog /Pages 2 0 R>>",
        "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
        "<</Type /Page /Parent 2 0 R /Resources <<>> /Contents 4 0 R>>",
    };
    std::string index, body;
    for (int i = 0; i < 3; ++i) {
        // Pairs of object number and offset, the offset counted from the start of body. The result
        // is "1 0 2 32 3 96 ", 14 characters long, and that length becomes /First.
        index += std::to_string(i + 1) + " " + std::to_string(body.size()) + " ";
        body += objects[i] + "\n";
    }
    const Bytes packed = Flate::deflate(bytesOf(index + body));
    streamObject(
        out, 5,
        "<</Type /ObjStm /N 3 /First " + std::to_string(index.size()) + " /Filter /FlateDecode ",
        packed);

    // Object 6: the cross-reference stream, rows of widths 1, 2, 1 with the PNG Up predictor.
    offsets[6] = out.size();
    const auto offsetRow = [&](int object) {
        // The offset is stored in two bytes, high byte first, so this layout holds only while the
        // file stays below 65536 bytes.
        return Bytes{1, static_cast<std::uint8_t>(offsets[object] >> 8),
                     static_cast<std::uint8_t>(offsets[object] & 0xFF), 0};
    };
    // Row i describes object i. Type 0 is free, type 1 gives a file offset, and type 2 gives the
    // containing object stream (5) and the position in it. Object 6 lists itself, so its offset
    // must be set before this point.
    const Bytes rows[7] = {{0, 0, 0, 0xFF}, {2, 0, 5, 0}, {2, 0, 5, 1}, {2, 0, 5, 2},
                           offsetRow(4),    offsetRow(5), offsetRow(6)};
    Bytes filtered;
    Bytes above(4, 0);
    for (const Bytes& row : rows) {
        // Each row starts with filter type 2 (Up), followed by its differences from the row above,
        // modulo 256. The second row, 2 0 5 0 below 0 0 0 255, is stored as 2 2 0 5 1.
        filtered.push_back(2);
        for (int i = 0; i < 4; ++i)
            filtered.push_back(static_cast<std::uint8_t>(row[i] - above[i]));
        // The next row is compared with the plain row, not with the filtered one. The first was
        // compared with zeros.
        above = row;
    }
    streamObject(out, 6,
                 "<</Type /XRef /Size 7 /W [1 2 1] /Root 1 0 R /ID "
                 "[<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] "
                 "/Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 4>> ",
                 Flate::deflate(filtered));

    // Points at object 6 instead of a table. There is no trailer either, because the stream's
    // dictionary carries /Size, /Root and /ID.
    append(out, "startxref\n" + std::to_string(offsets[6]) + "\n%%EOF\n");
    return out;
}

}  // namespace tavremul::selfcheck::SigningSelfTest
