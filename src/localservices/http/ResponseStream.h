#pragma once

// A response body that is made as it is written instead of being held whole: text pieces and
// the Base64 of files, read from disk a block at a time. A signed file of 60 MB is sent as
// 80 MB of Base64 (twice, when the answer carries it twice) with a few hundred kilobytes in
// memory at any time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // The whole body's size, known before the first byte (its Content-Length).
    virtual std::uint64_t size() const = 0;
    // Appends the next bytes, at most `limit` and at least one while any are left; false when
    // they cannot be read (the connection is then cut short).
    virtual bool next(Bytes& out, std::size_t limit) = 0;
};

// An open file whose bytes a stream reads (by position, so that several pieces can share it);
// closed with its last holder. The file may already be unlinked.
class OpenFile {
public:
    // Takes `fd` over; `size` is the file's size at that time.
    OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Opens `path` for reading; null when it cannot.
    static std::shared_ptr<OpenFile> open(const std::string& path);

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Reads the whole file (for small files and tests); nothing on a read error.
    std::optional<Bytes> readAll() const;

private:
    int fd_;
    std::uint64_t size_;
};

// Text pieces and files written as Base64, one after another.
class PiecedStream : public ResponseStream {
public:
    struct Base64Of {
        std::shared_ptr<OpenFile> file;
    };
    using Piece = std::variant<std::string, Base64Of>;

    explicit PiecedStream(std::vector<Piece> pieces);
    std::uint64_t size() const override { return size_; }
    bool next(Bytes& out, std::size_t limit) override;

private:
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    std::size_t piece_ = 0;
    std::uint64_t offset_ = 0;  // within the current piece: characters, or file bytes
};

}  // namespace tavremul
