// Benchmark of PDF signature verification (not a test): makes a PDF of about 200 MB, signs it
// with poppler's pdfsig (key and certificate made by openssl, held in a throwaway NSS database)
// and prints the time of our verifier next to `pdfsig -nocert` on the same file.
//
//   bench_pdf_verify              makes and signs the file in a temporary folder
//   bench_pdf_verify FILE         measures an already signed PDF instead
//   bench_pdf_verify --ours FILE  measures only our verifier on an already signed PDF
//   bench_pdf_verify --slow       measures the files built to be slow: later updates whose form
//                                 /Kids lists are shared (deep, and wide), and a genuine file
//                                 of 150,000 fields with validation data added later, once
//                                 with plain objects and once with object streams, and one
//                                 whose fields each have a widget kid

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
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
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pdf/PdfIncremental.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "signature/CMSSigner.h"
#include "verify/SignatureVerifier.h"

// Times SignatureVerifier::verifyPDF on files that it builds and signs itself, or on one given by
// path, and prints the time, validity and peak memory. External tools do the key, certificate and
// most file preparation through must(), which ends the program at the first failure, so later
// steps can rely on the files being there. makeSigner() has to run before any signing: it leaves
// the NSS database for pdfsig and the plain key and certificate files that signOurs() reads.
// makePdf() and update() build documents as strings with exact byte offsets, and slowFiles()
// combines them before timeRuns() measures each result. The steps share one work folder, named
// after the process id.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so a duration cannot come out
// negative.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program from an argument vector (no shell), output to /dev/null; its exit code.
int runQuiet(const std::vector<std::string>& args) {
    // The pointers lead into the strings of `args`, which must outlive the spawn call. The
    // const_cast is there because posix_spawnp takes `char* const[]`, and the closing null marks
    // the end of the vector.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH and returns an error number instead of setting
    // errno.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and is reported as -1, the same as one that
    // could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a preparation step that the rest depends on. Any result but 0 ends the whole benchmark with
// exit code 1, and std::exit leaves the work folder on disk, where its files can be looked at.
void must(const std::vector<std::string>& args) {
    if (runQuiet(args) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
}

// A one-page PDF whose bulk is one incompressible stream object of `size` bytes.
void writeLargePdf(const fs::path& path, std::size_t size) {
    // The file is streamed out, with `pos` counting the bytes by hand, so that making it needs
    // little memory and does not raise the peak that main() reports later.
    std::ofstream out(path, std::ios::binary);
    std::vector<std::size_t> offsets;
    std::string head = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    out << head;
    std::size_t pos = head.size();
    // Notes the offset before writing, because the cross-reference table needs the position of the
    // first byte of each object. The table numbers objects by their place in `offsets`, so they
    // must be written in the order 1, 2, 3, 4.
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
    // The size is rounded down to whole columns of 1000 pixels at 3 bytes each. For 209,715,200
    // bytes the width is 69,905 and /Length is 209,715,000; `left` below uses the same formula and
    // must stay equal to it.
    std::string streamHead = "4 0 obj\n<< /Type /XObject /Subtype /Image /Width " +
                             std::to_string(size / 3 / 1000) +
                             " /Height 1000 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                             std::to_string(size / 3 / 1000 * 1000 * 3) + " >>\nstream\n";
    // The stream object does not go through object(), since its body is written in blocks, so its
    // offset is recorded here by hand.
    offsets.push_back(pos);
    out << streamHead;
    pos += streamHead.size();
    // The fixed seed gives the same bytes on every run, which keeps the timings of different runs
    // comparable.
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    std::size_t left = size / 3 / 1000 * 1000 * 3;
    while (left > 0) {
        // The block length is a multiple of 8, so writing eight bytes per random number never
        // passes its end.
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t v = rng();
            for (int k = 0; k < 8; ++k) block[i + k] = static_cast<char>(v >> (k * 8));
        }
        // The last block is cut to what is left: here 199 full blocks of 1,048,576 bytes, then
        // 1,048,376.
        std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        pos += n;
        left -= n;
    }
    // The line break before endstream is not part of the data and is not counted in /Length.
    std::string tail = "\nendstream\nendobj\n";
    out << tail;
    pos += tail.size();
    std::size_t xref = pos;
    // Entry 0 is the head of the free list and has no object, hence one entry more than there are
    // offsets.
    out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f\r\n";
    for (std::size_t off : offsets) {
        // Each entry must be exactly 20 bytes, as readers find entry n by multiplying: 10 digits,
        // a space, 5 digits, a space, the letter and CR LF. With the closing null that makes 21,
        // which fits the buffer.
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
        out << line;
    }
    out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n"
        << xref << "\n%%EOF\n";
}

// The fastest, middle and slowest run, in seconds.
struct Figures {
    double min = 0, median = 0, max = 0;
};

template <typename F>
Figures timeRuns(int runs, F&& f) {
    // `runs` must be at least 1, as the first and last elements are read without a check. After
    // sorting, the median is the element at runs / 2: index 2 of 5 runs, index 1 of 3. For an even
    // count it would be the upper of the two middle values.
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

// A throwaway signing identity "bench" in a new NSS database under `work`; the database.
fs::path makeSigner(const fs::path& work) {
    fs::path nss = work / "nss";
    fs::create_directories(nss);
    // `-nodes` leaves the key unencrypted, so signOurs() can load it later without a passphrase.
    must({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Tavremul Bench",
          "-days", "30", "-keyout", (work / "key.pem").string(), "-out",
          (work / "cert.pem").string()});
    // NSS imports a private key from a PKCS#12 file, so key and certificate are packed into one.
    // The name given here becomes the nickname that pdfsig is told to use with `-nick`.
    must({"openssl", "pkcs12", "-export", "-inkey", (work / "key.pem").string(), "-in",
          (work / "cert.pem").string(), "-name", "bench", "-passout", "pass:", "-out",
          (work / "bench.p12").string()});
    // The database must exist before the import, and its empty password lets pk12util and pdfsig
    // run without a prompt.
    must({"certutil", "-N", "--empty-password", "-d", "sql:" + nss.string()});
    must({"pk12util", "-i", (work / "bench.p12").string(), "-d", "sql:" + nss.string(), "-W", ""});
    return nss;
}

// Holds the whole file in memory. A file that cannot be opened gives an empty string, not an
// error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PDF of the given objects (1 is the catalog), with a classic cross-reference table.
std::string makePdf(const std::vector<std::string>& objects) {
    std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    // The object number is the index plus 1, so the caller must place each body where the
    // references in the other bodies expect it.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f\r\n";
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
        s += line;
    }
    return s + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// An incremental update of `file`: the objects (number, body), a table, a trailer chained to
// `prev` that names `root` as the catalog.
std::string update(const std::string& file, std::int64_t prev, std::int64_t size,
                   const std::vector<std::pair<std::int64_t, std::string>>& objects,
                   std::int64_t root = 1) {
    // The old bytes stay untouched at the front, so a signature already in `file` still covers the
    // same bytes, and s.size() is directly the offset within the new file.
    std::string s = file;
    std::string table;
    for (const auto& [n, body] : objects) {
        char line[48];
        // Each object gets a subsection of its own ("141 1" and one entry), so the numbers may
        // have gaps and come in any order. `size` must be greater than the highest number used.
        std::snprintf(line, sizeof line, "%lld 1\n%010zu 00000 n\r\n", static_cast<long long>(n),
                      s.size());
        table += line;
        s += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    return s + "xref\n" + table + "trailer\n<< /Size " + std::to_string(size) + " /Root " +
           std::to_string(root) + " 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

// Our own PAdES signature over `pdf` with the identity makeSigner() left in `work`.
std::string signOurs(const std::string& pdf, const fs::path& work) {
    using namespace tavremul;
    // The signer is given the certificate as DER, while openssl wrote it as PEM.
    must({"openssl", "x509", "-in", (work / "cert.pem").string(), "-outform", "der", "-out",
          (work / "cert.der").string()});
    const std::string der = readAll(work / "cert.der");
    const Bytes cert(der.begin(), der.end());
    PdfIncremental::Request request;
    request.signerName = "Bench";
    request.signingTime = std::chrono::system_clock::now();
    // The order is fixed: the PDF is prepared first, the CMS is made over its signed bytes, and
    // the finished CMS is then filled into that same prepared file.
    const PdfIncremental::PreparedPdf prepared =
        PdfIncremental::prepare(Bytes(pdf.begin(), pdf.end()), request);
    const Bytes cms = CMSSigner::sign(
        prepared.signedBytes(), cert, false, false, std::nullopt, nullptr, [&](ByteView digest) {
            FILE* f = std::fopen((work / "key.pem").c_str(), "r");
            EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
            EVP_PKEY_sign_init(ctx);
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
            // EVP_PKEY_sign does not hash its input. Naming SHA-256 makes the padding carry that
            // algorithm's identifier and requires a digest of 32 bytes.
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
            std::size_t length = 0;
            // With a null buffer the call only reports the largest possible signature size. The
            // second call writes the signature and sets the real length, to which `out` is then
            // cut.
            EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size());
            Bytes out(length);
            EVP_PKEY_sign(ctx, out.data(), &length, digest.data(), digest.size());
            out.resize(length);
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(key);
            return out;
        });
    const Bytes out = prepared.filled(cms);
    return std::string(out.begin(), out.end());
}

// The last startxref belongs to the newest update, so it is the right /Prev for the next one. The
// 9 skips the keyword; stoll passes over the line break and stops after the digits.
std::int64_t lastStartxref(const std::string& s) {
    return std::stoll(s.substr(s.rfind("startxref") + 9));
}

// The files built to be slow, each verified three times.
int slowFiles(const fs::path& work, int kFields) {
    const fs::path nss = makeSigner(work);
    const auto sign = [&](const std::string& pdf, const std::string& name) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before pdfsig opens it.
        std::ofstream(work / (name + ".in.pdf"), std::ios::binary) << pdf;
        must({"pdfsig", "-add-signature", "-nssdir", "sql:" + nss.string(), "-nick", "bench",
              (work / (name + ".in.pdf")).string(), (work / (name + ".pdf")).string()});
        return readAll(work / (name + ".pdf"));
    };
    const std::string page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>";
    const std::string small = sign(
        makePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                 "<< /Length 32 >>\nstream\nBT /F1 20 Tf 72 760 Td (x) Tj ET\nendstream", page}),
        "small");

    // A field tree of `depth` levels whose every level is one list of `fan` nodes, all naming
    // the next level's list: fan^depth paths through a few objects.
    const auto sharedKids = [&](int depth, int fan) {
        // Objects from 100 on: the numbers must lie above those in the small file, because an
        // update replaces any object whose number it uses again. For depth 40 the lists are 100 to
        // 139, the empty list is 140, the root field 141, and /Size is 142.
        std::int64_t next = 100;
        std::vector<std::pair<std::int64_t, std::string>> objects;
        for (int d = 0; d < depth; ++d) {
            std::string list = "[";
            for (int k = 0; k < fan; ++k) {
                // All nodes of level d name the same list, next + d + 1, so the file grows with
                // depth times fan while the paths multiply: 2^40 is about 1.1 trillion, and 12^8
                // is 429,981,696.
                list += "<< /T (f" + std::to_string(k) + ") /FT /Tx /Kids " +
                        std::to_string(next + d + 1) + " 0 R >> ";
            }
            objects.emplace_back(next + d, list + "]");
        }
        // The last level names this empty list, which ends the tree.
        objects.emplace_back(next + depth, "[]");
        objects.emplace_back(next + depth + 1,
                             "<< /T (root) /Kids " + std::to_string(next) + " 0 R >>");
        // The signed form keeps its signature field and gains the tree.
        using namespace tavremul;
        PdfReader reader(Bytes(small.begin(), small.end()));
        const std::int64_t root = reader.trailer().get("Root")->asRef()->num;
        PdfObject catalog = reader.object(root);
        const PdfObject* formValue = catalog.asDict()->get("AcroForm");
        // The form may be an object of its own or stand directly in the catalog. In the second
        // case the object to rewrite is the catalog itself, so its number is used for the form.
        const std::int64_t formNum = formValue->asRef() ? formValue->asRef()->num : root;
        PdfObject form = formValue->asRef() ? reader.object(formNum) : *formValue;
        // /Fields may be a reference too, so it is resolved first. The extended list goes back as
        // a direct array, with the existing signature field still in it.
        PdfArray fields = *reader.resolve(*form.asDict()->get("Fields")).asArray();
        fields.push_back(PdfObject::ref(next + depth + 1, 0));
        form.asDict()->set("Fields", PdfObject::array(std::move(fields)));
        if (formNum == root) catalog.asDict()->set("AcroForm", form);
        Bytes body;
        PdfWriter::write(formNum == root ? catalog : form, body);
        objects.emplace_back(formNum, std::string(body.begin(), body.end()));
        return update(small, lastStartxref(small), next + depth + 2, objects);
    };

    // 150,000 text fields on one page, signed; then validation data added in a later update.
    std::vector<std::string> objects = {"", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                        "<< /Length 0 >>\nstream\n\nendstream", ""};
    std::string refs;
    // Each object is field and widget in one, so the same references serve both /Fields and
    // /Annots. The first field is object 5; with 150,000 fields the last is 150,004.
    for (int i = 0; i < kFields; ++i) {
        const int n = static_cast<int>(objects.size()) + 1;
        objects.push_back("<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(i) +
                          ") /Rect [0 0 10 10] /P 4 0 R >>");
        refs += std::to_string(n) + " 0 R ";
    }
    // The catalog and the page were left empty above because their reference lists are known only
    // after the loop. They must stay at index 0 and 3 to be objects 1 and 4.
    objects[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + refs + "] >> >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R /Annots [" +
                 refs + "] >>";
    // pdfsig takes many minutes over so many fields: our own signer signs this one.
    const auto withLaterData = [&](const std::string& signedFile) {
        using namespace tavremul;
        PdfReader reader(Bytes(signedFile.begin(), signedFile.end()));
        // The catalog's number is read from the trailer and passed on to update(), since a file
        // rewritten by qpdf need not keep it at 1.
        const std::int64_t root = reader.trailer().get("Root")->asRef()->num;
        PdfObject catalog = reader.object(root);
        // The number must be above all those in use. The form with widget kids reaches 300,004 at
        // 150,000 fields, so the field count has to stay well under 450,000.
        catalog.asDict()->set("DSS", PdfObject::ref(900000, 0));
        Bytes body;
        PdfWriter::write(catalog, body);
        return update(
            signedFile, lastStartxref(signedFile), 900001,
            {{root, std::string(body.begin(), body.end())}, {900000, "<< /Type /DSS /Certs [] >>"}},
            root);
    };
    const std::string plain = makePdf(objects);
    const std::string many = withLaterData(signOurs(plain, work));
    // The same document with its objects in object streams, as most producers write it.
    const auto inObjectStreams = [&](const std::string& file) {
        std::ofstream(work / "plain.pdf", std::ios::binary) << file;
        // qpdf rewrites the whole file, which would break a signature already in it; therefore the
        // packing comes first, then the signature, then the later update.
        must({"qpdf", "--object-streams=generate", (work / "plain.pdf").string(),
              (work / "packed.pdf").string()});
        return withLaterData(signOurs(readAll(work / "packed.pdf"), work));
    };
    const std::string packed = inObjectStreams(plain);

    // As some producers write a form: each field a dictionary of its own with one widget kid.
    objects.resize(4);
    // Only the pages object and the content stream are kept from the first form. The catalog and
    // the page are written anew below, once the new references are known.
    std::string fieldRefs, widgetRefs;
    for (int i = 0; i < kFields; ++i) {
        // Numbers go in pairs, the field and then its widget: 5 and 6, 7 and 8, and so on. /Fields
        // lists the odd ones and /Annots the even ones, while /Kids and /Parent tie each pair
        // together.
        const int field = static_cast<int>(objects.size()) + 1;
        objects.push_back("<< /FT /Tx /T (f" + std::to_string(i) + ") /Kids [" +
                          std::to_string(field + 1) + " 0 R] >>");
        objects.push_back("<< /Type /Annot /Subtype /Widget /Parent " + std::to_string(field) +
                          " 0 R /Rect [0 0 10 10] /P 4 0 R >>");
        fieldRefs += std::to_string(field) + " 0 R ";
        widgetRefs += std::to_string(field + 1) + " 0 R ";
    }
    objects[0] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fieldRefs + "] >> >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R /Annots [" +
                 widgetRefs + "] >>";
    const std::string kids = inObjectStreams(makePdf(objects));

    // All files are built here, before the first measurement, so the time of building them is not
    // in the figures.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"shared /Kids, 40 levels of 2", sharedKids(40, 2)},
        {"shared /Kids, 8 levels of 12", sharedKids(8, 12)},
        {"many fields, validation data later", many},
        {"the same in object streams", packed},
        {"a widget kid for each field", kids},
    };
    int kept = 0;
    for (const auto& [name, bytes] : files) {
        // Kept (TAVREMUL_BENCH_KEEP) as slow-1.pdf, slow-2.pdf, ... for `--ours`.
        const fs::path path = work / ("slow-" + std::to_string(++kept) + ".pdf");
        std::ofstream(path, std::ios::binary) << bytes;
        tavremul::SignatureVerifier::Result result;
        const Figures f =
            timeRuns(3, [&] { result = tavremul::SignatureVerifier::verifyPDF(path); });
        // The peak is that of the whole process so far, including the building of the files, and
        // cannot fall from one row to the next. To get a file's own peak, keep the files and run
        // `--ours` on it in a new process.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%-40s %7.1f KB  median %.3f s  max %.3f s  valid=%s  peak RSS %ld MB  %s\n",
                    name, static_cast<double>(bytes.size()) / 1024, f.median, f.max,
                    result.valid ? "true" : "false", usage.ru_maxrss / 1024, result.error.c_str());
    }
    // Setting the variable to any value, even an empty one, keeps the folder. An invalid result
    // shows in its row but does not change the exit code.
    if (!std::getenv("TAVREMUL_BENCH_KEEP")) fs::remove_all(work);
    return 0;
}

int main(int argc, char** argv) {
    fs::path work =
        fs::temp_directory_path() / ("tavremul-verify-bench-" + std::to_string(getpid()));
    fs::path pdf;
    // This mode builds nothing, so the peak memory it prints is not raised by making or signing a
    // file. The exit code tells whether the last run found the signature valid.
    if (argc > 2 && std::string(argv[1]) == "--ours") {
        tavremul::SignatureVerifier::Result result;
        const Figures f =
            timeRuns(3, [&] { result = tavremul::SignatureVerifier::verifyPDF(argv[2]); });
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("verifyPDF  median %.3f s  max %.3f s  valid=%s  peak RSS %ld MB  %s\n",
                    f.median, f.max, result.valid ? "true" : "false", usage.ru_maxrss / 1024,
                    result.error.c_str());
        return result.valid ? 0 : 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--slow") {
        fs::create_directories(work);
        // An optional number after `--slow` sets the field count, so a smaller one gives a quicker
        // trial. It does not affect the two files with shared /Kids.
        return slowFiles(work, argc > 2 ? std::atoi(argv[2]) : 150000);
    }
    if (argc > 1) {
        pdf = argv[1];
    } else {
        fs::create_directories(work);
        const fs::path nss = makeSigner(work);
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
    // RUSAGE_SELF leaves out child processes, so the memory of openssl and pdfsig is not counted.
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "verifyPDF        min %.3f s  median %.3f s  max %.3f s  (valid=%s, peak RSS %ld MB)\n",
        ours.min, ours.median, ours.max, result.valid ? "true" : "false", usage.ru_maxrss / 1024);
    // These times include starting a process for each run, while verifyPDF is called within this
    // one.
    Figures poppler = timeRuns(5, [&] { runQuiet({"pdfsig", "-nocert", pdf.string()}); });
    std::printf("pdfsig -nocert   min %.3f s  median %.3f s  max %.3f s\n", poppler.min,
                poppler.median, poppler.max);
    // The folder exists only when the file was made here; a file given by the user is left alone.
    if (argc <= 1) fs::remove_all(work);
    return result.valid ? 0 : 1;
}
