// Benchmark of PAdES signing (not a test): signs generated PDFs of about 10 MB and 200 MB with a
// SoftHSM2 token as the card (visible stamp with QR code), and prints wall time and peak memory
// next to `openssl dgst -sha256` over the same file and `pdfsig -add-signature` signing it with
// the same key from an NSS database. Each measured run is a child process, so its peak resident
// size is its own; each is run three times and the fastest kept. Two signing paths are measured:
// the sign page's (DocumentSigning::sign with the card's signer made on a worker, followed by the
// stamp, while PdfIncremental::signFile reads, copies and hashes the file; fsync, rename), and
// the copying one (readFileBytes, prepare, signedBytes, CMS, filled, writeFileAtomically), with
// the time of each phase. The card's share is reported apart: the session (token, certificate;
// overlapped with the hashing on the first path) and the signature itself; and the fsync of a
// file of the same size, timed alone, for the figure without it. For each size the floor is
// max(openssl dgst -sha256, a durable copy) plus the card's signature, and both the whole child
// process and the signing call in it are given as a ratio of it. Files the web API takes (up to 65
// MiB) are also signed through it: "/api/sign-by-index" of a loopback server in the measured child,
// the form sent from the file in blocks and the JSON answer (the Base64 of the signed file, twice)
// read and dropped as it comes, so that the child's peak is the server's.
//
//   bench_pades_sign            generates the files and the token in a temporary folder
//   bench_pades_sign --sign IN OUT   (internal) one run of signFile with the card of the
//                                    environment; --sign-copying IN OUT the copying path
//   bench_pades_sign --web IN        (internal) one PAdES signing of IN through the web API
//   bench_pades_sign --fsync-cost IN SCRATCH   (internal) the fsync of a copy of IN, timed
//   bench_pades_sign --generate MB OUT   (internal) writes one generated file

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "SoftHsmToken.h"
#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"
#include "localservices/http/LocalHTTPServer.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfWriter.h"
#include "pdf/stamp/PdfStamp.h"
#include "pdf/stamp/QRMatrix.h"
#include "signature/CMSSigner.h"
#include "signature/SignerIdentity.h"
#include "signature/TimestampClient.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardSelection.h"
#include "smartcard/Pkcs11.h"

extern char** environ;

namespace {

using namespace tavremul;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* pin = "123456";

void append(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

void mustRun(const std::vector<std::string>& argv) {
    const Measured m = measure(argv);
    if (m.exitCode != 0) {
        std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
        std::exit(1);
    }
}

// Pages each drawing one uncompressed 1 MB image of noise, until the file has `bytes` bytes.
Bytes generatePdf(std::size_t bytes) {
    constexpr std::size_t imageBytes = 1 << 20;
    const std::size_t pages = std::max<std::size_t>(1, bytes / imageBytes);
    std::mt19937_64 random(42);
    Bytes out;
    out.reserve(bytes + pages * 512 + 4096);
    append(out, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    std::vector<std::size_t> offsets;
    auto begin = [&](std::size_t num) {
        (void)num;
        offsets.push_back(out.size());
        append(out, std::to_string(offsets.size()) + " 0 obj\n");
    };
    auto end = [&] { append(out, "\nendobj\n"); };
    // 1 catalog, 2 pages, then for each page: page, contents, image.
    begin(1);
    append(out, "<</Type /Catalog /Pages 2 0 R>>");
    end();
    begin(2);
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
    append(out, "<</Type /Pages /Count " + std::to_string(pages) +
                    " /MediaBox [0 0 595 842] /Kids [" + kids + "]>>");
    end();
    Bytes noise(imageBytes);
    for (std::size_t i = 0; i < pages; ++i) {
        const std::size_t page = 3 + 3 * i;
        begin(page);
        append(out, "<</Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                        " 0 R /Resources <</XObject <</Im0 " + std::to_string(page + 2) +
                        " 0 R>>>>>>");
        end();
        begin(page + 1);
        const std::string draw = "q 500 0 0 500 47 171 cm /Im0 Do Q\n";
        const Bytes drawing = PdfWriter::streamObject(PdfDict(), Bytes(draw.begin(), draw.end()));
        out.insert(out.end(), drawing.begin(), drawing.end());
        end();
        for (std::size_t k = 0; k < noise.size(); k += 8) {
            const std::uint64_t r = random();
            for (int b = 0; b < 8; ++b) noise[k + b] = static_cast<std::uint8_t>(r >> (8 * b));
        }
        begin(page + 2);
        const Bytes image =
            PdfWriter::streamObject(PdfDict({{"Type", PdfObject::name("XObject")},
                                             {"Subtype", PdfObject::name("Image")},
                                             {"Width", PdfObject::integer(512)},
                                             {"Height", PdfObject::integer(682)},
                                             {"ColorSpace", PdfObject::name("DeviceRGB")},
                                             {"BitsPerComponent", PdfObject::integer(8)}}),
                                    ByteView(noise.data(), 512 * 682 * 3));
        out.insert(out.end(), image.begin(), image.end());
        end();
    }
    const std::size_t xref = out.size();
    append(out, "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f\r\n");
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", off);
        append(out, line);
    }
    append(out, "trailer\n<</Size " + std::to_string(offsets.size() + 1) +
                    " /Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return out;
}

// One signing run, as the dispatcher does it: read, prepare with a stamp and QR code, CMS with
// the card, fill, write atomically. The phases' times go to standard output, one line
// "phases read=... prepare=... signed-bytes=... cms=... card=... fill=... write=..." in seconds;
// `card` is the part of `cms` spent in the card's signature.
enum class Path { shipped, copying };

int signOnce(const fs::path& in, const fs::path& out, Path path) {
    try {
        // The card in use was chosen once, before the runs (the card picker's choice, kept in
        // the settings). No timestamp authority: the network's time is not the signing's; the
        // texts of the missing timestamp's reason are loaded beforehand, as in the application.
        TimestampClient::setUrls(std::vector<std::string>{});
        (void)localizedFormat("core_tsa_reason_no_answer");
        double cardSeconds = 0;
        if (path == Path::shipped) {
            // As the sign page does it: the signer (card session: driver, token, certificate)
            // is made as part of the signing, on its worker, while the file is read; `signing`
            // is the whole call, from the PIN to the durable file.
            double sessionSeconds = 0;
            const auto start = Clock::now();
            const DocumentSigning::SignerSource makeSigner = [&] {
                const auto sessionStart = Clock::now();
                SignerIdentity id = SignerIdentity::card(pin);
                sessionSeconds = std::chrono::duration<double>(Clock::now() - sessionStart).count();
                id.signHash = [&cardSeconds, sign = id.signHash](ByteView digest) {
                    const auto cardStart = Clock::now();
                    Bytes signature = sign(digest);
                    cardSeconds += std::chrono::duration<double>(Clock::now() - cardStart).count();
                    return signature;
                };
                return id;
            };
            DocumentSigning::sign(SignatureFormat::pdfEmbedded, in, out, makeSigner);
            std::printf("phases session=%.3f signing=%.3f card=%.3f\n", sessionSeconds,
                        std::chrono::duration<double>(Clock::now() - start).count(), cardSeconds);
            return 0;
        }
        const SignerIdentity id = SignerIdentity::card(pin);
        const auto now = std::chrono::system_clock::now();
        auto mark = Clock::now();
        auto lap = [&mark] {
            const auto t = Clock::now();
            const double s = std::chrono::duration<double>(t - mark).count();
            mark = t;
            return s;
        };
        const CMSSigner::SignHash timedCard = [&](ByteView digest) {
            const auto start = Clock::now();
            Bytes signature = id.signHash(digest);
            cardSeconds += std::chrono::duration<double>(Clock::now() - start).count();
            return signature;
        };
        const std::string stamp = PdfStamp::appearanceContent(
            id.ownerName, QRMatrix::matrix("ELEKTRONİK İMZA\nİmzalayan: " + id.ownerName), now);
        (void)lap();

        std::optional<Bytes> input = readFileBytes(in, std::size_t{1} << 31);
        if (!input) return 2;
        const double readSeconds = lap();
        PdfIncremental::Request request;
        request.signerName = id.ownerName;
        request.signingTime = now;
        request.stampContent = Bytes(stamp.begin(), stamp.end());
        PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(std::move(*input), request);
        input.reset();
        const double prepareSeconds = lap();
        Bytes cms;
        double signedSeconds = 0, cmsSeconds = 0;
        {
            const Bytes content = prepared.signedBytes();
            signedSeconds = lap();
            cms = CMSSigner::sign(content, id.certificateDER, id.isEC, false, std::nullopt, nullptr,
                                  timedCard);
            cmsSeconds = lap();
        }
        const Bytes finished = std::move(prepared).filled(cms);
        const double fillSeconds = lap();
        writeFileAtomically(out, finished);
        const double writeSeconds = lap();
        std::printf(
            "phases read=%.3f prepare=%.3f signed-bytes=%.3f cms=%.3f card=%.3f fill=%.3f "
            "write=%.3f\n",
            readSeconds, prepareSeconds, signedSeconds, cmsSeconds, cardSeconds, fillSeconds,
            writeSeconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signing failed: %s\n", e.what());
        return 1;
    }
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One PAdES signing of `in` through "/api/sign-by-index" of a loopback server in this process.
// Prints "web answer=<bytes of the JSON answer> status=<status>".
int signThroughWeb(const fs::path& in) {
    for (const auto& card : Pkcs11::cards())
        if (card.label == "Bench") CardSelection::setSelectedSerial(card.serial);
    auto service = LocalSigningService::make();
    LocalHTTPServer server(0, {"127.0.0.1"}, LocalSigningService::maxBody,
                           [service](const ServerRequest& r) { return service->handle(r); });
    server.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.boundPort());
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    const std::string before =
        std::string("--b0und\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n") + pin +
        "\r\n--b0und\r\nContent-Disposition: form-data; name=\"signatureFormat\"\r\n\r\n"
        "PAdES-B-B\r\n--b0und\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"in.pdf\"\r\nContent-Type: application/pdf\r\n\r\n";
    const std::string after = "\r\n--b0und--\r\n";
    const auto size = fs::file_size(in);
    const std::string head =
        "POST /api/sign-by-index HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=b0und\r\n"
        "Content-Length: " +
        std::to_string(before.size() + size + after.size()) + "\r\n\r\n";
    std::thread upload([&] {
        const int file = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> block(1 << 20);
        bool ok = file >= 0 && sendAll(fd, head.data(), head.size()) &&
                  sendAll(fd, before.data(), before.size());
        for (ssize_t n; ok && (n = ::read(file, block.data(), block.size())) > 0;)
            ok = sendAll(fd, block.data(), static_cast<std::size_t>(n));
        if (ok) sendAll(fd, after.data(), after.size());
        if (file >= 0) ::close(file);
    });
    // The answer is read and dropped as it comes; only its start is kept.
    std::string start;
    std::uint64_t total = 0;
    std::vector<char> block(1 << 20);
    for (ssize_t n; (n = ::recv(fd, block.data(), block.size(), 0)) > 0;) {
        if (start.size() < 4096) start.append(block.data(), std::min<std::size_t>(n, 4096));
        total += static_cast<std::uint64_t>(n);
    }
    upload.join();
    ::close(fd);
    server.stop();
    LocalHTTPServer::waitForStoppedServers(std::chrono::seconds(20));
    const int status = start.size() > 12 ? std::atoi(start.c_str() + 9) : 0;
    const bool signedPdf = start.find("\"success\":true") != std::string::npos;
    std::printf("web answer=%llu status=%d\n", static_cast<unsigned long long>(total), status);
    return status == 200 && signedPdf ? 0 : 1;
}

// The time of the fsync alone, after writing a copy of `in` to `scratch` (what the final fsync
// of a signing run costs on this disk), printed as "fsync=<seconds>".
int fsyncCost(const fs::path& in, const fs::path& scratch) {
    const std::optional<Bytes> bytes = readFileBytes(in, std::size_t{1} << 31);
    if (!bytes) return 2;
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    for (std::size_t done = 0; done < bytes->size();) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n <= 0) return 2;
        done += static_cast<std::size_t>(n);
    }
    const auto start = Clock::now();
    const int rc = ::fsync(fd);
    std::printf("fsync=%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fd);
    fs::remove(scratch);
    return rc == 0 ? 0 : 1;
}

// The time of a durable copy of `in` to `scratch` (the kernel's copy, then fsync): what the disk
// needs to hold a new file of this size, printed as "copy=<seconds>".
int copyCost(const fs::path& in, const fs::path& scratch) {
    const int from = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (from < 0 || to < 0) return 2;
    const auto start = Clock::now();
    const auto size = static_cast<std::size_t>(fs::file_size(in));
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size - done, 0);
        if (n <= 0) return 2;
        done += static_cast<std::size_t>(n);
    }
    const int rc = ::fsync(to);
    std::printf("copy=%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    ::close(from);
    ::close(to);
    fs::remove(scratch);
    return rc == 0 ? 0 : 1;
}

void row(const char* what, const Measured& m) {
    std::printf("  %-36s %8.3f s  %8.1f MiB peak%s\n", what, m.seconds, m.peakKiB / 1024.0,
                m.exitCode == 0 ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--sign")
        return signOnce(argv[2], argv[3], Path::shipped);
    if (argc == 4 && std::string(argv[1]) == "--sign-copying")
        return signOnce(argv[2], argv[3], Path::copying);
    if (argc == 4 && std::string(argv[1]) == "--fsync-cost") return fsyncCost(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--web") return signThroughWeb(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--copy-cost") return copyCost(argv[2], argv[3]);
    // --quick: the 200 MB file only, without the copying path and pdfsig.
    const bool quick = argc == 2 && std::string(argv[1]) == "--quick";
    // Generating runs in a child as well: the measured children are spawned from this process,
    // and the kernel carries the spawning process's peak size into a child's figure.
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        writeFileAtomically(argv[3], generatePdf(std::stoul(argv[2]) << 20));
        return 0;
    }

    char tmpl[] = "/tmp/pades-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path self = fs::canonical("/proc/self/exe");

    fs::create_directories(dir / "data");
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const std::string d = dir.string();
    mustRun({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/root.key",
             "-out", d + "/root.pem", "-days", "30", "-subj", "/CN=Bench Root", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    mustRun({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
             d + "/signer.key", "-out", d + "/signer.csr", "-subj",
             "/C=TR/O=Tavremul Bench/CN=Bench Signer"});
    {
        FILE* ext = std::fopen((dir / "signer.ext").c_str(), "w");
        std::fprintf(ext,
                     "basicConstraints=critical,CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,nonRepudiation\n");
        std::fclose(ext);
    }
    mustRun({"openssl", "x509", "-req", "-in", d + "/signer.csr", "-CA", d + "/root.pem", "-CAkey",
             d + "/root.key", "-CAcreateserial", "-days", "30", "-extfile", d + "/signer.ext",
             "-out", d + "/signer.pem"});
    mustRun({"openssl", "x509", "-in", d + "/signer.pem", "-outform", "DER", "-out",
             d + "/signer.der"});
    // The card: a SoftHSM2 token (the test tree's helper) with the RSA-2048 key and its
    // certificate; its configuration stays in the environment the measured runs inherit.
    const auto signerDer = readFileBytes(dir / "signer.der");
    if (!signerDer) return 1;
    test::SoftHsmToken token;
    const std::string serial = token.addCard("Bench", pin, dir / "signer.key", *signerDer);
    if (serial.empty()) return 1;
    // The card the runs sign with, chosen as the card picker would (kept in the settings that
    // every measured run reads).
    CardSelection::setSelectedSerial(serial);
    // The same key for pdfsig, in an NSS database that trusts the root.
    const std::string db = "sql:" + d + "/nss";
    fs::create_directories(dir / "nss");
    mustRun({"certutil", "-N", "--empty-password", "-d", db});
    mustRun({"certutil", "-A", "-d", db, "-n", "root", "-t", "CT,C,C", "-i", d + "/root.pem"});
    mustRun({"openssl", "pkcs12", "-export", "-inkey", d + "/signer.key", "-in", d + "/signer.pem",
             "-out", d + "/signer.p12", "-passout", "pass:", "-name", "bench"});
    mustRun({"pk12util", "-i", d + "/signer.p12", "-d", db, "-W", ""});

    std::printf("PAdES signing (RSA-2048 on SoftHSM2, visible stamp with QR code)\n");
    for (std::size_t mb :
         quick ? std::vector<std::size_t>{200} : std::vector<std::size_t>{10, 60, 200}) {
        const fs::path in = dir / ("input-" + std::to_string(mb) + "mb.pdf");
        mustRun({self.string(), "--generate", std::to_string(mb), in.string()});
        const auto size = fs::file_size(in);
        std::printf("%s: %.1f MiB\n", in.filename().c_str(), size / 1048576.0);
        const fs::path ours = dir / ("ours-" + std::to_string(mb) + ".pdf");
        const fs::path theirs = dir / ("pdfsig-" + std::to_string(mb) + ".pdf");
        const std::string phases = d + "/phases.txt";
        // Each run three times, the fastest kept: the machine may be shared.
        // `output`, when given, is removed before each run: a run writes a new file, as the
        // sign page does (it never replaces one), not deleting the last run's.
        auto best = [&](const std::vector<std::string>& argv, std::string* phaseLine,
                        const fs::path& output = {}) {
            Measured fastest;
            for (int i = 0; i < 3; ++i) {
                std::error_code gone;
                if (!output.empty()) fs::remove(output, gone);
                const Measured m = measure(argv, true, phaseLine ? phases : std::string());
                if (i == 0 || (m.exitCode == 0 && m.seconds < fastest.seconds)) {
                    fastest = m;
                    if (phaseLine) {
                        const auto text = readFileBytes(phases).value_or(Bytes());
                        *phaseLine = std::string(text.begin(), text.end());
                    }
                }
            }
            return fastest;
        };
        std::string line, lineCopying, lineSync, lineCopy;
        const Measured copying =
            quick ? Measured{}
                  : best({self.string(), "--sign-copying", in.string(), ours.string()},
                         &lineCopying, ours);
        // The shipped path last of the two: its output is the one pdfsig checks below.
        const Measured signing =
            best({self.string(), "--sign", in.string(), ours.string()}, &line, ours);
        const Measured dgst = best({"openssl", "dgst", "-sha256", in.string()}, nullptr);
        const Measured pdfsig = quick ? Measured{}
                                      : best({"pdfsig", "-add-signature", "-nssdir", db, "-nick",
                                              "bench", in.string(), theirs.string()},
                                             nullptr, theirs);
        best({self.string(), "--fsync-cost", in.string(), d + "/scratch.bin"}, &lineSync);
        best({self.string(), "--copy-cost", in.string(), d + "/scratch.bin"}, &lineCopy);
        auto figure = [](const std::string& text, const char* key) {
            const auto at = text.find(key);
            return at == std::string::npos
                       ? 0.0
                       : std::strtod(text.c_str() + at + std::strlen(key), nullptr);
        };
        const double card = figure(line, "card="), fsyncSeconds = figure(lineSync, "fsync=");
        const double durableCopy = figure(lineCopy, "copy=");
        row("tavremul signFile (shipped)", signing);
        std::printf("    %s", line.c_str());
        row("tavremul, signedBytes() copy + write", copying);
        std::printf("    %s", lineCopying.c_str());
        row("openssl dgst -sha256", dgst);
        row("pdfsig -add-signature", pdfsig);
        const double base = dgst.seconds + card;
        const double withSession = base + figure(line, "session=");
        std::printf(
            "  whole run = %.2f x (dgst + card signature = %.3f s), %.2f x without its final "
            "fsync (%.3f s here); %.2f x (dgst + card session and signature = %.3f s)\n"
            "  %.2f x pdfsig; peak %.2f x the file\n",
            signing.seconds / base, base, (signing.seconds - fsyncSeconds) / base, fsyncSeconds,
            signing.seconds / withSession, withSession, signing.seconds / pdfsig.seconds,
            signing.peakKiB * 1024.0 / static_cast<double>(size));
        // The disk's own floor: a signed file is a new durable copy, which takes this long here
        // whatever hashes it; the larger of the two, plus the card, is what signing can reach.
        const double floor = std::max(dgst.seconds, durableCopy) + card;
        std::printf(
            "  durable copy (copy_file_range + fsync) %.3f s; floor max(dgst, durable copy) + card "
            "= %.3f s; whole run = %.2f x that floor\n",
            durableCopy, floor, signing.seconds / floor);
        // The application is running when it signs: what the user waits for is the signing
        // call itself (the signer made on its worker while the file streams), without the
        // start of a process and its end.
        const double inProcess = figure(line, "signing=");
        std::printf(
            "  signing call (card session, stamp, read, hash, copy, card, fsync, rename) %.3f s = "
            "%.2f x that floor; the process's start and end add %.3f s\n",
            inProcess, inProcess / floor, signing.seconds - inProcess);
        if (size + 4096 < static_cast<std::uintmax_t>(LocalSigningService::maxBody)) {
            std::string lineWeb;
            const Measured web = best({self.string(), "--web", in.string()}, &lineWeb);
            row("web API /api/sign-by-index PAdES", web);
            std::printf("    %s", lineWeb.c_str());
            std::printf("  web API = %.2f x the application's signing; peak %.2f x the file\n",
                        web.seconds / signing.seconds,
                        web.peakKiB * 1024.0 / static_cast<double>(size));
        }
        const std::string report = d + "/pdfsig.txt";
        const Measured check = measure({"pdfsig", "-nssdir", db, ours.string()}, true, report);
        const auto text = readFileBytes(report).value_or(Bytes());
        const std::string t(text.begin(), text.end());
        const bool valid = check.exitCode == 0 &&
                           t.find("Signature is Valid.") != std::string::npos &&
                           t.find("Certificate is Trusted.") != std::string::npos &&
                           t.find("Total document signed") != std::string::npos;
        std::printf("  pdfsig check of our output: %s (%.3f s)\n",
                    valid ? "valid, trusted, total document signed" : "FAILED", check.seconds);
        fs::remove(in);
        fs::remove(ours);
        fs::remove(theirs);
    }
    fs::remove_all(dir);
    return 0;
}
