#include "pdf/SignatureVerifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "signature/CMSInspect.h"
#include "signature/CMSSigner.h"
#include "signature/SignatureCheck.h"
#include "signature/SigningError.h"

namespace tavremul::SignatureVerifier {

namespace {

constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";

// A read failure carrying the system's description of it.
class ReadError : public std::exception {
public:
    explicit ReadError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

Bytes readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ReadError(std::generic_category().message(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw ReadError(std::generic_category().message(errno));
    if (S_ISDIR(info.st_mode)) throw ReadError(std::generic_category().message(EISDIR));
    Bytes out;
    if (S_ISREG(info.st_mode) && info.st_size > 0)
        out.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ReadError(std::generic_category().message(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

// The user-visible description of whatever a check threw.
std::string describe(const std::exception& error) {
    if (auto* signing = dynamic_cast<const SigningError*>(&error)) return signing->message();
    if (auto* pdf = dynamic_cast<const PdfSyntaxError*>(&error)) return pdf->text();
    return error.what();
}

SigningError byteRangeFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "ByteRange");
}

bool contains(ByteView bytes, std::string_view needle, std::size_t from = 0) {
    if (from > bytes.size()) return false;
    return std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       needle.begin(), needle.end(), [](std::uint8_t a, char b) {
                           return a == static_cast<std::uint8_t>(b);
                       }) != bytes.end();
}

std::optional<std::size_t> findForward(ByteView bytes, std::string_view needle, std::size_t from) {
    if (from > bytes.size()) return std::nullopt;
    const auto it = std::search(
        bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), needle.begin(),
        needle.end(), [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hexadecimal digits of the Contents string, decoded in pairs; other characters are skipped
// and a last single digit is ignored.
Bytes decodeContents(ByteView text) {
    Bytes out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (std::uint8_t c : text) {
        const int v = hexValue(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

}  // namespace

// ---- shared helpers ----

void setFailure(Result& record, std::string_view description) {
    record.valid = false;
    record.error = localizedFormat("core_verify_failed", description);
}

void fillCertificate(Result& record, const X509Cert& certificate, TimePoint now) {
    try {
        record.signerName = X500::commonName(certificate.subjectRaw);
    } catch (...) {
        record.signerName.clear();
    }
    try {
        record.issuer = X500::commonName(certificate.issuerRaw);
    } catch (...) {
        record.issuer.clear();
    }
    std::size_t first = 0;
    while (first < certificate.serialMagnitude.size() && certificate.serialMagnitude[first] == 0) {
        ++first;
    }
    record.serial = hexString(ByteView(certificate.serialMagnitude).subspan(first));
    std::transform(record.serial.begin(), record.serial.end(), record.serial.begin(),
                   [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c; });
    try {
        const auto [notBefore, notAfter] = validity(certificate);
        record.certificateNotAfter = notAfter;
        record.certificateInValidity = notBefore <= now && now <= notAfter;
    } catch (...) {
    }
}

Bytes digest(Digest algorithm, ByteView data) {
    const EVP_MD* md = EVP_sha256();
    switch (algorithm) {
        case Digest::sha1:
            md = EVP_sha1();
            break;
        case Digest::sha256:
            md = EVP_sha256();
            break;
        case Digest::sha384:
            md = EVP_sha384();
            break;
        case Digest::sha512:
            md = EVP_sha512();
            break;
    }
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
        throw SigningError("digest failed");
    }
    out.resize(length);
    return out;
}

Bytes digest(std::string_view oid, ByteView data) {
    if (oid == "2.16.840.1.101.3.4.2.2") return digest(Digest::sha384, data);
    if (oid == "2.16.840.1.101.3.4.2.3") return digest(Digest::sha512, data);
    if (oid == "1.3.14.3.2.26") return digest(Digest::sha1, data);
    return digest(Digest::sha256, data);
}

std::optional<SignatureScheme> secAlgorithm(std::string_view signatureOid,
                                            std::string_view digestOid) {
    if (auto scheme = X509Cert::algorithm(signatureOid)) return scheme;
    const bool rsa = signatureOid == "1.2.840.113549.1.1.1";
    const bool ec = signatureOid == "1.2.840.10045.2.1";
    if (!rsa && !ec) return std::nullopt;
    if (digestOid == "2.16.840.1.101.3.4.2.1") {
        return rsa ? SignatureScheme::rsaPkcs1Sha256 : SignatureScheme::ecdsaSha256;
    }
    if (digestOid == "2.16.840.1.101.3.4.2.2") {
        return rsa ? SignatureScheme::rsaPkcs1Sha384 : SignatureScheme::ecdsaSha384;
    }
    if (digestOid == "2.16.840.1.101.3.4.2.3") {
        return rsa ? SignatureScheme::rsaPkcs1Sha512 : SignatureScheme::ecdsaSha512;
    }
    // ECDSA with SHA-1 has no scheme of ours; it is not accepted.
    if (digestOid == "1.3.14.3.2.26" && rsa) return SignatureScheme::rsaPkcs1Sha1;
    return std::nullopt;
}

bool verifySignature(const X509Cert& certificate, SignatureScheme scheme, ByteView message,
                     ByteView signature) noexcept {
    return SignatureCheck::verify(certificate.publicKeyInfo, scheme, message, signature);
}

std::optional<std::size_t> findBackward(ByteView bytes, std::string_view needle,
                                        std::size_t before) {
    const std::size_t end = std::min(before, bytes.size());
    if (needle.size() > end) return std::nullopt;
    for (std::size_t start = end - needle.size() + 1; start-- > 0;) {
        if (std::equal(needle.begin(), needle.end(),
                       bytes.begin() + static_cast<std::ptrdiff_t>(start),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return start;
        }
    }
    return std::nullopt;
}

// ---- CMS ----

std::vector<DER::Node> signerInfos(ByteView cms) {
    const std::vector<DER::Node> contentInfo = DER::parseAll(DER::parse(cms).content);
    if (contentInfo.size() < 2) throw DER::DERError();
    const std::vector<DER::Node> explicitContent = DER::parseAll(contentInfo[1].content);
    if (explicitContent.empty()) throw DER::DERError();
    const std::vector<DER::Node> signedData = DER::parseAll(explicitContent[0].content);
    for (auto it = signedData.rbegin(); it != signedData.rend(); ++it) {
        if (it->tag == 0x31) return DER::parseAll(it->content);
    }
    return {};
}

void fill(Result& record, ByteView cms, ByteView content) {
    const std::vector<X509Cert> certificates = CMSInspect::certificates(cms);
    const std::vector<DER::Node> infos = signerInfos(cms);
    std::optional<X509Cert> signer;
    if (!infos.empty()) signer = CMSInspect::signerCertificate(cms, certificates);
    if (infos.empty() || !signer) throw SigningError::fromKey("core_verify_cert_unreadable");

    const std::vector<DER::Node> elements = DER::parseAll(infos.front().content);
    if (elements.size() < 3) throw DER::DERError();
    const std::vector<DER::Node> digestAlgorithm = DER::parseAll(elements[2].content);
    if (digestAlgorithm.empty()) throw DER::DERError();
    const std::string digestOid = digestAlgorithm.front().oidString().value_or("");

    const DER::Node* signedAttributes = nullptr;
    for (const DER::Node& element : elements) {
        if (element.tag == 0xA0) {
            signedAttributes = &element;
            break;
        }
    }
    const std::size_t algorithmAt = signedAttributes ? 4 : 3;
    if (elements.size() < algorithmAt + 2) throw DER::DERError();
    const std::vector<DER::Node> algorithm = DER::parseAll(elements[algorithmAt].content);
    if (algorithm.empty()) throw DER::DERError();
    const std::string signatureOid = algorithm.front().oidString().value_or("");
    Bytes signature = elements[algorithmAt + 1].content;

    Bytes signedAttributesMessage;
    bool contentMatches = false;
    if (signedAttributes) {
        bool digestMatched = false;
        std::optional<Bytes> contentDigest;
        for (const DER::Node& attribute : DER::parseAll(signedAttributes->content)) {
            const std::vector<DER::Node> parts = DER::parseAll(attribute.content);
            if (parts.empty()) throw DER::DERError();
            const std::string type = parts[0].oidString().value_or("");
            if (type != kMessageDigest && type != kSigningTime) continue;
            if (parts.size() < 2) throw DER::DERError();
            const std::vector<DER::Node> values = DER::parseAll(parts[1].content);
            if (values.empty()) throw DER::DERError();
            if (type == kMessageDigest) {
                if (!contentDigest) contentDigest = digest(digestOid, content);
                digestMatched = values.front().content == *contentDigest;
            } else {
                record.signingTime = asn1Time(values.front());
            }
        }
        contentMatches = digestMatched;
        signedAttributesMessage = signedAttributes->raw;
        signedAttributesMessage[0] = 0x31;
    } else {
        contentMatches = true;
    }
    const ByteView message = signedAttributes ? ByteView(signedAttributesMessage) : content;

    if (signatureOid.rfind("1.2.840.10045", 0) == 0) signature = CMSSigner::ecdsaDER(signature);

    const std::optional<SignatureScheme> scheme = secAlgorithm(signatureOid, digestOid);
    if (!scheme) throw SigningError(signatureOid);
    const bool verified = verifySignature(*signer, *scheme, message, signature);

    record.valid = verified && contentMatches;
    if (verified && !contentMatches) {
        record.error = localizedFormat("core_verify_modified_after_signing");
    }
    fillCertificate(record, *signer);
}

// ---- PDF ----

Result verifyPDF(const std::filesystem::path& file) {
    Result record;
    try {
        const Bytes bytes = readWholeFile(file);
        const ByteView view(bytes);

        std::optional<std::size_t> newest;
        std::int64_t count = 0;
        for (std::size_t from = 0;;) {
            const std::optional<std::size_t> p = findForward(view, "/ByteRange", from);
            if (!p) break;
            const std::optional<std::size_t> objStart = findBackward(view, " obj", *p);
            const std::optional<std::size_t> objEnd = findForward(view, "endobj", *p);
            bool timestamp = false;
            if (objStart && objEnd) {
                timestamp = contains(view.subspan(*objStart, *objEnd - *objStart), "/ETSI.RFC3161");
            }
            if (timestamp) {
                record.documentTimestamp = true;
            } else {
                ++count;
                newest = *p;
            }
            from = *p + 10;
        }
        record.signatureCount = count;
        record.longTermData = contains(view, "/DSS");
        if (count == 0) {
            record.error = localizedFormat("core_verify_pdf_no_signature");
            return record;
        }

        PdfParser parser(view, static_cast<std::int64_t>(*newest + 10));
        const PdfObject range = parser.object(0);
        const PdfArray* items = range.asArray();
        if (!items) throw byteRangeFailure();
        std::vector<std::int64_t> numbers;
        for (const PdfObject& item : *items) {
            if (auto v = item.intValue()) numbers.push_back(*v);
        }
        if (numbers.size() != 4) throw byteRangeFailure();
        const std::int64_t b0 = numbers[0], b1 = numbers[1], b2 = numbers[2], b3 = numbers[3];
        const auto size = static_cast<std::int64_t>(bytes.size());
        // A signature that does not cover the file from its first byte leaves a prefix open
        // to change; the signed range must also be contiguous up to the Contents string.
        if (b0 != 0 || b1 < 0 || b2 < 0 || b3 < 0 || b1 > size || b2 > size || b3 > size ||
            b0 + b1 + 2 > b2 || b2 + b3 > size) {
            throw byteRangeFailure();
        }

        Bytes content;
        content.reserve(static_cast<std::size_t>(b1 + b3));
        content.insert(content.end(), bytes.begin() + b0, bytes.begin() + b0 + b1);
        content.insert(content.end(), bytes.begin() + b2, bytes.begin() + b2 + b3);

        const ByteView hexText = view.subspan(static_cast<std::size_t>(b0 + b1 + 1),
                                              static_cast<std::size_t>(b2 - 1 - (b0 + b1 + 1)));
        const Bytes contents = decodeContents(hexText);
        std::size_t offset = 0;
        const Bytes cms = DER::reencode(contents, offset, 0);

        fill(record, cms, content);

        // Bytes appended after the signed revision may only add what later signatures and
        // long-term validation need; anything else changes what was signed.
        if (record.valid &&
            !PdfModificationCheck::onlySigningChanges(bytes, static_cast<std::size_t>(b2 + b3))) {
            record.valid = false;
            record.error = localizedFormat("core_verify_modified_after_signing");
        }
    } catch (const std::exception& error) {
        setFailure(record, describe(error));
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

// ---- CAdES ----

Result verifyCAdES(const std::filesystem::path& signature, const std::filesystem::path& original) {
    Result record;
    try {
        const Bytes file = readWholeFile(signature);
        std::size_t offset = 0;
        const Bytes cms = DER::reencode(file, offset, 0);
        record.signatureCount = static_cast<std::int64_t>(signerInfos(cms).size());
        const Bytes content = readWholeFile(original);
        fill(record, cms, content);
    } catch (const std::exception& error) {
        setFailure(record, describe(error));
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

}  // namespace tavremul::SignatureVerifier
