/*
 * Produces a response body in blocks from text and Base64-encoded files. `PiecedStream` adds up
 * its full size at construction, then each `next` call resumes from the piece and offset where the
 * previous one stopped. Files are read by position through `OpenFile`, which owns the descriptor.
 */
#include "localservices/http/ResponseStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "signature/XmlSupport.h"

namespace tavremul {

namespace {

// Every started group of three bytes becomes four characters: 7 bytes give 9 / 3 * 4 = 12.
std::uint64_t base64Size(std::uint64_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Reads exactly `length` bytes at `offset`; false on an error or a short file.
bool readAt(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        // pread leaves the descriptor's own file position alone, so pieces sharing a file do not
        // disturb each other.
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OpenFile> OpenFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // No `OpenFile` owns the descriptor yet, so this path closes it itself.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<OpenFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::optional<Bytes> OpenFile::readAll() const {
    Bytes bytes(size_);
    if (!readAt(fd_, bytes.data(), bytes.size(), 0)) return std::nullopt;
    return bytes;
}

// Each `Base64Of` must hold a file that is not null, as it is dereferenced here; `OpenFile::open`
// can return null, so test its result first.
PiecedStream::PiecedStream(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    for (const Piece& piece : pieces_) {
        if (const auto* text = std::get_if<std::string>(&piece))
            size_ += text->size();
        else
            size_ += base64Size(std::get<Base64Of>(piece).file->size());
    }
}

// For a 7-byte file and a limit of 10, the first call reads 10 / 4 * 3 = 6 bytes and appends 8
// characters; the second reads the last byte and appends 4, matching the 12 counted in `size_`.
bool PiecedStream::next(Bytes& out, std::size_t limit) {
    limit = std::max<std::size_t>(limit, 4);
    std::size_t added = 0;
    while (piece_ < pieces_.size() && added < limit) {
        const Piece& piece = pieces_[piece_];
        if (const auto* text = std::get_if<std::string>(&piece)) {
            const std::size_t take = std::min<std::size_t>(text->size() - offset_, limit - added);
            out.insert(out.end(), text->begin() + static_cast<std::ptrdiff_t>(offset_),
                       text->begin() + static_cast<std::ptrdiff_t>(offset_ + take));
            offset_ += take;
            added += take;
            if (offset_ < text->size()) break;
        } else {
            const OpenFile& file = *std::get<Base64Of>(piece).file;
            // Whole groups of three bytes, so that the pieces of Base64 join up; the last
            // group of the file may be shorter.
            const std::size_t room = std::max<std::size_t>((limit - added) / 4 * 3, 3);
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - offset_, room));
            // An empty file adds nothing and falls through to the next piece.
            if (take > 0) {
                Bytes block(take);
                if (!readAt(file.fd(), block.data(), take, offset_)) return false;
                const std::string encoded = XmlSupport::base64(block);
                out.insert(out.end(), encoded.begin(), encoded.end());
                offset_ += take;
                added += encoded.size();
            }
            // Stopping mid-file leaves `offset_` at a multiple of three, so padding appears only
            // at the file's end.
            if (offset_ < file.size()) break;
        }
        ++piece_;
        offset_ = 0;
    }
    return true;
}

}  // namespace tavremul
