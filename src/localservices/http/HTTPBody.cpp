/*
 * Holds a request body in memory or in an unnamed file behind one Storage interface, and collects
 * it piece by piece. BodySink::append() keeps bytes in memory while both the size limit and the
 * shared budget allow it, then moves everything to a file and stays there. finish() hands the
 * memory with its reservation, or the file descriptor, to a Storage that gives them back when the
 * last HTTPBody copy goes. After an error the sink goes on counting bytes but stores none.
 */
#include "localservices/http/HTTPBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tavremul {

struct HTTPBody::Storage {
    virtual ~Storage() = default;
    virtual const std::uint8_t* data() const = 0;
    virtual std::size_t size() const = 0;
    virtual bool inFile() const = 0;
    // Zeroes [offset, offset + length); both lie within the bytes.
    virtual void wipe(std::size_t offset, std::size_t length) = 0;
};

namespace {

// Gives empty bodies a non-null address, so that begin(), end() and views stay valid pointers.
const std::uint8_t kNothing[1] = {0};

struct MemoryStorage final : HTTPBody::Storage {
    WipedBytes bytes;
    std::shared_ptr<BodyBudget> budget;
    std::int64_t reserved = 0;

    ~MemoryStorage() override {
        // The reservation lives as long as the bytes do, not as long as the sink that made it.
        if (budget && reserved) budget->release(reserved);
    }
    const std::uint8_t* data() const override { return bytes.empty() ? kNothing : bytes.data(); }
    std::size_t size() const override { return bytes.size(); }
    bool inFile() const override { return false; }
    void wipe(std::size_t offset, std::size_t length) override {
        wipeMemory(bytes.data() + offset, length);
    }
};

// A body in an unlinked temporary file, mapped shared so that a wipe reaches the file itself.
struct FileStorage final : HTTPBody::Storage {
    int fd = -1;
    void* map = nullptr;
    std::size_t length = 0;

    ~FileStorage() override {
        // A file of length zero has its map pointing at kNothing, which must not be unmapped.
        if (map && length) ::munmap(map, length);
        if (fd >= 0) ::close(fd);
    }
    const std::uint8_t* data() const override { return static_cast<const std::uint8_t*>(map); }
    std::size_t size() const override { return length; }
    bool inFile() const override { return true; }
    void wipe(std::size_t offset, std::size_t count) override {
        wipeMemory(static_cast<std::uint8_t*>(map) + offset, count);
    }
};

// A private file in `folder` that has no name: O_TMPFILE where the file system offers it,
// else a unique name removed at once.
int privateFile(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error_code form does not throw but returns an empty path on failure, which the next line
    // turns into /tmp.
    std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
    if (dir.empty()) dir = "/tmp";
    // With O_TMPFILE, O_EXCL means that the file can never be linked into the file system later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
    if (fd >= 0) return fd;
    std::string pattern = (dir / "tavremul-body-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(pattern.c_str());
    ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

HTTPBody::HTTPBody(ByteView bytes) {
    *this = bytes;
}

HTTPBody& HTTPBody::operator=(ByteView bytes) {
    // New storage is made rather than the old overwritten, so other copies of this body keep their
    // bytes. It has no budget and reserves nothing.
    auto storage = std::make_shared<MemoryStorage>();
    storage->bytes.assign(bytes.begin(), bytes.end());
    storage_ = std::move(storage);
    return *this;
}

const std::uint8_t* HTTPBody::data() const {
    return storage_ ? storage_->data() : kNothing;
}

std::size_t HTTPBody::size() const {
    return storage_ ? storage_->size() : 0;
}

bool HTTPBody::inFile() const {
    return storage_ && storage_->inFile();
}

void HTTPBody::wipe(ByteView part) const {
    if (!storage_ || part.empty()) return;
    const std::uint8_t* first = storage_->data();
    const std::uint8_t* last = first + storage_->size();
    // A part that lies even partly outside this body is ignored whole.
    if (part.data() < first || part.data() + part.size() > last) return;
    storage_->wipe(static_cast<std::size_t>(part.data() - first), part.size());
}

bool operator==(const HTTPBody& a, const HTTPBody& b) {
    return a == b.view();
}

bool operator==(const HTTPBody& a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool BodyBudget::tryReserve(std::int64_t bytes) {
    std::int64_t now = used_.load();
    do {
        if (now + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes));
    return true;
}

void BodyBudget::release(std::int64_t bytes) {
    used_.fetch_sub(bytes);
}

BodySink::BodySink(BodySpool spool, std::optional<std::uint64_t> expected)
    : spool_(std::move(spool)) {
    if (expected && *expected > spool_.memoryLimit)
        if (const int err = toFile()) fail(err);
}

BodySink::~BodySink() {
    releaseMemory();
    if (fd_ >= 0) ::close(fd_);
}

void BodySink::releaseMemory() {
    WipedBytes().swap(memory_);
    if (spool_.budget && reserved_) spool_.budget->release(reserved_);
    reserved_ = 0;
}

int BodySink::writeAll(ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as an I/O error, since retrying it could loop for ever.
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

int BodySink::toFile() {
    fd_ = privateFile(spool_.folder);
    if (fd_ < 0) return errno != 0 ? errno : EIO;
    // What memory holds must be written before any later piece, to keep the bytes in order. On an
    // error the descriptor stays open here and the caller's fail() closes it.
    const int err = writeAll(memory_);
    releaseMemory();
    return err;
}

void BodySink::fail(int err) {
    failure_ = err != 0 ? err : EIO;
    releaseMemory();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void BodySink::append(ByteView bytes) {
    if (bytes.empty()) return;
    if (failure_ != 0) {
        // Counting goes on so that a reader waiting for an announced length still sees it reached.
        size_ += bytes.size();
        return;
    }
    if (fd_ < 0) {
        const std::uint64_t after = size_ + bytes.size();
        const auto more = static_cast<std::int64_t>(bytes.size());
        // The budget is asked last, so a reservation is made only for bytes that will be kept in
        // memory. With the default limit of 4194304, holding 4194300 and adding 10 gives 4194310,
        // so the body moves to a file without asking.
        const bool fits =
            after <= spool_.memoryLimit && (!spool_.budget || spool_.budget->tryReserve(more));
        if (fits) {
            reserved_ += spool_.budget ? more : 0;
            memory_.insert(memory_.end(), bytes.begin(), bytes.end());
            size_ = after;
            return;
        }
        if (const int err = toFile()) {
            fail(err);
            size_ += bytes.size();
            return;
        }
    }
    if (const int err = writeAll(bytes)) fail(err);
    size_ += bytes.size();
}

std::optional<HTTPBody> BodySink::finish() {
    if (failure_ != 0) {
        size_ = 0;
        return HTTPBody();
    }
    if (fd_ < 0) {
        auto storage = std::make_shared<MemoryStorage>();
        storage->bytes = std::move(memory_);
        storage->budget = spool_.budget;
        storage->reserved = reserved_;
        memory_ = WipedBytes();
        // The storage now owes the release; a value left here would make the destructor release it
        // a second time.
        reserved_ = 0;
        size_ = 0;
        return HTTPBody(std::move(storage));
    }
    auto storage = std::make_shared<FileStorage>();
    // The storage owns the descriptor from here, so the early return after a failed mapping closes
    // it.
    storage->fd = fd_;
    fd_ = -1;
    storage->length = static_cast<std::size_t>(size_);
    size_ = 0;
    // mmap refuses a length of zero, which occurs when a large size was announced but no byte
    // came.
    if (storage->length > 0) {
        void* map =
            ::mmap(nullptr, storage->length, PROT_READ | PROT_WRITE, MAP_SHARED, storage->fd, 0);
        if (map == MAP_FAILED) {
            failure_ = errno;
            return std::nullopt;
        }
        ::madvise(map, storage->length, MADV_SEQUENTIAL);
        storage->map = map;
    } else {
        storage->map = const_cast<std::uint8_t*>(kNothing);
    }
    return HTTPBody(std::move(storage));
}

}  // namespace tavremul
