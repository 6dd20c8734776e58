/*
 * Computes digests of file ranges, either directly or from a head start. digestRanges reads the
 * ranges in order through one small buffer. PrefixHasher runs SHA-256 over the file on its own
 * thread and stores a copy of the hash state at each step; digest later resumes from the nearest
 * stored state and hashes only what remains. The mutex guards the snapshots and both flags, and
 * the condition variable reports progress to waiting callers.
 */
#include "verify/RangeHashing.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "foundation/Digest.h"
#include "signature/SigningError.h"

namespace tavremul::SignatureVerifier {

namespace {

// Bytes read and hashed at a time: small enough to stay in the processor's cache.
constexpr std::int64_t kPiece = std::int64_t{1} << 20;

const EVP_MD* evpDigestForOid(std::string_view oid) {
    return Digest::method(Digest::algorithmOf(oid).value_or(DigestAlgorithm::sha256));
}

// Feeds [offset, offset + length) of the input to the digest, a piece at a time.
bool update(EVP_MD_CTX* context, const PdfInput& input, std::int64_t offset, std::int64_t length,
            Bytes& buffer) {
    // A range of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty range reads nothing and succeeds.
    while (length > 0) {
        const std::int64_t n = std::min(length, kPiece);
        buffer.resize(static_cast<std::size_t>(n));
        input.read(offset, buffer);
        if (EVP_DigestUpdate(context, buffer.data(), buffer.size()) != 1) return false;
        offset += n;
        length -= n;
    }
    return true;
}

Bytes finish(EVP_MD_CTX* context) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(EVP_MD_CTX_get0_md(context))));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, out.data(), &length) != 1) throw SigningError("digest failed");
    out.resize(length);
    return out;
}

}  // namespace

bool isSha256(std::string_view oid) {
    // Goes through the same mapping as digestRanges, so both treat an unknown identifier alike.
    return evpDigestForOid(oid) == EVP_sha256();
}

Bytes digestRanges(std::string_view oid, const PdfInput& input, std::span<const ByteRange> ranges) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), evpDigestForOid(oid), nullptr) != 1) {
        throw SigningError("digest failed");
    }
    Bytes buffer;
    for (const ByteRange& range : ranges) {
        if (!update(context.get(), input, range.offset, range.length, buffer)) {
            throw SigningError("digest failed");
        }
    }
    return finish(context.get());
}

PrefixHasher::PrefixHasher(PdfInput input) : input_(std::move(input)) {
    if (input_.size() < kThreshold) return;
    try {
        // Started in the constructor's body, when every member exists: run uses the mutex and
        // flags, which are declared after thread_.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: the digest is taken the plain way.
    }
}

PrefixHasher::~PrefixHasher() {
    // The thread uses this object's members, and destroying a joinable std::thread ends the
    // program, so it is joined first.
    stop();
}

void PrefixHasher::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // run looks at this flag once per step, so the join may wait for the step in progress.
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

void PrefixHasher::run() {
    Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    Bytes buffer;
    std::int64_t done = 0;
    while (ok) {
        // Taken before the step is hashed, so snapshots_[0] is the state after no bytes and the
        // index times kStep is the position.
        Context snapshot(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ok = snapshot && EVP_MD_CTX_copy_ex(snapshot.get(), context.get()) == 1;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ok) snapshots_.push_back(std::move(snapshot));
            changed_.notify_all();
            if (stop_) break;
        }
        // Only whole steps are hashed here. An 18 MiB input leaves snapshots at 0, 4, 8, 12 and 16
        // MiB, and digest reads the rest itself.
        if (!ok || input_.size() - done < kStep) break;
        try {
            ok = update(context.get(), input_, done, kStep, buffer);
        } catch (const std::exception&) {
            ok = false;  // the plain way then meets the same failure and reports it
        }
        done += kStep;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Reached however the loop ends, so that a caller waiting for a snapshot that will not come
    // wakes up.
    finished_ = true;
    changed_.notify_all();
}

std::optional<std::pair<PrefixHasher::Context, std::int64_t>> PrefixHasher::stateBefore(
    std::int64_t end) {
    if (!thread_.joinable()) return std::nullopt;
    std::unique_lock<std::mutex> lock(mutex_);
    // For an end at 10 MiB this is 2, the state after 8 MiB, which leaves 2 MiB to hash.
    const auto wanted = static_cast<std::size_t>(end / kStep);
    changed_.wait(lock, [&] { return finished_ || snapshots_.size() > wanted; });
    if (snapshots_.empty()) return std::nullopt;
    // If the thread ended early, the last state it stored serves instead, with more left to hash.
    const std::size_t k = std::min(wanted, snapshots_.size() - 1);
    // Hashing on changes a state, so the caller gets a copy and the snapshot can serve other
    // ranges. The lock is still held, as push_back may move the vector's elements.
    Context copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), snapshots_[k].get()) != 1) return std::nullopt;
    return std::make_pair(std::move(copy), static_cast<std::int64_t>(k) * kStep);
}

std::optional<Bytes> PrefixHasher::digest(std::span<const ByteRange> ranges) {
    // The stored states all begin at byte 0, so they are of no use to a first range that starts
    // elsewhere.
    if (ranges.empty() || ranges.front().offset != 0) return std::nullopt;
    auto state = stateBefore(ranges.front().length);
    if (!state) return std::nullopt;
    auto& [context, done] = *state;
    Bytes buffer;
    bool ok = update(context.get(), input_, done, ranges.front().length - done, buffer);
    for (const ByteRange& range : ranges.subspan(1)) {
        ok = ok && update(context.get(), input_, range.offset, range.length, buffer);
    }
    if (!ok) return std::nullopt;
    return finish(context.get());
}

}  // namespace tavremul::SignatureVerifier
