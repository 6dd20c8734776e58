/*
 * Gives a PDF reader random access to bytes that lie either in memory or in a file, through one
 * interface. An input pairs a shared source with its own size, so copies and shortened inputs use
 * the same buffer or descriptor and the same block cache. Reads are checked against the input's
 * size before they reach the source, which does no range checks itself. Searches scan the whole
 * view when there is one and overlapping chunks otherwise. The cursor keeps hold of its current
 * block and fetches another through block() when load() is called.
 */
#include "pdf/PdfInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "pdf/PdfParser.h"

namespace tavremul {

namespace {

// Bytes per read of a search over a file input.
constexpr std::size_t kSearchChunk = std::size_t{1} << 20;

PdfReadError systemError(int error) {
    return PdfReadError(std::generic_category().message(error));
}

}  // namespace

// block() is not const because a source may change its cache to serve it. Offsets reach a source
// unchecked, so the caller must keep them inside the data.
class PdfInput::Source {
public:
    virtual ~Source() = default;
    virtual std::optional<ByteView> contiguous() const = 0;
    virtual Block block(std::int64_t offset) = 0;
    virtual void read(std::int64_t offset, std::span<std::uint8_t> out) const = 0;
    virtual std::size_t cachedBytes() const = 0;
};

namespace {

class MemorySource final : public PdfInput::Source {
public:
    // held_ is declared before view_ and so is initialised first; the view then points into the
    // buffer this object owns. Swapping the two fields would break that.
    explicit MemorySource(Bytes bytes) : held_(std::move(bytes)), view_(held_) {}
    explicit MemorySource(ByteView bytes) : view_(bytes) {}

    std::optional<ByteView> contiguous() const override { return view_; }
    PdfInput::Block block(std::int64_t offset) override {
        // The block starts at the offset itself and runs to the end of the data. Its keep pointer
        // is null, so the memory must outlive the block by other means.
        return {nullptr, offset, view_.subspan(static_cast<std::size_t>(offset))};
    }
    void read(std::int64_t offset, std::span<std::uint8_t> out) const override {
        if (!out.empty()) std::memcpy(out.data(), view_.data() + offset, out.size());
    }
    std::size_t cachedBytes() const override { return 0; }

private:
    Bytes held_;
    ByteView view_;
};

// Reads a regular file through a small cache of aligned blocks, replacing the least recently used
// one. block() changes the cache without a lock, so threads must not call it at the same time on
// inputs that share this source.
class FileSource final : public PdfInput::Source {
public:
    FileSource(const std::filesystem::path& path, PdfInput::FileOptions options)
        : blockSize_(std::max<std::size_t>(options.blockSize, 16)),
          maxBlocks_(std::max<std::size_t>(options.maxBlocks, 1)) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw systemError(errno);
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            // Saved first, because close() may overwrite errno. The descriptor is closed by hand
            // since the destructor does not run when a constructor throws.
            const int error = errno;
            ::close(fd_);
            throw systemError(error);
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd_);
            throw systemError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        }
        // Taken once: bytes appended to the file later are not seen, and a file that shrinks makes
        // read() throw.
        size_ = static_cast<std::int64_t>(info.st_size);
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::int64_t size() const { return size_; }

    std::optional<ByteView> contiguous() const override { return std::nullopt; }

    PdfInput::Block block(std::int64_t offset) override {
        // Rounds down to a block boundary. With blocks of 65536 bytes, offset 70000 gives start
        // 65536, and in a file of 100000 bytes that last block has 34464 bytes.
        const std::int64_t start =
            offset / static_cast<std::int64_t>(blockSize_) * static_cast<std::int64_t>(blockSize_);
        ++clock_;
        for (Cached& c : cache_) {
            if (c.start == start) {
                c.used = clock_;
                return {c.bytes, start, *c.bytes};
            }
        }
        const auto length =
            static_cast<std::size_t>(std::min<std::int64_t>(size_ - start, blockSize_));
        auto bytes = std::make_shared<Bytes>(length);
        // Read before the cache is touched, so a failed read leaves no half-filled entry behind.
        read(start, *bytes);
        if (cache_.size() >= maxBlocks_) {
            auto oldest =
                std::min_element(cache_.begin(), cache_.end(),
                                 [](const Cached& a, const Cached& b) { return a.used < b.used; });
            *oldest = Cached{start, clock_, bytes};
        } else {
            cache_.push_back(Cached{start, clock_, bytes});
        }
        return {bytes, start, *bytes};
    }

    void read(std::int64_t offset, std::span<std::uint8_t> out) const override {
        std::size_t done = 0;
        while (done < out.size()) {
            // pread() takes the position as an argument and may return fewer bytes than asked for,
            // so the loop continues after what has arrived.
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw systemError(errno);
            }
            if (n == 0) throw PdfReadError("the file became shorter while it was read");
            done += static_cast<std::size_t>(n);
        }
    }

    std::size_t cachedBytes() const override {
        std::size_t total = 0;
        for (const Cached& c : cache_) total += c.bytes->size();
        return total;
    }

private:
    struct Cached {
        std::int64_t start = 0;
        // Value of clock_ at the last use; the smallest one marks the block to replace.
        std::uint64_t used = 0;
        std::shared_ptr<Bytes> bytes;
    };

    int fd_ = -1;
    std::int64_t size_ = 0;
    std::size_t blockSize_;
    std::size_t maxBlocks_;
    std::uint64_t clock_ = 0;
    std::vector<Cached> cache_;
};

}  // namespace

PdfInput::PdfInput() = default;

PdfInput::PdfInput(std::shared_ptr<Source> source, std::int64_t size)
    : source_(std::move(source)), size_(size) {}

PdfInput PdfInput::holding(Bytes bytes) {
    // Measured before the move, which leaves the vector empty.
    const auto size = static_cast<std::int64_t>(bytes.size());
    return PdfInput(std::make_shared<MemorySource>(std::move(bytes)), size);
}

// Nothing is copied: the caller's bytes must outlive this input, every input made from it and
// their blocks.
PdfInput PdfInput::borrowing(ByteView bytes) {
    return PdfInput(std::make_shared<MemorySource>(bytes), static_cast<std::int64_t>(bytes.size()));
}

PdfInput PdfInput::openFile(const std::filesystem::path& path, FileOptions options) {
    auto source = std::make_shared<FileSource>(path, options);
    const std::int64_t size = source->size();
    return PdfInput(std::move(source), size);
}

PdfInput PdfInput::openFile(const std::filesystem::path& path) {
    return openFile(path, FileOptions{});
}

// Shares the source and only lowers the limit; a length out of range is clamped, so the result
// never reaches past this input.
PdfInput PdfInput::first(std::int64_t length) const {
    return PdfInput(source_, std::clamp<std::int64_t>(length, 0, size_));
}

std::optional<ByteView> PdfInput::contiguous() const {
    // An input without a source counts as empty memory, which keeps the searches from calling a
    // null source.
    if (!source_) return ByteView{};
    auto whole = source_->contiguous();
    if (whole) whole = whole->first(static_cast<std::size_t>(size_));
    return whole;
}

PdfInput::Block PdfInput::block(std::int64_t offset) const {
    Block b = source_->block(offset);
    // The source knows only its full length, so the block is cut at this input's end. For an input
    // shortened to 100 bytes over 64-byte blocks, offset 70 gives the block from 64 with 36 bytes.
    const std::int64_t end = std::min(size_, b.start + static_cast<std::int64_t>(b.bytes.size()));
    b.bytes = b.bytes.first(static_cast<std::size_t>(std::max<std::int64_t>(end - b.start, 0)));
    return b;
}

void PdfInput::read(std::int64_t offset, std::span<std::uint8_t> out) const {
    // Compares with the remaining size instead of adding offset and length, so the check cannot
    // overflow.
    if (offset < 0 || offset > size_ || static_cast<std::int64_t>(out.size()) > size_ - offset) {
        throw PdfReadError("read outside the file");
    }
    if (!out.empty()) source_->read(offset, out);
}

// Unlike read(), clamps the range: a request past the end gives fewer bytes or none instead of an
// exception.
Bytes PdfInput::bytes(std::int64_t offset, std::int64_t length) const {
    offset = std::clamp<std::int64_t>(offset, 0, size_);
    length = std::clamp<std::int64_t>(length, 0, size_ - offset);
    Bytes out(static_cast<std::size_t>(length));
    read(offset, out);
    return out;
}

std::optional<std::int64_t> PdfInput::find(std::string_view needle, std::int64_t from) const {
    from = std::max<std::int64_t>(from, 0);
    if (auto whole = contiguous()) {
        if (from > size_) return std::nullopt;
        const auto hit = PdfParser::find(*whole, needle, static_cast<std::size_t>(from));
        if (!hit) return std::nullopt;
        return static_cast<std::int64_t>(*hit);
    }
    // Chunks that overlap by one needle less a byte, so that no occurrence falls between two.
    const auto n = static_cast<std::int64_t>(needle.size());
    if (n == 0) return std::nullopt;
    Bytes chunk;
    for (std::int64_t at = from; at + n <= size_;) {
        const std::int64_t length =
            std::min<std::int64_t>(size_ - at, static_cast<std::int64_t>(kSearchChunk) + n - 1);
        chunk.resize(static_cast<std::size_t>(length));
        read(at, chunk);
        if (auto hit = PdfParser::find(chunk, needle)) return at + static_cast<std::int64_t>(*hit);
        // For a 5-byte needle a full chunk has 1048580 bytes and the next starts 1048576 further
        // on. After the last chunk, at + n exceeds the size by one and the loop ends.
        at += length - (n - 1);
    }
    return std::nullopt;
}

void PdfInput::forEachOccurrence(std::string_view needle,
                                 const std::function<void(std::int64_t)>& found) const {
    const auto n = static_cast<std::int64_t>(needle.size());
    if (n == 0) return;
    auto each = [&](ByteView hay, std::int64_t base) {
        for (auto hit = PdfParser::find(hay, needle); hit;
             hit = PdfParser::find(hay, needle, *hit + 1)) {
            found(base + static_cast<std::int64_t>(*hit));
        }
    };
    if (auto whole = contiguous()) {
        each(*whole, 0);
        return;
    }
    Bytes chunk;
    for (std::int64_t at = 0; at + n <= size_;) {
        const std::int64_t length =
            std::min<std::int64_t>(size_ - at, static_cast<std::int64_t>(kSearchChunk) + n - 1);
        chunk.resize(static_cast<std::size_t>(length));
        read(at, chunk);
        each(chunk, at);
        // The overlap of n - 1 bytes is too short to hold a whole needle, so no occurrence is
        // reported twice.
        at += length - (n - 1);
    }
}

std::size_t PdfInput::cachedBytes() const {
    return source_ ? source_->cachedBytes() : 0;
}

// ---- cursor ------------------------------------------------------------------------------------

std::uint8_t PdfInputCursor::load(std::int64_t offset) {
    PdfInput::Block b = input_.block(offset);
    // Holding the block keeps data_ valid even after the cache has replaced it. The offset must
    // lie inside the input, as the returned byte is indexed without a check.
    keep_ = std::move(b.keep);
    data_ = b.bytes.data();
    start_ = b.start;
    length_ = b.bytes.size();
    return data_[offset - start_];
}

std::string_view PdfInputCursor::text(std::int64_t from, std::int64_t to) {
    if (to <= from) return {};
    // A range inside the current block is returned as a view into it, valid while the block is
    // held. Any other range is copied into copy_, which the next such call overwrites, so callers
    // must use or copy the text before moving on.
    if (from >= start_ && static_cast<std::uint64_t>(to - start_) <= length_) {
        return {reinterpret_cast<const char*>(data_) + (from - start_),
                static_cast<std::size_t>(to - from)};
    }
    copy_.resize(static_cast<std::size_t>(to - from));
    input_.read(
        from, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copy_.data()), copy_.size()));
    return copy_;
}

}  // namespace tavremul
