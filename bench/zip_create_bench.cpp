// Benchmark of zip creation (not a test): Archive::createZip of two 2 GiB files (sparse, so they
// take no disk and deflate to almost nothing) and of two 512 MiB files of noise (stored after the
// deflate attempt is given up), each in a child process so that its peak resident size is its
// own, next to Info-ZIP `zip` over the same files where it is installed. The archive streams
// every entry, so the peak stays a few MiB whatever the sizes.
//
//   bench_zip_create                  makes the files in a temporary folder and measures
//   bench_zip_create --zip OUT IN...  (internal) one createZip run

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/core/Archive.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Measured {
    int exitCode = -1;
    double seconds = 0;
    long peakKiB = 0;
};

Measured measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Measured m;
    if (rc != 0) return m;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.peakKiB = usage.ru_maxrss;
    return m;
}

void row(const char* what, const Measured& m, const fs::path& out) {
    std::error_code ec;
    const auto size = fs::file_size(out, ec);
    std::printf("  %-34s %8.2f s  %8.1f MiB peak  archive %9.1f MiB%s\n", what, m.seconds,
                m.peakKiB / 1024.0, ec ? 0.0 : size / 1048576.0,
                m.exitCode == 0 ? "" : "  (FAILED)");
}

bool noise(const fs::path& path, std::size_t bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& v : block) v = random();
        std::fwrite(block.data(), 8, block.size(), f);
    }
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--zip") {
        std::vector<fs::path> files(argv + 3, argv + argc);
        try {
            tavremul::Archive::createZip(files, argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }
    char tmpl[] = "/tmp/zip-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const bool haveZip = fs::exists("/usr/bin/zip");

    std::printf("Zip creation, streamed (peak resident size of the creating process)\n");
    const fs::path a = dir / "a.bin", b = dir / "b.bin";
    for (const fs::path& p : {a, b}) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) return 1;
        std::fclose(f);
        fs::resize_file(p, std::uintmax_t(2) << 30);
    }
    std::printf("two sparse files of 2 GiB (zeros):\n");
    row("tavremul createZip", measure({self, "--zip", (dir / "ours.zip").string(), a, b}),
        dir / "ours.zip");
    if (haveZip) {
        row("zip -q", measure({"zip", "-q", "-j", (dir / "infozip.zip").string(), a, b}),
            dir / "infozip.zip");
    }
    fs::remove(a);
    fs::remove(b);
    fs::remove(dir / "ours.zip");
    fs::remove(dir / "infozip.zip");

    const fs::path c = dir / "c.bin", d = dir / "d.bin";
    if (!noise(c, std::size_t(512) << 20) || !noise(d, std::size_t(512) << 20)) return 1;
    std::printf("two files of 512 MiB of noise (deflate given up, stored):\n");
    row("tavremul createZip", measure({self, "--zip", (dir / "ours.zip").string(), c, d}),
        dir / "ours.zip");
    if (haveZip) {
        row("zip -q", measure({"zip", "-q", "-j", (dir / "infozip.zip").string(), c, d}),
            dir / "infozip.zip");
    }
    fs::remove_all(dir);
    return 0;
}
