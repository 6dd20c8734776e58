// Benchmark of PDF signature verification (not a test): makes a PDF of about 200 MB, signs it
// with poppler's pdfsig (key and certificate made by openssl, held in a throwaway NSS database)
// and prints the time of our verifier next to `pdfsig -nocert` on the same file.
//
//   bench_pdf_verify              makes and signs the file in a temporary folder
//   bench_pdf_verify FILE         measures an already signed PDF instead

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "verify/SignatureVerifier.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program from an argument vector (no shell), output to /dev/null; its exit code.
int runQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(const std::vector<std::string>& args) {
    if (runQuiet(args) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
}

// A one-page PDF whose bulk is one incompressible stream object of `size` bytes.
void writeLargePdf(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::size_t> offsets;
    std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    out << head;
    std::size_t pos = head.size();
    auto object = [&](const std::string& text) {
        offsets.push_back(pos);
        out << text;
        pos += text.size();
    };
    object("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    object("2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n");
    object(
        "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
        "/Resources << /XObject << /Im1 4 0 R >> >> >>\nendobj\n");
    std::string streamHead = "4 0 obj\n<< /Type /XObject /Subtype /Image /Width " +
                             std::to_string(size / 3 / 1000) +
                             " /Height 1000 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                             std::to_string(size / 3 / 1000 * 1000 * 3) + " >>\nstream\n";
    offsets.push_back(pos);
    out << streamHead;
    pos += streamHead.size();
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    std::size_t left = size / 3 / 1000 * 1000 * 3;
    while (left > 0) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t v = rng();
            for (int k = 0; k < 8; ++k) block[i + k] = static_cast<char>(v >> (k * 8));
        }
        std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        pos += n;
        left -= n;
    }
    std::string tail = "\nendstream\nendobj\n";
    out << tail;
    pos += tail.size();
    std::size_t xref = pos;
    out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f\r\n";
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
        out << line;
    }
    out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n"
        << xref << "\n%%EOF\n";
}

struct Figures {
    double min = 0, median = 0, max = 0;
};

template <typename F>
Figures timeRuns(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work =
        fs::temp_directory_path() / ("tavremul-verify-bench-" + std::to_string(getpid()));
    fs::path pdf;
    if (argc > 1) {
        pdf = argv[1];
    } else {
        fs::create_directories(work);
        fs::path nss = work / "nss";
        fs::create_directories(nss);
        must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
              "/CN=Tavremul Bench", "-days", "30", "-keyout", (work / "key.pem").string(), "-out",
              (work / "cert.pem").string()});
        must({"openssl", "pkcs12", "-export", "-inkey", (work / "key.pem").string(), "-in",
              (work / "cert.pem").string(), "-name", "bench", "-passout", "pass:", "-out",
              (work / "bench.p12").string()});
        must({"certutil", "-N", "--empty-password", "-d", "sql:" + nss.string()});
        must({"pk12util", "-i", (work / "bench.p12").string(), "-d", "sql:" + nss.string(), "-W",
              ""});
        std::printf("making a 200 MB PDF ...\n");
        writeLargePdf(work / "large.pdf", 200u << 20);
        std::printf("signing it with pdfsig ...\n");
        must({"pdfsig", "-add-signature", "-nssdir", "sql:" + nss.string(), "-nick", "bench",
              (work / "large.pdf").string(), (work / "signed.pdf").string()});
        pdf = work / "signed.pdf";
    }
    std::printf("file: %s (%.1f MB)\n", pdf.c_str(),
                static_cast<double>(fs::file_size(pdf)) / (1 << 20));

    tavremul::SignatureVerifier::Result result;
    Figures ours = timeRuns(5, [&] { result = tavremul::SignatureVerifier::verifyPDF(pdf); });
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "verifyPDF        min %.3f s  median %.3f s  max %.3f s  (valid=%s, peak RSS %ld MB)\n",
        ours.min, ours.median, ours.max, result.valid ? "true" : "false", usage.ru_maxrss / 1024);
    Figures poppler = timeRuns(5, [&] { runQuiet({"pdfsig", "-nocert", pdf.string()}); });
    std::printf("pdfsig -nocert   min %.3f s  median %.3f s  max %.3f s\n", poppler.min,
                poppler.median, poppler.max);
    if (argc <= 1) fs::remove_all(work);
    return result.valid ? 0 : 1;
}
