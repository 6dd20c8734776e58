#pragma once

// The body of one request to the local services. A small body lives in memory that is
// overwritten when it is freed (a form may carry the card PIN); a large one lives in a private
// temporary file (mode 0600, unlinked at once) mapped into memory, so that many parallel
// uploads do not fill the process's memory. Copies share the same bytes; the bytes never
// change, except that a part that held a secret can be wiped in place.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "foundation/Bytes.h"
#include "foundation/Wipe.h"

namespace tavremul {

class HTTPBody {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    HTTPBody() = default;
    explicit HTTPBody(ByteView bytes);
    HTTPBody& operator=(ByteView bytes);
    HTTPBody& operator=(const Bytes& bytes) { return *this = ByteView(bytes); }

    const std::uint8_t* data() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    ByteView view() const { return {data(), size()}; }
    operator ByteView() const { return view(); }
    // A copy in ordinary memory.
    Bytes bytes() const { return Bytes(begin(), end()); }

    // Whether the bytes live in a temporary file rather than in memory.
    bool inFile() const;

    // Overwrites `part`, which must lie within this body, with zeros, for every holder of it:
    // for a body held in a file, in that file too.
    void wipe(ByteView part) const;

    friend bool operator==(const HTTPBody& a, const HTTPBody& b);
    friend bool operator==(const HTTPBody& a, ByteView b);

    struct Storage;
    explicit HTTPBody(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

private:
    std::shared_ptr<Storage> storage_;
};

// Memory that the bodies of one server may hold together. A body that would pass it goes to a
// file instead; what a body holds is given back when its last copy is gone.
class BodyBudget {
public:
    explicit BodyBudget(std::int64_t limit) : limit_(limit) {}
    bool tryReserve(std::int64_t bytes);
    void release(std::int64_t bytes);
    std::int64_t used() const { return used_.load(); }

private:
    std::int64_t limit_;
    std::atomic<std::int64_t> used_{0};
};

// Where and when a body goes to a file.
struct BodySpool {
    // A body larger than this goes to a file.
    std::size_t memoryLimit = 4u << 20;
    // Shared by the bodies of one server; absent: no common bound.
    std::shared_ptr<BodyBudget> budget;
    // The folder of the temporary files; empty: the system's temporary folder.
    std::filesystem::path folder;
};

// Collects a body as it arrives, in memory first and in a temporary file once it passes the
// spool's bounds.
class BodySink {
public:
    // `expected`: the announced size, when known; a size past the memory limit goes to a file
    // from the first byte.
    BodySink(BodySpool spool, std::optional<std::uint64_t> expected);
    ~BodySink();
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // Takes the next bytes. When the temporary file cannot be made or written (a full disk),
    // what was kept is dropped and the rest is only counted, so that the request can still be
    // read to its end and answered with the reason: failure() then gives the errno.
    void append(ByteView bytes);
    std::uint64_t size() const { return size_; }
    bool inFile() const { return fd_ >= 0; }
    int failure() const { return failure_; }

    // The collected body (empty after a failure); nothing when the file cannot be mapped, with
    // failure() set. The sink is empty afterwards.
    std::optional<HTTPBody> finish();

private:
    // 0, or the errno of the failure.
    int toFile();
    int writeAll(ByteView bytes);
    void releaseMemory();
    // Drops what was kept; later bytes are only counted.
    void fail(int err);

    BodySpool spool_;
    WipedBytes memory_;
    std::int64_t reserved_ = 0;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    int failure_ = 0;
};

}  // namespace tavremul
