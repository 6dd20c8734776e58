// Benchmark of the whole-file PDF rewriter (not a test): rewrites a file of about 100 MB (images)
// and one of 5,000 text pages, each also with object streams as qpdf writes them, and prints the
// wall time and peak memory next to `qpdf in.pdf out.pdf` doing the same rewrite. Every run is a
// fresh process (this program started again with --rewrite), measured with wait4.
//
//   bench_pdf_rewrite               generates the files in a temporary folder
//   bench_pdf_rewrite FILE...       measures the given files instead
//   bench_pdf_rewrite --generate DIR   only writes the generated files into DIR
//   bench_pdf_rewrite --rewrite IN OUT  one rewrite (what each measured run executes)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pdf/Flate.h"
#include "tools/core/PdfFileWriter.h"
#include "tools/core/PdfRewrite.h"

extern char** environ;

namespace {

using namespace tavremul;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    int status = -1;
};

// Runs the program, waits for it and reads its resource use.
Run measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

PdfObject name(const char* n) {
    return PdfObject::name(n);
}

// Pages with text; every `imageEvery`-th page also draws an incompressible image of
// `imageBytes` bytes. Written object by object, so the generator itself needs little memory.
void generate(const fs::path& file, int pages, int imageEvery, std::size_t imageBytes) {
    PdfFileWriter w(file.parent_path(), "1.7");
    std::mt19937_64 random(42);
    w.object(3, 0,
             PdfObject::dict(PdfDict({{"Type", name("Font")},
                                      {"Subtype", name("Type1")},
                                      {"BaseFont", name("Helvetica")}})));
    PdfArray kids;
    std::int64_t next = 4;
    for (int p = 1; p <= pages; ++p) {
        PdfDict xobjects;
        std::string text = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(p) + ") Tj ET\n";
        for (int line = 0; line < 40; ++line)
            text += "BT /F1 10 Tf 72 " + std::to_string(680 - 15 * line) +
                    " Td (Line of text number " + std::to_string(line) + " on this page) Tj ET\n";
        if (imageEvery > 0 && p % imageEvery == 0) {
            const std::size_t side = static_cast<std::size_t>(std::sqrt(imageBytes / 3.0));
            Bytes pixels(side * side * 3);
            for (auto& b : pixels) b = static_cast<std::uint8_t>(random());
            const std::int64_t image = next++;
            w.object(image, 0,
                     PdfObject::stream(
                         PdfDict({{"Type", name("XObject")},
                                  {"Subtype", name("Image")},
                                  {"Width", PdfObject::integer(static_cast<std::int64_t>(side))},
                                  {"Height", PdfObject::integer(static_cast<std::int64_t>(side))},
                                  {"ColorSpace", name("DeviceRGB")},
                                  {"BitsPerComponent", PdfObject::integer(8)},
                                  {"Filter", name("FlateDecode")}}),
                         Flate::deflate(pixels)));
            xobjects.set("Im", PdfObject::ref(image, 0));
            text += "q 400 0 0 300 100 200 cm /Im Do Q\n";
        }
        const std::int64_t content = next++;
        w.object(content, 0,
                 PdfObject::stream(PdfDict({{"Filter", name("FlateDecode")}}),
                                   Flate::deflate(toBytes(text))));
        PdfDict resources({{"Font", PdfObject::dict(PdfDict({{"F1", PdfObject::ref(3, 0)}}))}});
        if (!xobjects.empty()) resources.set("XObject", PdfObject::dict(xobjects));
        const std::int64_t page = next++;
        w.object(page, 0,
                 PdfObject::dict(PdfDict({{"Type", name("Page")},
                                          {"Parent", PdfObject::ref(2, 0)},
                                          {"Resources", PdfObject::dict(resources)},
                                          {"Contents", PdfObject::ref(content, 0)}})));
        kids.push_back(PdfObject::ref(page, 0));
    }
    const auto count = static_cast<std::int64_t>(kids.size());
    w.object(
        2, 0,
        PdfObject::dict(PdfDict(
            {{"Type", name("Pages")},
             {"Kids", PdfObject::array(std::move(kids))},
             {"Count", PdfObject::integer(count)},
             {"MediaBox", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0),
                                            PdfObject::integer(612), PdfObject::integer(792)})}})));
    w.object(
        1, 0,
        PdfObject::dict(PdfDict({{"Type", name("Catalog")}, {"Pages", PdfObject::ref(2, 0)}})));
    w.finish(PdfDict({{"Root", PdfObject::ref(1, 0)}}));
    w.commit(file);
}

void report(const char* tool, const fs::path& in, const std::vector<Run>& runs) {
    double best = 1e9, peak = 0;
    bool ok = true;
    for (const Run& r : runs) {
        best = std::min(best, r.seconds);
        peak = std::max(peak, r.peakMiB);
        ok = ok && r.status == 0;
    }
    std::printf("%-34s %-8s %8.2f s %9.1f MiB%s\n", in.filename().c_str(), tool, best, peak,
                ok ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--rewrite") {
        try {
            PdfRewrite(argv[2]).write(argv[3]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    if (argc == 3 && std::string(argv[1]) == "--generate") {
        generate(fs::path(argv[2]) / "images-100MB.pdf", 100, 1, std::size_t{1} << 20);
        generate(fs::path(argv[2]) / "pages-5000.pdf", 5000, 0, 0);
        return 0;
    }
    std::vector<fs::path> files;
    fs::path work =
        fs::temp_directory_path() / ("tavremul-bench-rewrite-" + std::to_string(getpid()));
    fs::create_directories(work);
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    } else {
        std::printf("generating...\n");
        generate(work / "images-100MB.pdf", 100, 1, std::size_t{1} << 20);
        generate(work / "pages-5000.pdf", 5000, 0, 0);
        for (const char* base : {"images-100MB", "pages-5000"}) {
            const fs::path plain = work / (std::string(base) + ".pdf");
            const fs::path packed = work / (std::string(base) + "-objstm.pdf");
            measure({"qpdf", "--object-streams=generate", plain.string(), packed.string()});
            files.push_back(plain);
            files.push_back(packed);
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("%-34s %-8s %10s %13s\n", "file", "tool", "best of 3", "peak memory");
    for (const fs::path& in : files) {
        std::printf("%-34s %.1f MB, %s\n", in.filename().c_str(),
                    static_cast<double>(fs::file_size(in)) / 1e6, "");
        std::vector<Run> ours, theirs;
        for (int k = 0; k < 3; ++k) {
            ours.push_back(measure({self, "--rewrite", in.string(), (work / "ours.pdf").string()}));
            theirs.push_back(measure({"qpdf", in.string(), (work / "qpdf.pdf").string()}));
        }
        report("rewrite", in, ours);
        report("qpdf", in, theirs);
    }
    fs::remove_all(work);
    return 0;
}
