#include "pdf/SignatureVerifier.h"

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>

#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "pdf/PdfModificationCheck.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"
#include "signature/CmsContents.h"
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
    // stopped, then stops it.
    std::optional<std::pair<DigestContext, std::size_t>> stateBefore(std::size_t end) {
        if (!thread_.joinable()) return std::nullopt;
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t wanted = end / kStep;
        changed_.wait(lock, [&] { return finished_ || snapshots_.size() > wanted; });
        if (snapshots_.empty()) return std::nullopt;
        const std::size_t k = std::min(wanted, snapshots_.size() - 1);
        DigestContext copy = newContext();
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), snapshots_[k].get()) != 1) {
            return std::nullopt;
        }
        lock.unlock();
        release();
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

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What a plain byte search of a whole PDF file finds: every "/ByteRange" is a signature unless
// its enclosing object (from the last " obj" ending at or before it to the next "endobj")
// names "/ETSI.RFC3161", which makes it a document timestamp; "/DSS" anywhere means long-term
// validation data.
struct SignatureScan {
    std::int64_t count = 0;
    std::optional<std::size_t> newest;  // position of the newest signature's "/ByteRange"
    bool documentTimestamp = false;
    bool longTermData = false;
};

// One pass over the file finds every needle, in the order of the positions: a "/ByteRange"
// waits for the next "endobj", by then the last " obj" before it and the last "/ETSI.RFC3161"
// before that "endobj" are known. (None of the needles can overlap one of the others, so the
// timestamp name lies inside the object exactly when its last occurrence before the "endobj"
// starts after the " obj".)
class SignatureScanner {
public:
    // Searches the file as far as its first bytes allow: `bytes` are the file's bytes read so
    // far (the same bytes in front at every call; the buffer may have moved).
    void advance(ByteView bytes) {
        bytes_ = bytes;
        const std::uint8_t* base = bytes_.data();
        const std::size_t size = bytes_.size();
        std::size_t i = next_;
#if defined(__SSE2__)
        // Sixteen positions at a time, by the first byte of each needle and one further byte.
        const auto splat = [](char c) { return _mm_set1_epi8(c); };
        const auto at = [&](std::size_t offset) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + offset));
        };
        const __m128i slash = splat('/'), space = splat(' '), e = splat('e'), j = splat('j'),
                      bigS = splat('S'), one = splat('1');
        constexpr std::size_t kReach = 12 + 16;  // the furthest byte looked at, plus one
        for (; size >= kReach && i <= size - kReach; i += 16) {
            const __m128i b0 = at(i), b3 = at(i + 3), b5 = at(i + 5), b9 = at(i + 9),
                          b12 = at(i + 12);
            const __m128i isSlash = _mm_cmpeq_epi8(b0, slash);
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(isSlash, _mm_cmpeq_epi8(b9, e)),         // /ByteRange
                             _mm_and_si128(isSlash, _mm_cmpeq_epi8(b3, bigS))),     // /DSS
                _mm_or_si128(
                    _mm_or_si128(_mm_and_si128(isSlash, _mm_cmpeq_epi8(b12, one)),  // /ETSI...
                                 _mm_and_si128(_mm_cmpeq_epi8(b0, space),
                                               _mm_cmpeq_epi8(b3, j))),  // " obj"
                    _mm_and_si128(_mm_cmpeq_epi8(b0, e), _mm_cmpeq_epi8(b5, j))));  // endobj
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            while (mask != 0) {
                visit(i + static_cast<std::size_t>(__builtin_ctz(mask)));
                mask &= mask - 1;
            }
        }
#endif
        next_ = i;
    }

    // The result, given the whole file.
    SignatureScan finish(ByteView bytes) {
        advance(bytes);
        for (; next_ < bytes_.size(); ++next_) visit(next_);
        // Without a later "endobj" every waiting one is a signature.
        scan_.count += waiting_.total;
        if (waiting_.total > 0) scan_.newest = waiting_.last;
        return scan_;
    }

private:
    static constexpr std::string_view kByteRange = "/ByteRange";
    static constexpr std::string_view kObj = " obj";
    static constexpr std::string_view kEndobj = "endobj";
    static constexpr std::string_view kTimestamp = "/ETSI.RFC3161";
    static constexpr std::string_view kDss = "/DSS";

    bool matches(std::size_t i, std::string_view needle) const {
        return bytes_.size() - i >= needle.size() &&
               std::memcmp(bytes_.data() + i, needle.data(), needle.size()) == 0;
    }

    void visit(std::size_t i) {
        switch (bytes_[i]) {
            case '/':
                if (matches(i, kByteRange)) {
                    waiting_.add(i, lastObj_, lastTimestamp_);
                } else if (matches(i, kTimestamp)) {
                    lastTimestamp_ = i;
                    waiting_.timestampSeen();
                } else if (matches(i, kDss)) {
                    scan_.longTermData = true;
                }
                break;
            case ' ':
                if (matches(i, kObj)) lastObj_ = i;
                break;
            case 'e':
                if (matches(i, kEndobj)) {
                    scan_.count += waiting_.signatures;
                    if (waiting_.signatures > 0) scan_.newest = waiting_.lastSignature;
                    if (waiting_.total > waiting_.signatures) scan_.documentTimestamp = true;
                    waiting_ = Waiting();
                }
                break;
            default:
                break;
        }
    }

    // The "/ByteRange" occurrences since the last "endobj", in a few counters: one is a
    // timestamp when its object has a " obj" start and a timestamp name lies between that start
    // and the coming "endobj". Once such a name is seen, that holds for every one waiting that
    // has an object start; the others are signatures whatever follows.
    struct Waiting {
        std::int64_t total = 0;
        std::size_t last = 0;
        std::int64_t signatures = 0;  // those that are signatures as things stand
        std::size_t lastSignature = 0;
        std::int64_t withoutObject = 0;  // those with no " obj" before them
        std::size_t lastWithoutObject = 0;

        void add(std::size_t p, std::size_t objectStart, std::size_t lastTimestamp) {
            ++total;
            last = p;
            if (objectStart == kNone) {
                ++withoutObject;
                lastWithoutObject = p;
            }
            const bool timestamp = objectStart != kNone && lastTimestamp != kNone &&
                                   lastTimestamp >= objectStart;
            if (!timestamp) {
                ++signatures;
                lastSignature = p;
            }
        }
        void timestampSeen() {
            signatures = withoutObject;
            lastSignature = lastWithoutObject;
        }
    };

    ByteView bytes_;
    std::size_t next_ = 0;  // the first position not looked at yet
    SignatureScan scan_;
    std::size_t lastObj_ = kNone;
    std::size_t lastTimestamp_ = kNone;
    Waiting waiting_;
};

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

// Stops the hashing thread on every way out, before the buffer it reads goes away.
struct StopHashing {
    PrefixHasher& hasher;
    ~StopHashing() { hasher.release(); }
};

// While a PDF file is read: its search runs over each stretch just read, still in the cache,
// and large files are hashed on the side.
class PdfReading final : public ReadObserver {
public:
    void started(const std::uint8_t* data, std::size_t size) override {
        data_ = data;
        hasher.started(data, size);
    }
    void filled(std::size_t filled) override {
        hasher.filled(filled);
        if (data_) scanner.advance(ByteView(data_, filled));
    }
    void release() override {
        hasher.release();
        data_ = nullptr;
    }

    PrefixHasher hasher;
    SignatureScanner scanner;

private:
    const std::uint8_t* data_ = nullptr;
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
        for (const ByteView piece : content) joined.insert(joined.end(), piece.begin(), piece.end());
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

Result verifyPDF(const std::filesystem::path& file) {
    Result record;
    try {
        PdfReading reading;
        const FileBuffer buffer(file, &reading);
        const StopHashing stopHashing{reading.hasher};  // before the buffer goes
        const ByteView view = buffer.view();
        const SignatureScan scan = reading.scanner.finish(view);
        record.documentTimestamp = scan.documentTimestamp;
        record.signatureCount = scan.count;
        record.longTermData = scan.longTermData;
        if (scan.count == 0) {
            record.error = localizedFormat("core_verify_pdf_no_signature");
            return record;
        }

        PdfParser parser(view, static_cast<std::int64_t>(*scan.newest + 10));
        const PdfObject range = parser.object(0);
        const PdfArray* items = range.asArray();
        if (!items) throw byteRangeFailure();
        std::vector<std::int64_t> numbers;
        for (const PdfObject& item : *items) {
            if (auto v = item.intValue()) numbers.push_back(*v);
        }
        if (numbers.size() != 4) throw byteRangeFailure();
        const std::int64_t b0 = numbers[0], b1 = numbers[1], b2 = numbers[2], b3 = numbers[3];
        const auto size = static_cast<std::int64_t>(view.size());
        // A signature that does not cover the file from its first byte leaves a prefix open
        // to change; the signed range must also be contiguous up to the Contents string.
        if (b0 != 0 || b1 < 0 || b2 < 0 || b3 < 0 || b1 > size || b2 > size || b3 > size ||
            b0 + b1 + 2 > b2 || b2 + b3 > size) {
            throw byteRangeFailure();
        }

        // The signed content is hashed where it lies in the file, range by range.
        const ByteView content[] = {
            view.subspan(static_cast<std::size_t>(b0), static_cast<std::size_t>(b1)),
            view.subspan(static_cast<std::size_t>(b2), static_cast<std::size_t>(b3)),
        };

        const ByteView hexText = view.subspan(static_cast<std::size_t>(b0 + b1 + 1),
                                              static_cast<std::size_t>(b2 - 1 - (b0 + b1 + 1)));
        const Bytes contents = decodeContents(hexText);
        std::size_t offset = 0;
        const Bytes cms = DER::reencode(contents, offset, 0);

        // The first range starts the file (checked above), so the thread's work applies to it.
        const auto sha256 = [&] { return reading.hasher.digest(content[0], content[1]); };
        fillPieces(record, cms, content, sha256);

        // Bytes appended after the signed revision may only add what later signatures and
        // long-term validation need; anything else changes what was signed.
        if (record.valid &&
            !PdfModificationCheck::onlySigningChanges(view, static_cast<std::size_t>(b2 + b3))) {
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
