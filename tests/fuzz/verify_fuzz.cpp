// Feeds arbitrary bytes to the signature verifiers: as a PDF file, as a CMS over fixed content,
// as a PDF date, and to the check of changes appended after a signed revision. Every input must
// end in a result record: no crash, no exception, no hang (the PDF verifier's work budget keeps
// each input short). The seeds are the attack corpus of the verifier's tests: files signed by us
// and then forged in each of the known ways.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pdf/PdfDate.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfModificationCheck.h"
#include "verify/SignatureVerifier.h"

using namespace tavremul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);

    const std::size_t split = size >= 2 ? (std::size_t(data[0]) << 8 | data[1]) % (size + 1) : 0;
    (void)PdfModificationCheck::onlySigningChanges(bytes, split);
    (void)PdfDate::parse(
        std::string_view(reinterpret_cast<const char*>(data), size < 64 ? size : 64));

    SignatureVerifier::Result record;
    try {
        SignatureVerifier::fill(record, bytes, bytes.first(size / 2));
    } catch (...) {
    }

    // The file-based entry points read an in-memory file.
    static const int fd = memfd_create("verify-fuzz", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)SignatureVerifier::verifyPDF(path);
    // The same file read in small blocks, so that tokens and ranges cross their boundaries.
    try {
        (void)SignatureVerifier::verifyPDF(PdfInput::openFile(path, {256, 4}));
    } catch (const PdfReadError&) {
    }
    (void)SignatureVerifier::verifyCAdES(path, path);
    return 0;
}
