// Benchmark of the whole-file PDF tools (not a test): rewrites, merges (the file with itself) and
// splits (parts of 10 pages, and of one page) a file of about 100 MB and 1,000 pages and one of
// 20,000 small pages, also with object streams as qpdf writes them, side by side with qpdf doing
// the same with --stream-data=preserve, and prints the best wall time of three, the ratio and
// the peak memory of each. Every run is a
// fresh process (this program started again with --rewrite, --merge or --split), measured with
// wait4.
//
//   bench_pdf_rewrite               generates the files in a temporary folder
//   bench_pdf_rewrite FILE...       measures the given files instead
//   bench_pdf_rewrite --generate DIR   only writes the generated files into DIR
//   bench_pdf_rewrite --rewrite IN OUT  one rewrite (what each measured run executes)
//   bench_pdf_rewrite --merge IN OUT    IN merged with itself
//   bench_pdf_rewrite --split IN [N]    IN split into parts of N pages (10) beside it
//   bench_pdf_rewrite --a4 IN           IN scaled to A4 beside it (not measured against qpdf)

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
#include "tools/core/PdfTools.h"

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

struct Summary {
    double best = 1e9;
    double peak = 0;
    bool ok = true;
};

Summary summarize(const std::vector<Run>& runs) {
    Summary s;
    for (const Run& r : runs) {
        s.best = std::min(s.best, r.seconds);
        s.peak = std::max(s.peak, r.peakMiB);
        s.ok = s.ok && r.status == 0;
    }
    return s;
}

void report(const char* operation, const fs::path& in, const std::vector<Run>& ours,
            const std::vector<Run>& theirs) {
    const Summary a = summarize(ours), b = summarize(theirs);
    std::printf("%-28s %-8s %8.2f s %8.2f s %6.2fx %9.1f MiB %9.1f MiB%s\n", in.filename().c_str(),
                operation, a.best, b.best, a.best / b.best, a.peak, b.peak,
                a.ok && b.ok ? "" : "  (failed)");
}

void removeParts(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find("part") != std::string::npos) fs::remove(e.path());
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

    if (argc == 3 && std::string(argv[1]) == "--a4") {
        try {
            PdfTools::scaleToA4(argv[2]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    if ((argc == 4 && std::string(argv[1]) == "--merge") ||
        ((argc == 3 || argc == 4) && std::string(argv[1]) == "--split")) {
        try {
            if (std::string(argv[1]) == "--merge")
                PdfTools::merge({argv[2], argv[2]}, argv[3]);
            else
                PdfTools::split(argv[2], argc == 4 ? std::stoll(argv[3]) : 10);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }

    if (argc == 3 && std::string(argv[1]) == "--generate") {
        generate(fs::path(argv[2]) / "doc-100MB-1000p.pdf", 1000, 10, std::size_t{1} << 20);
        generate(fs::path(argv[2]) / "doc-20000p.pdf", 20000, 0, 0);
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
        generate(work / "doc-100MB-1000p.pdf", 1000, 10, std::size_t{1} << 20);
        generate(work / "doc-20000p.pdf", 20000, 0, 0);
        for (const char* base : {"doc-100MB-1000p", "doc-20000p"}) {
            const fs::path plain = work / (std::string(base) + ".pdf");
            const fs::path packed = work / (std::string(base) + "-objstm.pdf");
            measure({"qpdf", "--object-streams=generate", plain.string(), packed.string()});
            files.push_back(plain);
            files.push_back(packed);
        }
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::printf("%-28s %-8s %10s %10s %7s %13s %13s\n", "file", "tool", "ours", "qpdf", "ratio",
                "ours peak", "qpdf peak");
    const fs::path out = work / "out.pdf";
    for (const fs::path& in : files) {
        std::printf("%s: %.1f MB\n", in.filename().c_str(),
                    static_cast<double>(fs::file_size(in)) / 1e6);
        // Split writes beside its source: a link to it (or a copy) in a folder of its own.
        const fs::path splitFolder = work / "split";
        const auto place = [&] {
            std::error_code ec;
            fs::create_hard_link(in, splitFolder / "part-source.pdf", ec);
            if (ec) fs::copy_file(in, splitFolder / "part-source.pdf");
        };
        fs::create_directories(splitFolder);
        const fs::path splitSource = splitFolder / "part-source.pdf";
        removeParts(splitFolder);
        place();
        std::vector<Run> ours[4], theirs[4];
        for (int k = 0; k < 3; ++k) {
            ours[0].push_back(measure({self, "--rewrite", in.string(), out.string()}));
            theirs[0].push_back(
                measure({"qpdf", "--stream-data=preserve", in.string(), out.string()}));
            ours[1].push_back(measure({self, "--merge", in.string(), out.string()}));
            theirs[1].push_back(measure({"qpdf", "--stream-data=preserve", "--empty", "--pages",
                                         in.string(), in.string(), "--", out.string()}));
            ours[2].push_back(measure({self, "--split", splitSource.string()}));
            removeParts(splitFolder);
            place();
            theirs[2].push_back(
                measure({"qpdf", "--stream-data=preserve", "--split-pages=10", in.string(),
                         (splitFolder / "qpdf-part-%d.pdf").string()}));
            removeParts(splitFolder);
            place();
            ours[3].push_back(measure({self, "--split", splitSource.string(), "1"}));
            removeParts(splitFolder);
            place();
            theirs[3].push_back(
                measure({"qpdf", "--stream-data=preserve", "--split-pages=1", in.string(),
                         (splitFolder / "qpdf-part-%d.pdf").string()}));
            removeParts(splitFolder);
            place();
        }
        report("rewrite", in, ours[0], theirs[0]);
        report("merge", in, ours[1], theirs[1]);
        report("split", in, ours[2], theirs[2]);
        report("split-1", in, ours[3], theirs[3]);
    }
    fs::remove_all(work);
    return 0;
}
