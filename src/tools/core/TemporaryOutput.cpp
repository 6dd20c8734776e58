#include "tools/core/TemporaryOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"
#include "tools/core/ToolFiles.h"

namespace tavremul {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

TemporaryOutput::TemporaryOutput(const fs::path& output) : output_(output) {
    const fs::path where = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    fs::path created;
    fd_ = TemporaryNames::createFile(where, 0644, created, output.extension().string());
    if (fd_ < 0) fail("cannot create file", output_, errno);
    path_ = created;
}

TemporaryOutput::~TemporaryOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (path_) ::unlink(path_->c_str());
}

void TemporaryOutput::write(ByteView bytes) {
    if (fd_ < 0) throw std::logic_error("output file already committed");
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write file", output_, errno);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void TemporaryOutput::syncAndClose() {
    if (fd_ < 0) throw std::logic_error("output file already committed");
    if (deferSync_) {
        // Starts the write-back without waiting; syncAll waits for it.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    } else if (::fsync(fd_) != 0) {
        fail("cannot flush file", output_, errno);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close file", output_, errno);
}

void TemporaryOutput::commit(const fs::path& target) {
    syncAndClose();
    if (deferSync_) {
        // syncAll flushes the folder with the files.
        if (::rename(path_->c_str(), target.c_str()) != 0)
            fail("cannot replace file", target, errno);
    } else {
        try {
            renameDurably(*path_, target);
        } catch (const FolderFlushError&) {
            path_.reset();  // moved: the file under the target is not ours to remove
            throw;
        }
    }
    path_.reset();
}

void TemporaryOutput::syncAll(const std::vector<fs::path>& files) {
    std::vector<fs::path> folders;
    for (const fs::path& file : files) {
        const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    // Many files (the single pages of a long split) are flushed by one flush of the file system
    // that holds them: a flush of each would wait for the disk once a file.
    constexpr std::size_t kFlushedOneByOne = 16;
    const bool wholeFileSystem = files.size() > kFlushedOneByOne;
    // Opens `path` with `flags` and runs `flush` on it; a failure names the path.
    const auto flushing = [](const fs::path& path, int flags, int (*flush)(int)) {
        const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot flush file", path, errno);
        const bool flushed = flush(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!flushed) fail("cannot flush file", path, err);
    };
    if (!wholeFileSystem) {
        for (const fs::path& file : files) flushing(file, O_NOFOLLOW, ::fsync);
    }
    for (const fs::path& folder : folders) {
        if (wholeFileSystem) flushing(folder, O_DIRECTORY, ::syncfs);
        syncFolder(folder);
    }
}

fs::path TemporaryOutput::commitToFreeName(const fs::path& folder, const std::string& base,
                                           const std::string& ext) {
    syncAndClose();
    fs::path out = ToolFiles::moveToFreeName(*path_, folder, base, ext, !deferSync_);
    path_.reset();
    return out;
}

}  // namespace tavremul
