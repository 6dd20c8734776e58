#include "verify/SignatureVerifier.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "pdf/PdfDate.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWorkBudget.h"
#include "signature/CMSSigner.h"
#include "signature/CmsContents.h"
#include "signature/SignatureCheck.h"
#include "signature/SigningError.h"
#include "signature/TimestampToken.h"

namespace tavremul::SignatureVerifier {

namespace {

constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";

// A read failure carrying the system's description of it.
class ReadError : public Error {
public:
    explicit ReadError(std::string text) : Error(std::move(text), "read_failed") {}
};

// Told about a file while FileBuffer reads it.
class ReadObserver {
public:
    virtual ~ReadObserver() = default;
    // The buffer exists at `data`; the file announced `size` bytes.
    virtual void started(const std::uint8_t* data, std::size_t size) = 0;
    // The bytes [0, filled) are in place and stay as they are.
    virtual void filled(std::size_t filled) = 0;
    // Reading failed, or the buffer is about to move: nothing may touch the buffer after this
    // returns. (After a successful read the buffer stays; whoever owns both stops the observer
    // before the buffer goes.)
    virtual void release() = 0;
};

// The whole of a file in one buffer of private anonymous memory, filled by read(). The file is
// copied once and never mapped: a file that shrinks or changes while it is read gives other
// bytes, never a fault.
class FileBuffer {
public:
    // Bytes per read() call when someone is watching the reading: what they look at right
    // after it was read is still in the processor's cache.
    static constexpr std::size_t kObservedStep = std::size_t{1} << 20;

    explicit FileBuffer(const std::filesystem::path& path, ReadObserver* observer = nullptr) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw ReadError(std::generic_category().message(errno));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat info {};
        if (::fstat(fd, &info) != 0) throw ReadError(std::generic_category().message(errno));
        if (S_ISDIR(info.st_mode)) throw ReadError(std::generic_category().message(EISDIR));
        // One byte more than the announced size, so that the end shows without a regrowth.
        std::size_t want = 65536;
        std::size_t announced = 0;
        if (S_ISREG(info.st_mode) && info.st_size > 0) {
            announced = static_cast<std::size_t>(info.st_size);
            want = announced + 1;
        }
        memory_.grow(want);
        struct Release {
            ReadObserver* observer;
            ~Release() {
                if (observer) observer->release();
            }
        } release{observer};
        if (observer) observer->started(memory_.data, announced);
        for (;;) {
            if (size_ == memory_.capacity) {
                if (release.observer) release.observer->release();
                release.observer = nullptr;
                memory_.grow(memory_.capacity * 2);
            }
            std::size_t step = memory_.capacity - size_;
            if (release.observer) step = std::min(step, kObservedStep);
            const ssize_t n = ::read(fd, memory_.data + size_, step);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ReadError(std::generic_category().message(errno));
            }
            if (n == 0) break;
            size_ += static_cast<std::size_t>(n);
            if (release.observer) release.observer->filled(size_);
        }
        release.observer = nullptr;  // the buffer stays: the observer may go on reading it
    }

    ByteView view() const { return {memory_.data, size_}; }

private:
    struct Memory {
        std::uint8_t* data = nullptr;
        std::size_t capacity = 0;

        Memory() = default;
        Memory(const Memory&) = delete;
        Memory& operator=(const Memory&) = delete;
        ~Memory() {
            if (data) ::munmap(data, capacity);
        }
        void grow(std::size_t wanted) {
            const long page = ::sysconf(_SC_PAGESIZE);
            const auto unit = static_cast<std::size_t>(page > 0 ? page : 4096);
            if (wanted > std::numeric_limits<std::size_t>::max() - unit) throw std::bad_alloc();
            wanted = (wanted + unit - 1) / unit * unit;
            void* p = data ? ::mremap(data, capacity, wanted, MREMAP_MAYMOVE)
                           : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data = static_cast<std::uint8_t*>(p);
            capacity = wanted;
        }
    };

    Memory memory_;
    std::size_t size_ = 0;
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newContext() {
    return DigestContext(EVP_MD_CTX_new(), EVP_MD_CTX_free);
}

// Hashes a large file with SHA-256 from its first byte on, on a thread of its own, while the
// file is still being read and searched, and keeps the state at every step boundary. Once the
// signed ranges are known, the digest of the first one then costs at most one step of hashing.
// Signed content almost always starts the file and reaches close to its end, so this takes
// most of the hashing off the path of the verification.
class PrefixHasher final : public ReadObserver {
public:
    static constexpr std::size_t kStep = std::size_t{4} << 20;
    // Below this size the thread would cost more than it saves.
    static constexpr std::size_t kThreshold = 4 * kStep;

    ~PrefixHasher() override { release(); }

    void started(const std::uint8_t* data, std::size_t size) override {
        if (size < kThreshold) return;
        data_ = data;
        try {
            thread_ = std::thread([this] { run(); });
            started_ = true;
        } catch (const std::system_error&) {
            data_ = nullptr;  // no thread: the digest is taken the plain way
        }
    }

    void filled(std::size_t filled) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        filled_ = filled;
        changed_.notify_all();
    }

    void release() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    // When the thread ran: the SHA-256 state after the largest multiple of kStep bytes that
    // does not pass `end`, and that multiple. Waits for the thread to get there unless it has
    // stopped. May be asked again, for another end (each signature of a file has its own).
    std::optional<std::pair<DigestContext, std::size_t>> stateBefore(std::size_t end) {
        if (!started_) return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t wanted = end / kStep;
        changed_.wait(lock, [&] { return finished_ || snapshots_.size() > wanted; });
        if (snapshots_.empty()) return std::nullopt;
        const std::size_t k = std::min(wanted, snapshots_.size() - 1);
        DigestContext copy = newContext();
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), snapshots_[k].get()) != 1) {
            return std::nullopt;
        }
        return std::make_pair(std::move(copy), k * kStep);
    }

    // When the thread ran: the SHA-256 digest of `head` (the file's first bytes, taken from
    // the buffer being hashed) followed by `tail`.
    std::optional<Bytes> digest(ByteView head, ByteView tail) {
        auto state = stateBefore(head.size());
        if (!state) return std::nullopt;
        auto& [context, done] = *state;
        const ByteView rest = head.subspan(done);
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(EVP_sha256())));
        unsigned int length = 0;
        if (EVP_DigestUpdate(context.get(), rest.data(), rest.size()) != 1 ||
            EVP_DigestUpdate(context.get(), tail.data(), tail.size()) != 1 ||
            EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) {
            return std::nullopt;
        }
        out.resize(length);
        return out;
    }

private:
    void run() {
        DigestContext context = newContext();
        bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
        std::size_t done = 0;
        while (ok) {
            DigestContext snapshot = newContext();
            ok = snapshot && EVP_MD_CTX_copy_ex(snapshot.get(), context.get()) == 1;
            std::unique_lock<std::mutex> lock(mutex_);
            if (ok) snapshots_.push_back(std::move(snapshot));
            changed_.notify_all();
            changed_.wait(lock, [&] { return stop_ || filled_ - done >= kStep; });
            if (stop_ || !ok) break;
            lock.unlock();
            ok = EVP_DigestUpdate(context.get(), data_ + done, kStep) == 1;
            done += kStep;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    const std::uint8_t* data_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;
    bool stop_ = false;
    bool finished_ = false;
    bool started_ = false;
    std::vector<DigestContext> snapshots_;  // [k]: the state after k * kStep bytes
};

// The user-visible description of whatever a check threw.
std::string describe(const std::exception& error) {
    if (auto* signing = dynamic_cast<const SigningError*>(&error)) return signing->message();
    if (auto* pdf = dynamic_cast<const PdfSyntaxError*>(&error)) return pdf->text();
    return error.what();
}

SigningError byteRangeFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "ByteRange");
}

}  // namespace

// Stops the hashing thread on every way out, before the buffer it reads goes away.
struct StopHashing {
    PrefixHasher& hasher;
    ~StopHashing() { hasher.release(); }
};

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

namespace {

// Whether the digest algorithm identifier selects SHA-256 (anything not named otherwise does).
bool isSha256(std::string_view oid) {
    return oid != "2.16.840.1.101.3.4.2.2" && oid != "2.16.840.1.101.3.4.2.3" &&
           oid != "1.3.14.3.2.26";
}

// The digest of the concatenated pieces, taken in one pass straight from where they lie.
Bytes digestPieces(std::string_view oid, std::span<const ByteView> pieces) {
    const EVP_MD* md = EVP_sha256();
    if (oid == "2.16.840.1.101.3.4.2.2") md = EVP_sha384();
    if (oid == "2.16.840.1.101.3.4.2.3") md = EVP_sha512();
    if (oid == "1.3.14.3.2.26") md = EVP_sha1();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        throw SigningError("digest failed");
    }
    for (const ByteView piece : pieces) {
        if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) {
            throw SigningError("digest failed");
        }
    }
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) {
        throw SigningError("digest failed");
    }
    out.resize(length);
    return out;
}

// `fill` over signed content made of several pieces (the byte ranges of a PDF signature).
// `sha256`, when given, may supply the SHA-256 digest of the content taken another way.
void fillPieces(Result& record, ByteView cms, std::span<const ByteView> content,
                const std::function<std::optional<Bytes>()>& sha256 = {}) {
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
                if (!contentDigest && sha256 && isSha256(digestOid)) contentDigest = sha256();
                if (!contentDigest) contentDigest = digestPieces(digestOid, content);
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
    // Without signed attributes the content itself was signed; content in several pieces is
    // put together for that rare form only, as the signature schemes hash one message.
    Bytes joined;
    ByteView message = signedAttributesMessage;
    if (!signedAttributes && content.size() == 1) {
        message = content[0];
    } else if (!signedAttributes) {
        for (const ByteView piece : content)
            joined.insert(joined.end(), piece.begin(), piece.end());
        message = joined;
    }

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

}  // namespace

void fill(Result& record, ByteView cms, ByteView content) {
    const ByteView pieces[] = {content};
    fillPieces(record, cms, pieces);
}

// ---- PDF ----

namespace {

using NumberSet = std::unordered_set<std::int64_t>;

// One signature or document timestamp of the file: the value of a signature field of the form.
struct Found {
    PdfForm::ValueKind kind = PdfForm::ValueKind::signature;
    std::string name;             // the field's name
    std::optional<PdfRef> value;  // its dictionary; absent when the field holds it directly
    PdfDict dict;
    // Where its parts lie, once located: the dictionary's object, the Contents string
    // [contentsStart, contentsEnd) that is the gap between the two signed ranges, and the end of
    // the signed revision (the second range's end).
    std::int64_t offset = -1;
    std::int64_t contentsStart = 0, contentsEnd = 0, revisionEnd = 0;
    bool located = false;
    Bytes contents;  // the Contents string's bytes
    // What its own check found out.
    Result record;
    bool verified = false;
    bool failed = false;
    std::string failure;  // why, when there is a reason to tell
};

SigningError contentsFailure() {
    return SigningError::fromKey("core_pdf_parse_failed", "Contents");
}

// Nothing but white space from `from` to the end.
bool onlyWhiteAfter(ByteView file, std::size_t from) {
    for (std::size_t i = from; i < file.size(); ++i) {
        if (!PdfParser::isWhite(file[i])) return false;
    }
    return true;
}

// The signatures and document timestamps of the newest revision's form, each dictionary once,
// in the order of the field tree.
std::vector<Found> findSignatures(PdfReader& reader) {
    std::vector<Found> out;
    NumberSet seen;
    for (const PdfForm::Node& node : PdfForm::nodes(reader)) {
        if (node.type != "Sig" || node.value.isNull()) continue;
        const PdfRef* ref = node.value.asRef();
        if (ref && !seen.insert(ref->num).second) continue;
        PdfObject value;
        try {
            value = reader.resolve(node.value);
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const PdfSyntaxError& error) {
            // A signature field whose value does not even read: a signature that fails.
            Found found;
            found.name = node.name;
            if (ref) found.value = *ref;
            found.failed = true;
            found.failure = localizedFormat("core_verify_failed", error.text());
            out.push_back(std::move(found));
            continue;
        }
        const PdfDict* dict = value.asDict();
        if (!dict) continue;
        const auto kind = PdfForm::signatureKind(*dict);
        if (!kind) continue;
        Found found;
        found.kind = *kind;
        found.name = node.name;
        if (ref) found.value = *ref;
        found.dict = *dict;
        out.push_back(std::move(found));
    }
    return out;
}

// Reads the signature dictionary where its cross-reference entry puts it and ties it to its byte
// range: the range starts the file, its gap is exactly this dictionary's Contents string ("<",
// hexadecimal digits, ">"), and it ends where a revision of the file ends, after the dictionary.
void locate(ByteView file, PdfReader& reader, Found& found) {
    if (!found.value) throw byteRangeFailure();
    const auto entry = reader.entries().find(found.value->num);
    if (entry == reader.entries().end() || entry->second.kind != PdfReader::Entry::Kind::Offset) {
        throw byteRangeFailure();
    }
    const std::int64_t offset = entry->second.offset();
    PdfParser p(file, offset);
    if (p.integer() != found.value->num) throw byteRangeFailure();
    p.integer();
    if (p.word() != "obj") throw byteRangeFailure();
    p.skipWhite();
    const auto size = static_cast<std::int64_t>(file.size());
    auto at = [&](std::int64_t i, char c) {
        return i < size && file[static_cast<std::size_t>(i)] == static_cast<std::uint8_t>(c);
    };
    if (!at(p.pos, '<') || !at(p.pos + 1, '<')) throw byteRangeFailure();
    p.pos += 2;
    std::optional<std::pair<std::int64_t, std::int64_t>> contents;
    std::optional<PdfObject> range;
    for (;;) {
        p.skipWhite();
        if (at(p.pos, '>') && at(p.pos + 1, '>')) {
            p.pos += 2;
            break;
        }
        const PdfObject key = p.object(1);
        if (!key.asName()) throw byteRangeFailure();
        p.skipWhite();
        const std::int64_t start = p.pos;
        const PdfObject value = (at(p.pos, '>') && at(p.pos + 1, '>')) ? PdfObject() : p.object(1);
        // A key given twice would be read one way by some readers and the other way by others.
        if (*key.asName() == "Contents") {
            if (contents) throw byteRangeFailure();
            contents.emplace(start, p.pos);
        } else if (*key.asName() == "ByteRange") {
            if (range) throw byteRangeFailure();
            range = value;
        }
    }
    if (p.word() != "endobj") throw byteRangeFailure();
    const std::int64_t objectEnd = p.pos;
    if (!contents || !range || !range->asArray() || range->asArray()->size() != 4) {
        throw byteRangeFailure();
    }
    std::int64_t b[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::int64_t* v = (*range->asArray())[i].asInt();
        if (!v) throw byteRangeFailure();
        b[i] = *v;
    }
    const auto [start, end] = *contents;
    if (b[0] != 0 || b[1] != start || b[2] != end || b[3] < 0 || b[3] > size - end ||
        end + b[3] < objectEnd) {
        throw byteRangeFailure();
    }
    // The gap holds the Contents string and nothing else: "<", hexadecimal digits, ">".
    if (end - start < 2 || !at(start, '<') || !at(end - 1, '>') ||
        !parseHex(std::string_view(reinterpret_cast<const char*>(file.data()) + start + 1,
                                   static_cast<std::size_t>(end - start - 2)),
                  found.contents)) {
        throw contentsFailure();
    }
    // The signed bytes end where a revision ends: its "%%EOF" marker and end-of-line.
    const std::int64_t revisionEnd = end + b[3];
    std::int64_t last = revisionEnd;
    while (last > 0 && PdfParser::isWhite(file[static_cast<std::size_t>(last - 1)])) --last;
    static constexpr std::string_view kEof = "%%EOF";
    if (last < static_cast<std::int64_t>(kEof.size()) ||
        !std::equal(kEof.begin(), kEof.end(),
                    file.begin() + static_cast<std::ptrdiff_t>(last) -
                        static_cast<std::ptrdiff_t>(kEof.size()))) {
        throw byteRangeFailure();
    }
    found.offset = offset;
    found.contentsStart = start;
    found.contentsEnd = end;
    found.revisionEnd = revisionEnd;
    found.located = true;
}

// The CMS in the Contents string: its one DER element; only zeros may follow it.
Bytes tokenOf(const Found& found) {
    const Bytes& bytes = found.contents;
    std::size_t offset = 0;
    Bytes token = DER::reencode(bytes, offset, 0);
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(),
                    [](std::uint8_t b) { return b != 0; })) {
        throw contentsFailure();
    }
    return token;
}

// One verification of a PDF file: the file, its newest revision, the readers of the signed
// revisions, and the work they may spend together.
class PdfVerification {
public:
    PdfVerification(ByteView file, PrefixHasher& hasher)
        : file_(file),
          hasher_(hasher),
          budget_(PdfWorkBudget::forFile(file.size())),
          newest_(PdfReader::borrowing(file, {&budget_, true})) {}

    Result run() {
        Result record;
        record.longTermData = hasSecurityStore();
        std::vector<Found> found = findSignatures(newest_);
        for (Found& f : found) {
            if (!f.failed) guarded(f, [&] { locate(file_, newest_, f); });
        }
        // File order: the oldest signed revision first.
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.offset < b.offset; });

        // Whatever follows the first signed revision must be plain incremental updates.
        std::optional<std::int64_t> firstEnd;
        for (const Found& f : found) {
            if (f.located && (!firstEnd || f.revisionEnd < *firstEnd)) firstEnd = f.revisionEnd;
        }
        bool clean = true;
        if (firstEnd && !onlyWhiteAfter(file_, static_cast<std::size_t>(*firstEnd))) {
            clean =
                PdfModificationCheck::updatesAreClean(newest_, static_cast<std::size_t>(*firstEnd));
        }

        for (Found& f : found) {
            if (f.located) guarded(f, [&] { check(f, found); });
        }

        const Found* newest = nullptr;
        for (const Found& f : found) {
            if (f.kind == PdfForm::ValueKind::signature) {
                ++record.signatureCount;
                newest = &f;
            } else if (f.verified) {
                record.documentTimestamp = true;
            }
        }
        if (newest) {
            const Result& r = newest->record;
            record.signerName = r.signerName;
            record.issuer = r.issuer;
            record.serial = r.serial;
            record.signingTime = r.signingTime;
            record.certificateNotAfter = r.certificateNotAfter;
            record.certificateInValidity = r.certificateInValidity;
        }
        if (record.signatureCount == 0) {
            record.error = localizedFormat("core_verify_pdf_no_signature");
            return record;
        }
        if (!clean) {
            record.error = localizedFormat("core_verify_pdf_needs_repair");
            return record;
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Found& f = found[i];
            if (!f.failed) continue;
            if (found.size() == 1) {
                record.error = f.failure;
            } else {
                // With more than one, the error names the one that fails: the signer shown is
                // the newest signature's, whichever failed.
                const std::string name = f.name.empty() ? "#" + std::to_string(i + 1) : f.name;
                const std::string reason = f.failure.empty()
                                               ? localizedFormat("core_verify_signature_invalid")
                                               : f.failure;
                record.error = localizedFormat("core_verify_pdf_named_failure", name, reason);
            }
            return record;
        }
        record.valid = true;
        return record;
    }

    const PdfWorkBudget& budget() const { return budget_; }

    // A reader of this verification met damage only a repair could read past.
    bool repairNeeded() const {
        if (newest_.needsRepair()) return true;
        return std::any_of(revisions_.begin(), revisions_.end(),
                           [](const auto& r) { return r.second->needsRepair(); });
    }

private:
    bool hasSecurityStore() {
        try {
            const PdfObject* root = newest_.trailer().get("Root");
            const PdfObject catalog = root ? newest_.resolve(*root) : PdfObject();
            const PdfDict* dict = catalog.asDict();
            const PdfObject* dss = dict ? dict->get("DSS") : nullptr;
            return dss && newest_.resolve(*dss).asDict();
        } catch (const PdfBudgetExceeded&) {
            throw;
        } catch (const PdfRepairNeeded&) {
            throw;
        } catch (const PdfSyntaxError&) {
            return false;  // what cannot be read holds no store; the signatures will say more
        }
    }

    // Runs one step of a signature's check; what fails there fails that signature only, unless
    // it ends the whole verification (the budget, a repair).
    template <typename F>
    void guarded(Found& f, F&& step) {
        try {
            step();
        } catch (const std::exception& error) {
            if (budget_.exceeded() || repairNeeded() ||
                dynamic_cast<const PdfRepairNeeded*>(&error)) {
                throw;
            }
            f.failed = true;
            f.failure = localizedFormat("core_verify_failed", describe(error));
        }
    }

    // The reader of the revision that ends at `end`.
    PdfReader& revision(std::int64_t end) {
        if (onlyWhiteAfter(file_, static_cast<std::size_t>(end))) return newest_;
        auto it = revisions_.find(end);
        if (it == revisions_.end()) {
            auto reader = std::make_unique<PdfReader>(
                PdfReader::borrowing(file_.first(static_cast<std::size_t>(end)), {&budget_, true}));
            it = revisions_.emplace(end, std::move(reader)).first;
        }
        return *it->second;
    }

    // SHA-256 and the other digests of a signature's two ranges; the first starts the file, so
    // the hashing that ran while the file was read serves it.
    Bytes rangeDigest(std::string_view oid, std::span<const ByteView> content) {
        if (isSha256(oid)) {
            if (auto d = hasher_.digest(content[0], content[1])) return *d;
        }
        return digestPieces(oid, content);
    }

    void check(Found& f, const std::vector<Found>& all) {
        // The signed revision holds this signature in its own form, at the same place.
        PdfReader& signedRevision = revision(f.revisionEnd);
        bool own = false;
        for (const PdfForm::Node& node : PdfForm::nodes(signedRevision)) {
            const PdfRef* r = node.value.asRef();
            if (r && r->num == f.value->num) own = true;
        }
        const auto entry = signedRevision.entries().find(f.value->num);
        if (!own || entry == signedRevision.entries().end() ||
            entry->second.kind != PdfReader::Entry::Kind::Offset ||
            entry->second.offset() != f.offset) {
            throw byteRangeFailure();
        }

        const ByteView content[] = {
            file_.first(static_cast<std::size_t>(f.contentsStart)),
            file_.subspan(static_cast<std::size_t>(f.contentsEnd),
                          static_cast<std::size_t>(f.revisionEnd - f.contentsEnd)),
        };
        const Bytes token = tokenOf(f);
        if (f.kind == PdfForm::ValueKind::signature) {
            fillPieces(f.record, token, content,
                       [&] { return hasher_.digest(content[0], content[1]); });
            if (!f.record.signingTime) {
                // PAdES puts the signing time into the dictionary, not into the CMS.
                const PdfObject* m = f.dict.get("M");
                if (auto text = m ? m->textValue() : std::nullopt) {
                    f.record.signingTime = PdfDate::parse(*text);
                }
            }
            if (!f.record.valid) {
                f.failed = true;
                f.failure = f.record.error;
                return;
            }
        } else {
            bool ok = false;
            try {
                const TimestampToken::Imprint imprint = TimestampToken::imprint(token);
                ok = rangeDigest(imprint.algorithm, content) == imprint.hash &&
                     TimestampToken::signedByTimestampAuthority(token);
            } catch (const DER::DERError&) {
            }
            if (!ok) {
                f.failed = true;
                f.failure = localizedFormat("core_verify_pdf_timestamp_invalid");
                return;
            }
        }
        f.verified = true;

        // What later updates did may only be what later signing steps do.
        if (onlyWhiteAfter(file_, static_cast<std::size_t>(f.revisionEnd))) return;
        NumberSet later;
        for (const Found& other : all) {
            if (other.located && other.revisionEnd > f.revisionEnd) later.insert(other.value->num);
        }
        if (!PdfModificationCheck::onlySigningChanges(signedRevision, newest_, later)) {
            f.failed = true;
            f.failure = localizedFormat("core_verify_modified_after_signing");
        }
    }

    ByteView file_;
    PrefixHasher& hasher_;
    PdfWorkBudget budget_;
    PdfReader newest_;
    std::map<std::int64_t, std::unique_ptr<PdfReader>> revisions_;
};

}  // namespace

Result verifyPDF(const std::filesystem::path& file) {
    Result record;
    std::optional<PdfVerification> verification;
    try {
        PrefixHasher hasher;
        const FileBuffer buffer(file, &hasher);
        const StopHashing stopHashing{hasher};  // before the buffer goes
        verification.emplace(buffer.view(), hasher);
        record = verification->run();
    } catch (const PdfBudgetExceeded&) {
        record.valid = false;
        record.error = localizedFormat("core_verify_pdf_budget");
    } catch (const PdfRepairNeeded&) {
        record.valid = false;
        record.error = localizedFormat("core_verify_pdf_needs_repair");
    } catch (const std::exception& error) {
        if (verification && verification->budget().exceeded()) {
            record.error = localizedFormat("core_verify_pdf_budget");
        } else if (verification && verification->repairNeeded()) {
            record.error = localizedFormat("core_verify_pdf_needs_repair");
        } else {
            setFailure(record, describe(error));
        }
        record.valid = false;
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

// ---- CAdES ----

Result verifyCAdES(const std::filesystem::path& signature, const std::filesystem::path& original) {
    Result record;
    try {
        Bytes cms;
        {
            const FileBuffer file(signature);
            std::size_t offset = 0;
            cms = DER::reencode(file.view(), offset, 0);
        }
        record.signatureCount = static_cast<std::int64_t>(signerInfos(cms).size());
        PrefixHasher hasher;
        const FileBuffer content(original, &hasher);
        const StopHashing stopHashing{hasher};  // before the buffer goes
        const ByteView pieces[] = {content.view()};
        fillPieces(record, cms, pieces, [&] { return hasher.digest(content.view(), {}); });
    } catch (const std::exception& error) {
        setFailure(record, describe(error));
    } catch (...) {
        setFailure(record, "unknown failure");
    }
    return record;
}

}  // namespace tavremul::SignatureVerifier
