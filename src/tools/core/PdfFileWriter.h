#pragma once

// Writes a complete single-section PDF file object by object: the header, each indirect object
// as it comes, then a classic cross-reference table and the trailer. The bytes go to a hidden
// temporary file in the destination's folder (or to memory), which only becomes the output when
// it is committed; a writer that dies uncommitted removes it, so a failure never leaves a
// partial output file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "tools/core/TemporaryOutput.h"

namespace tavremul {

class PdfFileWriter {
public:
    // A writer whose file is to become `output` (or a free name beside it): the temporary file
    // goes into output's folder; the header is written at once. Every failure is
    // std::filesystem::filesystem_error naming `output` (the person knows that name, not the
    // hidden temporary one); a failure to make the temporary file throws here.
    PdfFileWriter(const std::filesystem::path& output, std::string_view version);
    // A writer that keeps the file in memory (see takeBytes()).
    explicit PdfFileWriter(std::string_view version);
    ~PdfFileWriter();
    PdfFileWriter(const PdfFileWriter&) = delete;
    PdfFileWriter& operator=(const PdfFileWriter&) = delete;

    // Appends "num gen obj", the object and "endobj" (a generation outside 0 to 65535 is written
    // as 0). A stream is written with /Length set to
    // the byte count of its data (in place, or appended as the last key; an indirect /Length
    // becomes a direct integer) and its data exactly as stored.
    void object(std::int64_t num, std::int64_t gen, const PdfObject& object);
    // The same for a stream whose data is still in an input: the `length` bytes from `start`
    // are copied in bounded pieces. A read failure of the input passes through (PdfReadError).
    void object(std::int64_t num, std::int64_t gen, const PdfDict& dict, const PdfInput& input,
                std::int64_t start, std::int64_t length);

    // See TemporaryOutput::deferSync.
    void deferSync() {
        if (file_) file_->deferSync();
    }

    // Writes the cross-reference table (entries 0 to the largest number written, free entries
    // unlinked) and the trailer: /Size, then the given entries in their order.
    void finish(const PdfDict& trailer);

    // The finished file becomes `target`, replacing what is there.
    void commit(const std::filesystem::path& target);
    // The finished file becomes folder/base+ext, or base(2)+ext and so on when that is taken;
    // never replaces anything. Returns where it went.
    std::filesystem::path commitToFreeName(const std::filesystem::path& folder,
                                           const std::string& base, const std::string& ext);
    // The finished file of a memory writer.
    Bytes takeBytes();

    // The syntax of one direct object: dictionaries and arrays as the engine's writer writes
    // them, reals with up to ten decimals (trailing zeros and point removed, minus zero as 0).
    static void serialize(const PdfObject& object, Bytes& out);

private:
    void append(std::string_view text);
    void append(ByteView bytes);
    void flush();
    // Writes the header of a stream object with that many data bytes, up to "stream" and its
    // line end.
    void streamHead(std::int64_t num, std::int64_t gen, PdfDict dict, std::uint64_t length);
    void checkFinished() const;

    std::optional<TemporaryOutput> file_;  // absent for a memory writer
    Bytes buffer_;
    Bytes scratch_;             // stream data on its way from an input to the file
    std::uint64_t offset_ = 0;  // bytes written so far, flushed or buffered
    // Where each object went, in the order written: the number above the low 16 bits, which
    // hold the generation, and the offset. Sorted by number only when the table is written.
    struct Placed {
        std::uint64_t key;
        std::uint64_t offset;
    };
    void place(std::int64_t num, std::int64_t gen);
    std::vector<Placed> xref_;
    bool finished_ = false;
};

}  // namespace tavremul
