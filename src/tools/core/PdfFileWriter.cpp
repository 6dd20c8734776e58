/*
 * Writes a complete PDF file, either to an output file or into memory, object by object.
 * Everything passes through a running byte offset, which is noted for each object as it begins and
 * later becomes its line in the cross-reference table. With an output file the buffer is emptied
 * whenever it reaches a mebibyte; in memory it simply grows and is the result. The order of calls
 * is fixed: construct, write the objects, call finish once, then commit the file or take the
 * bytes.
 */
#include "tools/core/PdfFileWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <vector>

#include "pdf/PdfWriter.h"

namespace tavremul {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFlushAt = std::size_t{1} << 20;
// Beyond the format's limit on the number of objects; the table would not be written anyway.
constexpr std::int64_t kMaxNumber = std::int64_t{1} << 40;

void appendText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// PDF numbers have no exponent form, hence the fixed notation with ten decimals, shortened
// afterwards: 0.5 is first "0.5000000000", and 12 shrinks through "12." to "12". A tiny negative
// value such as -0.00000000001 rounds to "-0" and is written as "0". The largest double needs 309
// digits before the point, so 400 characters are enough.
void appendReal(Bytes& out, double value) {
    if (!std::isfinite(value)) {
        out.push_back('0');  // no PDF number can say it; the reader never makes one
        return;
    }
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    if (text.find('.') != std::string_view::npos) {
        while (text.back() == '0') text.remove_suffix(1);
        if (text.back() == '.') text.remove_suffix(1);
    }
    if (text == "-0") text = "0";
    appendText(out, text);
}

}  // namespace

PdfFileWriter::PdfFileWriter(std::string_view version) {
    appendText(buffer_, "%PDF-");
    appendText(buffer_, version);
    // Four bytes above 127 in a comment line tell transfer programs that the file is binary.
    appendText(buffer_, "\n%\xE2\xE3\xCF\xD3\n");
    offset_ = buffer_.size();
}

PdfFileWriter::PdfFileWriter(const fs::path& output, std::string_view version)
    : PdfFileWriter(version) {
    file_.emplace(output);
}

PdfFileWriter::~PdfFileWriter() = default;

void PdfFileWriter::append(std::string_view text) {
    appendText(buffer_, text);
    offset_ += text.size();
}

// The offset advances on both paths, whether the bytes are written at once or only buffered. On
// the direct path the flush must come first, or the bytes still buffered would land behind data
// that follows them.
void PdfFileWriter::append(ByteView bytes) {
    offset_ += bytes.size();
    if (file_ && bytes.size() >= kFlushAt) {
        // Large stream data goes out directly instead of through the buffer.
        flush();
        file_->write(bytes);
        return;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void PdfFileWriter::flush() {
    // In memory there is nowhere to flush to; the buffer has to stay whole for takeBytes.
    if (!file_) return;
    file_->write(buffer_);
    buffer_.clear();
}

// Containers are handled here and not left to PdfWriter::write so that real numbers nested inside
// them also go through appendReal.
void PdfFileWriter::serialize(const PdfObject& object, Bytes& out) {
    if (const PdfDict* dict = object.asDict()) {
        appendText(out, "<<");
        for (const auto& [key, value] : dict->entries) {
            const Bytes name = PdfWriter::name(key);
            out.insert(out.end(), name.begin(), name.end());
            out.push_back(' ');
            serialize(value, out);
            out.push_back(' ');
        }
        appendText(out, ">>");
    } else if (const PdfArray* array = object.asArray()) {
        out.push_back('[');
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out.push_back(' ');
            serialize((*array)[i], out);
        }
        out.push_back(']');
    } else if (const double* real = object.asReal()) {
        appendReal(out, *real);
    } else {
        PdfWriter::write(object, out);
    }
}

// Must be called just before the object's first byte is appended, because it records the current
// offset. Number and generation share one key: object 12, generation 1 is 12 * 65536 + 1 = 786433.
// The generation must already be within 16 bits, or it would spill into the number.
void PdfFileWriter::place(std::int64_t num, std::int64_t gen) {
    // A number outside the table's range would have no entry; the callers' numbers are within.
    if (num < 0 || num > kMaxNumber) throw std::logic_error("PDF object number out of range");
    xref_.push_back(
        {(static_cast<std::uint64_t>(num) << 16) | static_cast<std::uint64_t>(gen), offset_});
}

void PdfFileWriter::streamHead(std::int64_t num, std::int64_t gen, PdfDict dict,
                               std::uint64_t length) {
    // A cross-reference entry has five digits for the generation; a damaged source can say more.
    if (gen < 0 || gen > 65535) gen = 0;
    place(num, gen);
    const std::string head = std::to_string(num) + " " + std::to_string(gen) + " obj\n";
    // Set from the data about to be written, so a differing length in the given dictionary does
    // not reach the file. The dictionary is a copy, and the caller's stays as it was.
    dict.set("Length", PdfObject::integer(static_cast<std::int64_t>(length)));
    Bytes text(head.begin(), head.end());
    serialize(PdfObject::dict(std::move(dict)), text);
    appendText(text, "\nstream\n");
    append(ByteView(text));
}

void PdfFileWriter::object(std::int64_t num, std::int64_t gen, const PdfObject& object) {
    if (const PdfStream* stream = object.asStream()) {
        streamHead(num, gen, stream->dict, stream->data.size());
        append(ByteView(stream->data));
        append("\nendstream\nendobj\n");
    } else {
        if (gen < 0 || gen > 65535) gen = 0;
        place(num, gen);
        const std::string head = std::to_string(num) + " " + std::to_string(gen) + " obj\n";
        Bytes text(head.begin(), head.end());
        serialize(object, text);
        appendText(text, "\nendobj\n");
        append(ByteView(text));
    }
    if (buffer_.size() >= kFlushAt) flush();
}

// Copies a stream's data from the input without holding all of it when writing to a file. A
// negative length is written as an empty stream.
void PdfFileWriter::object(std::int64_t num, std::int64_t gen, const PdfDict& dict,
                           const PdfInput& input, std::int64_t start, std::int64_t length) {
    streamHead(num, gen, dict, static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)));
    // In pieces, through one reused piece of memory: what the output holds at once stays
    // bounded, and nothing is cleared before it is read into.
    if (file_ && length > 0) {
        // The pieces below bypass the buffer, so the object's head has to be written out before
        // them.
        flush();
        // Only as large as the largest stream so far: a writer of small streams (a part of a
        // split, of many) does not clear a megabyte it never uses.
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(length, kFlushAt));
        if (scratch_.size() < piece) scratch_.resize(piece);
    }
    for (std::int64_t done = 0; done < length;) {
        // A stream of 2.5 MiB is copied as pieces of 1, 1 and 0.5 MiB.
        const std::int64_t piece = std::min<std::int64_t>(length - done, kFlushAt);
        const auto count = static_cast<std::size_t>(piece);
        if (file_) {
            input.read(start + done, std::span(scratch_.data(), count));
            file_->write(ByteView(scratch_.data(), count));
        } else {
            const std::size_t at = buffer_.size();
            buffer_.resize(at + count);
            input.read(start + done, std::span(buffer_.data() + at, count));
        }
        offset_ += static_cast<std::uint64_t>(piece);
        done += piece;
    }
    append("\nendstream\nendobj\n");
    if (buffer_.size() >= kFlushAt) flush();
}

void PdfFileWriter::finish(const PdfDict& trailer) {
    // By number; of a number written twice, the last one counts.
    const auto number = [](const Placed& p) { return static_cast<std::int64_t>(p.key >> 16); };
    // Sorting by number alone with a stable sort keeps repeated numbers in writing order, which
    // the loop below relies on: object 5 written at offset 100 and again at 900 keeps only 900.
    std::stable_sort(xref_.begin(), xref_.end(),
                     [&](const Placed& a, const Placed& b) { return number(a) < number(b); });
    std::size_t kept = 0;
    for (const Placed& p : xref_) {
        if (kept > 0 && number(xref_[kept - 1]) == number(p))
            xref_[kept - 1] = p;
        else
            xref_[kept++] = p;
    }
    xref_.resize(kept);
    // One more than the highest number. Without any objects the table still has its entry for
    // object 0.
    const std::int64_t size = xref_.empty() ? 1 : number(xref_.back()) + 1;
    // Taken before the keyword is appended, because startxref must point at the word "xref"
    // itself.
    const std::uint64_t start = offset_;
    append("xref\n0 " + std::to_string(size) + "\n");
    char line[32];
    auto next = xref_.begin();
    // Each number below size gets a line, and unused ones are marked free. With objects 1 and 3
    // written, size is 4 and the lines for 0 and 2 are free.
    for (std::int64_t n = 0; n < size; ++n) {
        if (next != xref_.end() && number(*next) == n) {
            std::snprintf(line, sizeof line, "%010llu %05llu n\r\n",
                          static_cast<unsigned long long>(next->offset),
                          static_cast<unsigned long long>(next->key & 0xFFFF));
            ++next;
        } else {
            std::snprintf(line, sizeof line, "%s",
                          n == 0 ? "0000000000 65535 f\r\n" : "0000000000 00000 f\r\n");
        }
        // Entries are exactly 20 bytes: 10 digits, a space, 5 digits, a space, a letter and CR LF.
        // Readers find an entry by multiplying, so the length must not vary.
        append(std::string_view(line, 20));
        if (buffer_.size() >= kFlushAt) flush();
    }
    PdfDict full;
    full.set("Size", PdfObject::integer(size));
    for (const auto& [key, value] : trailer.entries) full.set(key, value);
    Bytes text;
    appendText(text, "trailer\n");
    serialize(PdfObject::dict(std::move(full)), text);
    appendText(text, "\nstartxref\n" + std::to_string(start) + "\n%%EOF\n");
    append(ByteView(text));
    flush();
    finished_ = true;
}

void PdfFileWriter::checkFinished() const {
    // Also refuses a writer working in memory, which has no file to commit.
    if (!finished_ || !file_) throw std::logic_error("PDF file not finished");
}

void PdfFileWriter::commit(const fs::path& target) {
    checkFinished();
    file_->commit(target);
}

fs::path PdfFileWriter::commitToFreeName(const fs::path& folder, const std::string& base,
                                         const std::string& ext) {
    checkFinished();
    return file_->commitToFreeName(folder, base, ext);
}

// The counterpart of commit for a writer without an output file. The buffer is moved out, so the
// bytes can be taken only once.
Bytes PdfFileWriter::takeBytes() {
    if (!finished_ || file_) throw std::logic_error("PDF file not finished in memory");
    return std::move(buffer_);
}

}  // namespace tavremul
