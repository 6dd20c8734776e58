#include "pdf/SignedFileOutput.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfThreads.h"

namespace tavremul::PdfIncremental {

void fileFailure(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(err, std::generic_category()));
}

TemporaryFile::TemporaryFile(const std::filesystem::path& target, unsigned mode) {
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::filesystem::path name;
    // Made private; the caller's mode is what the result carries. Read and write: the hash
    // reads the copy back.
    fd_ = TemporaryNames::createFile(folder, 0600, name, ".pdf");
    if (fd_ < 0) fileFailure("cannot create temporary file", target, errno);
    path_ = name;
    if (::fchmod(fd_, mode) != 0) {
        const int err = errno;
        ::close(fd_);
        ::unlink(name.c_str());
        fileFailure("cannot set file mode", target, err);
    }
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void TemporaryFile::commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) fail("cannot flush file", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close file", errno);
    try {
        renameDurably(path_, target);
    } catch (const FolderFlushError&) {
        path_.clear();  // moved: the file under the target is not ours to remove
        throw;
    }
    path_.clear();
}

int writeAll(int fd, const std::uint8_t* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

void requireReadable(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fileFailure("cannot read file", path, errno);
    struct stat st {};
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
                        static_cast<std::uint64_t>(st.st_size) <= limit;
    ::close(fd);
    if (!usable) fileFailure("cannot read file", path, EIO);
}

namespace {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 unavailable");
    }
    void update(const std::uint8_t* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    Bytes final() {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1)
            throw std::runtime_error("SHA-256 failed");
        out.resize(length);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Copies `size` bytes of the input into `temp` from its start: the kernel copies from the file
// at `source` (copy_file_range: no pass through this process, a shared extent where the file
// system has reflinks) when it is the regular file the input was read from; otherwise the input
// is read in blocks and written here.
class InputCopy {
public:
    InputCopy(const std::filesystem::path& source, const PdfInput& input, TemporaryFile& temp)
        : input_(input), temp_(temp) {
        fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 &&
            (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != input.size())) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    InputCopy(const InputCopy&) = delete;
    InputCopy& operator=(const InputCopy&) = delete;
    ~InputCopy() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Copies [at, at + length).
    void copy(std::int64_t at, std::int64_t length) {
        while (fd_ >= 0 && length > 0) {
            loff_t from = at;
            loff_t to = at;
            const ssize_t n =
                ::copy_file_range(fd_, &from, temp_.fd(), &to, static_cast<std::size_t>(length), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Not between these two files (another file system, an old kernel) or the file
                // shrank: the input's own reads go on and report what they find.
                ::close(fd_);
                fd_ = -1;
                break;
            }
            at += n;
            length -= n;
        }
        if (length <= 0) return;
        if (buffer_.empty()) buffer_.resize(kBlock);
        while (length > 0) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer_.size())));
            input_.read(at, std::span<std::uint8_t>(buffer_.data(), n));
            if (const int err = writeAllAt(temp_.fd(), buffer_.data(), n, at))
                temp_.fail("cannot write file", err);
            at += static_cast<std::int64_t>(n);
            length -= static_cast<std::int64_t>(n);
        }
    }

    static constexpr std::size_t kBlock = std::size_t{4} << 20;

private:
    static int writeAllAt(int fd, const std::uint8_t* p, std::size_t left, std::int64_t at) {
        while (left > 0) {
            const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            p += n;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        return 0;
    }

    const PdfInput& input_;
    TemporaryFile& temp_;
    int fd_ = -1;
    Bytes buffer_;
};

// Hashes the copy in `temp` behind the copying: a worker reads back each range as soon as it
// has been copied (from the page cache) while the next one is copied, so the time is the larger
// of the two, not their sum, and the digest is of exactly the bytes the signed file holds.
class TrailingHash {
public:
    explicit TrailingHash(int fd) : fd_(fd) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the ranges are hashed at the end, on this one.
        }
    }
    TrailingHash(const TrailingHash&) = delete;
    TrailingHash& operator=(const TrailingHash&) = delete;
    ~TrailingHash() { stop(); }

    // The bytes before `end` are in the file.
    void copiedUpTo(std::int64_t end) {
        {
            std::scoped_lock lock(mutex_);
            copied_ = end;
        }
        wake_.notify_one();
    }

    // Waits for the worker to hash everything copied and returns the hash to go on with; throws
    // what reading back or hashing threw.
    Sha256& finish() {
        {
            std::scoped_lock lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) {
            worker_.join();
        } else {
            run();
        }
        if (error_) std::rethrow_exception(error_);
        return hash_;
    }

private:
    void stop() {
        {
            std::scoped_lock lock(mutex_);
            abandoned_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

    void run() {
        try {
            // Small enough to stay in the processor's cache between the read and the hash, and
            // to cost few page faults to set up: a large block costs more than it saves.
            const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBack]);
            std::int64_t at = 0;
            while (true) {
                std::int64_t ready = 0;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [&] { return abandoned_ || finishing_ || copied_ > at; });
                    if (abandoned_ || (copied_ <= at && finishing_)) return;
                    ready = copied_;
                }
                while (at < ready) {
                    const auto n = static_cast<std::size_t>(
                        std::min<std::int64_t>(ready - at, static_cast<std::int64_t>(kReadBack)));
                    std::size_t done = 0;
                    while (done < n) {
                        const ssize_t r =
                            ::pread(fd_, block.get() + done, n - done,
                                    static_cast<off_t>(at) + static_cast<off_t>(done));
                        if (r < 0 && errno == EINTR) continue;
                        if (r <= 0)
                            throw std::system_error(r < 0 ? errno : EIO, std::generic_category(),
                                                    "cannot read back the signed copy");
                        done += static_cast<std::size_t>(r);
                    }
                    hash_.update(block.get(), n);
                    at += static_cast<std::int64_t>(n);
                }
            }
        } catch (...) {
            error_ = std::current_exception();
        }
    }

    static constexpr std::size_t kReadBack = std::size_t{256} << 10;

    int fd_;
    Sha256 hash_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::int64_t copied_ = 0;
    bool finishing_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
};

}  // namespace

// Writes the input and then the update to `temp`, and gives the SHA-256 of the signed ranges:
// the whole input and the update without its /Contents placeholder. The input is copied in
// ranges, each hashed from the copy while the next is copied and its write-back to the disk
// started at once. The update is asked for once the input is in the file, while the hash catches
// up: what it waits for (the stamp, the card's certificate) is then no longer on the way. Once
// the update is in the file too, three things overlap: the hash catches up, the copied bytes are
// flushed to the disk, and `check` (which reads the file back) runs on this thread; so the final
// fsync has only the signature left to wait for.
Bytes writeHashing(TemporaryFile& temp, const std::filesystem::path& source, const PdfInput& input,
                   const std::function<Appended()>& update, const std::function<void()>& check) {
    constexpr std::int64_t range = std::int64_t{8} << 20;
    InputCopy copy(source, input, temp);
    TrailingHash trailing(temp.fd());
    for (std::int64_t at = 0; at < input.size(); at += range) {
        const std::int64_t length = std::min(range, input.size() - at);
        copy.copy(at, length);
        ::sync_file_range(temp.fd(), at, length, SYNC_FILE_RANGE_WRITE);
        trailing.copiedUpTo(at + length);
    }
    const Appended appended = update();
    const Bytes& out = *appended.bytes;
    const std::int64_t contentsAt = appended.contentsAt;
    if (::lseek(temp.fd(), static_cast<off_t>(input.size()), SEEK_SET) < 0)
        temp.fail("cannot write file", errno);
    if (const int err = writeAll(temp.fd(), out.data(), out.size()))
        temp.fail("cannot write file", err);
    // Flushed on a thread of its own: the flush started early leaves little for the final one.
    PdfBackgroundCall<int> flush([fd = temp.fd()] { return ::fdatasync(fd) == 0 ? 0 : errno; });
    check();
    Sha256* hash = nullptr;
    try {
        hash = &trailing.finish();
    } catch (const std::system_error& e) {
        temp.fail("cannot read file", e.code().value());
    }
    if (const int err = flush.get()) temp.fail("cannot flush file", err);
    const auto before = static_cast<std::size_t>(contentsAt);
    const std::size_t after = before + contentsHexDigits + 2;
    hash->update(out.data(), before);
    hash->update(out.data() + after, out.size() - after);
    return hash->final();
}

}  // namespace tavremul::PdfIncremental
