#pragma once

// Digests of byte ranges of a file, taken straight from the file through a bounded buffer, and
// the SHA-256 of a large file's start taken on a thread of its own while the file's structure is
// still being read.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"

namespace tavremul::SignatureVerifier {

// [offset, offset + length) of an input.
struct ByteRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The digest named by a dotted digest-algorithm identifier (SHA-384, SHA-512 and SHA-1 by their
// identifiers, anything else SHA-256) of the ranges one after the other, read from the input a
// bounded piece at a time. Throws SigningError when the digest fails and PdfReadError when the
// input cannot be read.
Bytes digestRanges(std::string_view digestAlgorithmOid, const PdfInput& input,
                   std::span<const ByteRange> ranges);

// Whether the identifier selects SHA-256 (anything not named otherwise does).
bool isSha256(std::string_view digestAlgorithmOid);

// Hashes a large input with SHA-256 from its first byte on, on a thread of its own, and keeps the
// state at every step boundary. Once the signed ranges are known, the digest of the first one then
// costs at most one step of hashing. Signed content almost always starts the file and reaches
// close to its end, so this takes most of the hashing off the path of the verification.
class PrefixHasher {
public:
    static constexpr std::int64_t kStep = std::int64_t{4} << 20;
    // Below this size the thread would cost more than it saves.
    static constexpr std::int64_t kThreshold = 4 * kStep;

    // Starts hashing `input` when it is large enough; the input is read with read(), which is
    // safe beside the caller's own use of it.
    explicit PrefixHasher(PdfInput input);
    ~PrefixHasher();
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // When the thread ran: the SHA-256 digest of the ranges one after the other, the first
    // starting the input. Absent otherwise (the caller then takes it the plain way). May be asked
    // again, for other ranges (each signature of a file has its own).
    std::optional<Bytes> digest(std::span<const ByteRange> ranges);

private:
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

    void run();
    void stop();
    // The state after the largest multiple of kStep bytes that does not pass `end`, and that
    // multiple; waits for the thread to get there unless it has stopped.
    std::optional<std::pair<Context, std::int64_t>> stateBefore(std::int64_t end);

    PdfInput input_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool finished_ = false;
    std::vector<Context> snapshots_;  // [k]: the state after k * kStep bytes
};

}  // namespace tavremul::SignatureVerifier
