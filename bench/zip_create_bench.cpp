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

#include "BenchProcess.h"
#include "tools/core/Archive.h"

namespace {

namespace fs = std::filesystem;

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
    const fs::path a = dir / "a.bin", b = dir / "b.bin", c = dir / "c.bin", d = dir / "d.bin";
    for (const fs::path& p : {a, b}) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) return 1;
        std::fclose(f);
        fs::resize_file(p, std::uintmax_t(2) << 30);
    }
    if (!noise(c, std::size_t(512) << 20) || !noise(d, std::size_t(512) << 20)) return 1;
    const struct {
        const char* what;
        fs::path first, second;
    } cases[] = {{"two sparse files of 2 GiB (zeros)", a, b},
                 {"two files of 512 MiB of noise (deflate given up, stored)", c, d}};
    for (const auto& k : cases) {
        std::printf("%s:\n", k.what);
        const fs::path ours = dir / "ours.zip", infozip = dir / "infozip.zip";
        row("tavremul createZip", measure({self, "--zip", ours, k.first, k.second}), ours);
        if (haveZip) {
            row("zip -q", measure({"zip", "-q", "-j", infozip, k.first, k.second}), infozip);
        }
        fs::remove(ours);
        fs::remove(infozip);
    }
    fs::remove_all(dir);
    return 0;
}
