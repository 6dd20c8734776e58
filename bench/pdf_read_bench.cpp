// Benchmark of the PDF reader (not a test): opens PDFs of 1,000 pages and of about 100 MB, walks
// their pages and every object (decoding each stream), and prints the times next to those of
// `qpdf --show-npages` and `pdfinfo` on the same files.
//
//   bench_pdf_read                 generates both files in a temporary folder
//   bench_pdf_read FILE...         measures the given files instead

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"

// Times one PDF at a time in measure: the bytes are loaded first, then a PdfReader opens them and
// lists the pages, then the listed entries are fetched and their streams decoded, and last the
// external programs run on the same path. Without arguments, main builds two documents in memory
// with makeDocument, whose Builder records the byte offset of each object for the closing xref
// table, and writes them out before measuring. Exceptions derived from std::exception end the run
// through main with exit code 1.
extern char** environ;

namespace {

using namespace tavremul;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void append(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Writes numbered objects and a classic cross-reference table.
class Builder {
public:
    // The second header line is a PDF comment made of bytes above 127, the customary sign to
    // transfer programs that the file is binary.
    Builder() { append(out_, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"); }
    void object(std::int64_t num, const PdfObject& o) {
        begin(num);
        PdfWriter::write(o, out_);
        end();
    }
    // Takes an object body that is already serialized, dictionary and data together, and copies it
    // unchanged between the obj and endobj lines.
    void stream(std::int64_t num, const Bytes& streamObject) {
        begin(num);
        out_.insert(out_.end(), streamObject.begin(), streamObject.end());
        end();
    }
    // Ends the file and moves the buffer out, so the builder is spent afterwards. Call it once,
    // after the last object.
    Bytes finish(std::int64_t root) {
        // Taken before the table is appended, because startxref must give the offset of the xref
        // keyword itself.
        const std::size_t xref = out_.size();
        // The table also covers object 0, the head of the free list, hence one entry more than
        // there are offsets.
        append(out_, "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f\r\n");
        for (std::size_t off : offsets_) {
            char line[24];
            // A classic xref entry is exactly 20 bytes, including its two-byte line end, so that
            // readers can seek to an entry by number: 10 digits, a space, 5 digits, a space, n, CR
            // and LF. With the terminating null this takes 21 of the 24 bytes.
            std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
            append(out_, line);
        }
        append(out_, "trailer\n");
        PdfWriter::write(PdfObject::dict(PdfDict(
                             {{"Size", PdfObject::integer(std::int64_t(offsets_.size() + 1))},
                              {"Root", PdfObject::ref(root, 0)}})),
                         out_);
        append(out_, "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
        return std::move(out_);
    }

private:
    void begin(std::int64_t num) {
        // Objects are numbered 1, 2, 3 ... in the order they are written.
        if (num != static_cast<std::int64_t>(offsets_.size()) + 1) std::abort();
        // Recorded before the header is written, so that the offset points at the object number.
        offsets_.push_back(out_.size());
        append(out_, std::to_string(num) + " 0 obj\n");
    }
    void end() { append(out_, "\nendobj\n"); }

    Bytes out_;
    std::vector<std::size_t> offsets_;
};

PdfObject box(double w, double h) {
    return PdfObject::array(
        {PdfObject::integer(0), PdfObject::integer(0), PdfObject::real(w), PdfObject::real(h)});
}

// 1 catalog, 2 root Pages, then `groups` intermediate Pages nodes of `perGroup` pages each; every
// page has a small compressed content stream. With `imageBytes`, each page also draws an image of
// that many random (incompressible) bytes.
Bytes makeDocument(int groups, int perGroup, std::size_t imageBytes) {
    Builder b;
    // The fixed seed gives the same image bytes on each run, which keeps results comparable.
    std::mt19937 rng(1);
    b.object(1, PdfObject::dict(PdfDict(
                    {{"Type", PdfObject::name("Catalog")}, {"Pages", PdfObject::ref(2, 0)}})));
    PdfArray groupRefs;
    const int perPage = imageBytes ? 3 : 2;
    std::int64_t next = 3;
    std::vector<std::int64_t> groupNums;
    // Numbers are reserved before anything refers to them, as the root node is written ahead of
    // its groups. A group takes one number for its node plus perPage for each page: with 100 pages
    // and no images that is 201, so the nodes are 3, 204, 405 and so on.
    for (int g = 0; g < groups; ++g) {
        groupNums.push_back(next);
        groupRefs.push_back(PdfObject::ref(next, 0));
        next += 1 + perGroup * perPage;
    }
    // Count is the number of leaf pages below the node, not of its direct kids. The MediaBox here
    // is inherited by pages that set none.
    b.object(2, PdfObject::dict(PdfDict({{"Type", PdfObject::name("Pages")},
                                         {"Kids", PdfObject::array(groupRefs)},
                                         {"Count", PdfObject::integer(groups * perGroup)},
                                         {"MediaBox", box(595.276, 841.89)}})));
    for (int g = 0; g < groups; ++g) {
        const std::int64_t node = groupNums[static_cast<std::size_t>(g)];
        PdfArray kids;
        for (int p = 0; p < perGroup; ++p)
            kids.push_back(PdfObject::ref(node + 1 + p * perPage, 0));
        b.object(node, PdfObject::dict(PdfDict({{"Type", PdfObject::name("Pages")},
                                                {"Parent", PdfObject::ref(2, 0)},
                                                {"Kids", PdfObject::array(kids)},
                                                {"Count", PdfObject::integer(perGroup)}})));
        for (int p = 0; p < perGroup; ++p) {
            // Must match the formula used for kids above. With images, node 3 has its first page
            // at 4, content at 5 and image at 6, and the next page at 7; they have to be written
            // in that order or Builder aborts.
            const std::int64_t page = node + 1 + p * perPage;
            PdfDict resources;
            if (imageBytes)
                resources.set("XObject",
                              PdfObject::dict(PdfDict({{"Im0", PdfObject::ref(page + 2, 0)}})));
            PdfDict pageDict({{"Type", PdfObject::name("Page")},
                              {"Parent", PdfObject::ref(node, 0)},
                              {"Contents", PdfObject::ref(page + 1, 0)},
                              {"Resources", PdfObject::dict(resources)}});
            // Gives some pages a landscape box of their own, so both inherited and direct boxes
            // occur.
            if (p % 7 == 0) pageDict.set("MediaBox", box(842, 595));
            b.object(page, PdfObject::dict(pageDict));
            std::string content = "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(page) +
                                  ") Tj ET\n0 0 1 rg 72 72 200 100 re f\n";
            if (imageBytes) content += "q 400 0 0 300 100 300 cm /Im0 Do Q\n";
            b.stream(page + 1, PdfWriter::flateObject(PdfDict(), toBytes(content)));
            if (imageBytes) {
                Bytes pixels(imageBytes);
                for (auto& x : pixels) x = static_cast<std::uint8_t>(rng());
                // A row is 512 pixels of 3 bytes, 1536 in total. The 999,936 bytes passed by main
                // give a height of 651; imageBytes should be a multiple of 1536 for the height to
                // match the data.
                const std::int64_t side = 512;
                b.stream(page + 2,
                         PdfWriter::flateObject(
                             PdfDict({{"Type", PdfObject::name("XObject")},
                                      {"Subtype", PdfObject::name("Image")},
                                      {"Width", PdfObject::integer(side)},
                                      {"Height",
                                       PdfObject::integer(std::int64_t(imageBytes) / (side * 3))},
                                      {"ColorSpace", PdfObject::name("DeviceRGB")},
                                      {"BitsPerComponent", PdfObject::integer(8)}}),
                             pixels));
            }
        }
    }
    return b.finish(1);
}

// Runs a program (no shell) with its output discarded; returns the seconds it took, or -1.
double timeProgram(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must outlive the spawn; the list ends with
    // a null pointer as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double t = secondsSince(start);
    // qpdf exits with 3 when it succeeded with warnings, so that still counts as a valid time.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) ? t : -1;
}

// A missing file makes file_size throw, which main reports.
Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(fs::file_size(path)));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void measure(const fs::path& path) {
    const auto readStart = Clock::now();
    Bytes bytes = readAll(path);
    const double readSeconds = secondsSince(readStart);
    // Kept for the report, since the buffer is moved into the reader below.
    const std::size_t size = bytes.size();

    const auto openStart = Clock::now();
    PdfReader reader(std::move(bytes));
    const auto pages = reader.pages();
    const double openSeconds = secondsSince(openStart);

    const auto walkStart = Clock::now();
    std::size_t objects = 0, streams = 0, decoded = 0;
    for (const auto& [num, entry] : reader.entries()) {
        const PdfObject o = reader.object(num);
        ++objects;
        if (const PdfStream* s = o.asStream()) {
            ++streams;
            // Summing the decoded sizes gives the report its total; the decoded bytes themselves
            // are dropped after each stream.
            decoded += reader.decode(s->dict, s->data).size();
        }
    }
    const double walkSeconds = secondsSince(walkStart);

    // Process start and exit are part of these times, unlike those of the reader. A failed program
    // yields -1 and is printed as -1000.0 ms.
    const double qpdf = timeProgram({"qpdf", "--show-npages", path.string()});
    const double pdfinfo = timeProgram({"pdfinfo", path.string()});
    const double pdfinfoBoxes = timeProgram(
        {"pdfinfo", "-f", "1", "-l", std::to_string(pages.size()), "-box", path.string()});

    std::printf("%s: %.1f MB, %zu pages, %zu objects, %zu streams (%.1f MB decoded)\n",
                path.filename().c_str(), double(size) / 1e6, pages.size(), objects, streams,
                double(decoded) / 1e6);
    std::printf("  read file            %9.1f ms\n", 1000 * readSeconds);
    std::printf("  PdfReader open+pages %9.1f ms\n", 1000 * openSeconds);
    std::printf("  PdfReader all objects and streams %9.1f ms\n", 1000 * walkSeconds);
    std::printf("  qpdf --show-npages   %9.1f ms\n", 1000 * qpdf);
    std::printf("  pdfinfo              %9.1f ms\n", 1000 * pdfinfo);
    std::printf("  pdfinfo -box (every page) %9.1f ms\n", 1000 * pdfinfoBoxes);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1) {
            for (int i = 1; i < argc; ++i) measure(argv[i]);
            return 0;
        }
        // The process id keeps simultaneous runs in separate folders.
        const fs::path dir =
            fs::temp_directory_path() / ("tavremul-pdf-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path thousand = dir / "pages-1000.pdf";
        const fs::path large = dir / "large-100mb.pdf";
        // Both documents exist in memory before the first is written, and are released when the
        // loop ends, before measuring. The second has 4 x 25 pages with an image of about 1 MB
        // each, hence about 100 MB.
        for (const auto& [path, doc] : {std::pair{thousand, makeDocument(10, 100, 0)},
                                        std::pair{large, makeDocument(4, 25, 512 * 3 * 651)}}) {
            // The stream closes at the end of each pass, so the file is flushed before measure
            // opens it.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(doc.data()),
                      static_cast<std::streamsize>(doc.size()));
        }
        measure(thousand);
        measure(large);
        fs::remove_all(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pdf_read: %s\n", e.what());
        return 1;
    }
    return 0;
}
