/*
 * Supplies the text, digest and signature pieces from which XML signatures are put together, and
 * the way in for XML and files that are read. The text helpers return fragments that callers join
 * unchanged, so escaping and attribute order are settled before the joining. signDigest() is the
 * step that reaches the key: it works out the curve width, calls the signing callback, and brings
 * an EC result to fixed-width form. The one state kept between calls is libxml2's set-up, done on
 * the first parse().
 */
#include "signature/XmlSupport.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

#include "foundation/DER.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/Owned.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "signature/SigningError.h"

namespace tavremul::XmlSupport {

namespace {

// Indexed by a six-bit value; the "& 63" at each use keeps the index within the 64 characters.
constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The byte width of the order of the certificate key's curve.
std::size_t curveOrderWidth(ByteView certificateDER) {
    X509Cert cert(certificateDER);
    // d2i_PUBKEY moves the pointer it is given, so it gets a local copy.
    const unsigned char* p = cert.publicKeyInfo.data();
    const Owned<EVP_PKEY> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.publicKeyInfo.size())));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) throw DER::DERError();
    int bits = EVP_PKEY_get_bits(key.get());
    if (bits <= 0) throw DER::DERError();
    // Rounds up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66. The result
    // is at least 1, so a successful rawFromDer() is never empty.
    return (static_cast<std::size_t>(bits) + 7) / 8;
}

// r‖s of a strict DER Ecdsa-Sig-Value (one that re-encodes to the same bytes), each half
// `width` bytes; empty when the bytes are not such a value or a half does not fit.
Bytes rawFromDer(const Bytes& der, std::size_t width) {
    const unsigned char* p = der.data();
    const Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // The decoder leaves p just past what it consumed, so any bytes left over after the value mean
    // it is not a match.
    if (!sig || p != der.data() + der.size()) return {};
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself; `again` takes ownership and
    // frees it on every return.
    unsigned char* encoded = nullptr;
    const int againLength = i2d_ECDSA_SIG(sig.get(), &encoded);
    const OpenSslBytes again(encoded);
    // The length is compared first, which also catches a negative error result and keeps
    // std::equal from reading past the new encoding.
    if (againLength != static_cast<int>(der.size()) ||
        !std::equal(der.begin(), der.end(), again.get()))
        return {};
    Bytes raw(2 * width);
    // Pads with leading zeros up to `width` and returns a negative value when the number is too
    // large. With a width of 32, a 31-byte r gets one zero byte in front, so s still starts at
    // offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(width)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + width, static_cast<int>(width)) < 0)
        return {};
    return raw;
}

}  // namespace

// Every started group of three bytes becomes four characters. Five bytes reserve (5 + 2) / 3 * 4 =
// 8: the loop writes four, and the two bytes left over give three more and one "=".
std::string base64(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second padded with zero bits: 0x4D gives indexes 19 and
    // 16, hence "TQ==".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters: 0x4D 0x61 gives indexes 19, 22 and 4, hence "TWE=".
        std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Bytes sha256(ByteView bytes) {
    return Digest::sha256(bytes);
}

std::string sha256Base64(ByteView bytes) {
    return base64(sha256(bytes));
}

std::string sha256Base64(std::string_view text) {
    return base64(sha256(text));
}

// The leading blank lets calls be chained straight after an element name. The caller answers for
// the order of the attributes and for values that need no escaping.
std::string attr(std::string_view name, std::string_view value) {
    std::string out = " ";
    out += name;
    out += "=\"";
    out += value;
    out += '"';
    return out;
}

// A single pass over the input, so the "&" of an inserted entity is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Escaping text twice would change it.
std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // An XML parser turns a literal carriage return into a line feed, which would alter
            // the digested text; the character reference survives parsing.
            case '\r':
                out += "&#xD;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string randomUuidHex() {
    std::uint8_t bytes[16];
    // RAND_bytes reports success only with 1; after any other result the buffer must not be used.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw SigningError("no random bytes", "random_unavailable");
    // The masks keep the random low bits and set the fixed high ones: 0xFF becomes 0x4F here and
    // 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return hexString(ByteView(bytes, sizeof bytes));
}

// Must be given the same `isEC` as signDigest(), or the named algorithm will not fit the signature
// value.
std::string_view signatureMethod(bool isEC) {
    return isEC ? ecdsaSha256Method : rsaSha256Method;
}

CertificateTexts certificateTexts(ByteView certificateDER) {
    CertificateFields fields(certificateDER);
    CertificateTexts texts;
    // Escaped here once, because signedSignatureProperties() and the writers insert the names as
    // they are.
    texts.issuerName = escapeText(X500::dotNetString(fields.issuerRaw));
    texts.subjectName = escapeText(X500::dotNetString(fields.subjectRaw));
    texts.serial = X500::decimalSerial(certificateDER);
    texts.digest = sha256Base64(certificateDER);
    return texts;
}

// Joins its inputs without escaping, so `isoTime` must be plain text. Namespace declarations come
// before Algorithm, as canonical order demands, and there is no white space between elements
// because it would be hashed too.
std::string signedSignatureProperties(const std::string& isoTime, const CertificateTexts& cert) {
    const std::string dsDecl = attr("xmlns:ds", dsigNamespace);
    return "<xades:SignedSignatureProperties><xades:SigningTime>" + isoTime +
           "</xades:SigningTime><xades:SigningCertificate><xades:Cert><xades:CertDigest>"
           "<ds:DigestMethod" +
           dsDecl + attr("Algorithm", sha256Method) +
           "></ds:DigestMethod>"
           "<ds:DigestValue" +
           dsDecl + ">" + cert.digest +
           "</ds:DigestValue></xades:CertDigest>"
           "<xades:IssuerSerial><ds:X509IssuerName" +
           dsDecl + ">" + cert.issuerName + "</ds:X509IssuerName><ds:X509SerialNumber" + dsDecl +
           ">" + cert.serial +
           "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert></xades:SigningCertificate>"
           "</xades:SignedSignatureProperties>";
}

Bytes signDigest(const Bytes& digest, ByteView certificateDER, bool isEC,
                 const SignHash& signHash) {
    // The curve is read before the card is asked, so an unreadable key costs no signature.
    std::size_t width = isEC ? curveOrderWidth(certificateDER) : 0;
    Bytes signature = signHash(digest);
    if (!isEC) return signature;
    // DER is tried first because its strict structure can be checked, whereas r‖s is recognized by
    // length alone, such as 64 bytes for a 256-bit order. An empty result covers both a value that
    // is not DER and a half that is too wide.
    if (Bytes raw = rawFromDer(signature, width); !raw.empty()) return raw;
    if (signature.size() == 2 * width) return signature;
    throw SigningError::fromKey("core_cms_ecdsa_decode_failed", signature.size());
}

Document parse(ByteView bytes) {
    // libxml2 takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        throw SigningError("XML: more than 2 GiB");
    // libxml2's global set-up must run once before threads parse at the same time.
    static const bool initialized = [] {
        // Initialization of a function-local static is thread-safe, so threads arriving together
        // wait until this has finished.
        xmlInitParser();
        return true;
    }();
    (void)initialized;
    const Owned<xmlParserCtxt> context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    // The document is owned apart from the context and outlives it. The two NO flags stop libxml2
    // from printing messages; the error is still recorded in the context and read below.
    Document document(xmlCtxtReadMemory(context.get(), reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<int>(bytes.size()), "document.xml", nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document || !context->wellFormed) {
        std::string description = "XML";
        const xmlError* error = xmlCtxtGetLastError(context.get());
        if (error && error->message) {
            std::string_view text(error->message);
            // libxml2 ends its messages with a line break, which has to go before the line number
            // is appended. The cast is needed because std::isspace is undefined for negative
            // values.
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
                text.remove_suffix(1);
            description = std::string(text);
            if (error->line > 0) description += " (line " + std::to_string(error->line) + ")";
        }
        throw SigningError(description);
    }
    return document;
}

Bytes readWholeFile(const std::filesystem::path& path) {
    // Throws on every call, so the code after a failed check is not reached. The error code is
    // passed by value, before closing the descriptor could overwrite errno.
    auto fail = [&](int error) {
        throw std::filesystem::filesystem_error("cannot read file", path,
                                                std::error_code(error, std::generic_category()));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    // Closes the descriptor on every way out, including an exception while `out` grows.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    // Opening a directory read-only succeeds, so it is refused here with a clear reason.
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    Bytes out;
    // The size is only a hint to avoid reallocation; the loop reads until end of file, so a file
    // that grows meanwhile or a pipe is handled as well.
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

}  // namespace tavremul::XmlSupport
