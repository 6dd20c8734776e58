#pragma once

// Fixtures for what a crash or a full disk leaves behind: a small tmpfs to fill, and a child
// process killed while it writes.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TemporaryNames.h"

namespace tavremul::test {

// A tmpfs of `size` mounted on a folder of its own (root only); mounted() is false when the
// mount is refused, and the test then skips. Unmounted when the object dies.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& where, const char* size = "1m") : path_(where) {
        std::filesystem::create_directories(where);
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    // Fills the disk with a file "fill" until writing fails; remove it to make room again.
    void fill() const {
        const std::filesystem::path file = path_ / "fill";
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) return;
        const std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
        }
        std::fclose(out);
        // Whatever is left below a block.
        out = std::fopen((path_ / "fill2").c_str(), "wb");
        if (!out) return;
        while (std::fwrite(block.data(), 1, 1, out) == 1 && std::fflush(out) == 0) {
        }
        std::fclose(out);
    }
    void makeRoom() const {
        std::filesystem::remove(path_ / "fill");
        std::filesystem::remove(path_ / "fill2");
    }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// Runs `work` in a forked child and kills it (SIGKILL) as soon as its first temporary of the
// common scheme exists: the child says so through a pipe and waits. Returns that temporary's
// path (empty when the child ended without making one). Only async-signal-safe steps happen in
// the child before `work`, which is this test's own code.
inline std::filesystem::path killWhenTemporaryExists(const std::function<void()>& work) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const int fd = ready[1];
        TemporaryNames::setCreatedObserverForTesting([fd](const std::filesystem::path& made) {
            const std::string line = made.string() + "\n";
            (void)!::write(fd, line.data(), line.size());
            for (;;) ::pause();  // killed here
        });
        try {
            work();
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    std::string line;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return line;
}

}  // namespace tavremul::test
