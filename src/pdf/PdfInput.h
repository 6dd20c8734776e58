#pragma once

// Random access to the bytes of a PDF file, whether they are in memory or still in the file.
//
// An input is a cheap handle: copies share one source. A file input reads the file in bounded
// blocks and keeps only a few of them (the least recently used block goes first), so that a
// reader of a 200 MB file holds a few hundred kilobytes of it, not the file. The size is the one
// the file had when it was opened: a file that shrinks or fails to read later gives
// PdfReadError, never other bytes than it holds nor a fault.
//
// block() and the searches go through the block cache and must be used by one thread at a time;
// read() reads past the cache and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul {

// The file behind an input could not be opened or read as far as it was announced. The message
// is the system's description of the failure.
class PdfReadError : public Error {
public:
    explicit PdfReadError(std::string message) : Error(std::move(message), "pdf_read") {}
};

class PdfInput {
public:
    // A run of the input's bytes starting at `start`; `keep` holds them alive as long as the
    // block is kept, whatever the cache does meanwhile.
    struct Block {
        std::shared_ptr<const void> keep;
        std::int64_t start = 0;
        ByteView bytes;
    };

    struct FileOptions {
        std::size_t blockSize = std::size_t{64} << 10;
        std::size_t maxBlocks = 16;
    };

    // An empty input.
    PdfInput();

    // The bytes, held by the input.
    static PdfInput holding(Bytes bytes);
    // Bytes the caller holds: they must stay alive and unchanged as long as the input (and every
    // copy of it) is used.
    static PdfInput borrowing(ByteView bytes);
    // The file at `path`, read in blocks of `options.blockSize`, at most `options.maxBlocks` of
    // them kept. Throws PdfReadError when it cannot be opened or is not a regular file.
    static PdfInput openFile(const std::filesystem::path& path, FileOptions options);
    static PdfInput openFile(const std::filesystem::path& path);

    std::int64_t size() const { return size_; }

    // The first `length` bytes (all of them when `length` is larger), sharing this source.
    PdfInput first(std::int64_t length) const;

    // The whole of a memory input as one view; absent for a file input.
    std::optional<ByteView> contiguous() const;

    // The block that holds `offset` (0 <= offset < size()): the rest of a memory input, or one
    // cached block of a file input, cut at size().
    Block block(std::int64_t offset) const;

    // Copies out.size() bytes from `offset` into `out`; the range must lie within size(). Safe
    // from any thread; a file input reads the file directly, without the cache.
    void read(std::int64_t offset, std::span<std::uint8_t> out) const;
    // The bytes [offset, offset + length) cut to the input, as a copy.
    Bytes bytes(std::int64_t offset, std::int64_t length) const;

    // The start of the first occurrence of `needle` at or after `from`; absent when there is none.
    std::optional<std::int64_t> find(std::string_view needle, std::int64_t from = 0) const;
    // Calls `found` with every start offset of `needle`, in increasing order.
    void forEachOccurrence(std::string_view needle,
                           const std::function<void(std::int64_t)>& found) const;

    // Bytes of the file held in the block cache now (0 for a memory input): what a file input
    // costs in memory, apart from the blocks its callers still keep.
    std::size_t cachedBytes() const;

    class Source;

private:
    PdfInput(std::shared_ptr<Source> source, std::int64_t size);

    std::shared_ptr<Source> source_;
    std::int64_t size_ = 0;
};

// Byte access to an input by offset, through the one block it looks at: cheap for the next byte
// and for every byte of a memory input. Keeps its current block alive.
class PdfInputCursor {
public:
    explicit PdfInputCursor(const PdfInput& input) : input_(input), size_(input.size()) {
        if (auto whole = input.contiguous()) {
            data_ = whole->data();
            length_ = whole->size();
        }
    }

    // Bytes the caller holds, for as long as the cursor is used.
    explicit PdfInputCursor(ByteView bytes)
        : size_(static_cast<std::int64_t>(bytes.size())),
          data_(bytes.data()),
          length_(bytes.size()) {}

    std::int64_t size() const { return size_; }

    // The byte at `offset` (0 <= offset < size()).
    std::uint8_t operator[](std::int64_t offset) {
        const auto at = static_cast<std::uint64_t>(offset - start_);
        if (at >= length_) return load(offset);
        return data_[at];
    }

    // The bytes [from, to) (within size()) as one view, valid until the cursor moves to another
    // block: a view into the block when they lie in it, else into a copy the cursor keeps.
    std::string_view text(std::int64_t from, std::int64_t to);

private:
    std::uint8_t load(std::int64_t offset);

    PdfInput input_;
    std::int64_t size_ = 0;
    std::shared_ptr<const void> keep_;
    const std::uint8_t* data_ = nullptr;
    std::int64_t start_ = 0;
    std::uint64_t length_ = 0;
    std::string copy_;
};

}  // namespace tavremul
