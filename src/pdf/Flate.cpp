/*
 * Converts between plain bytes and zlib streams, running the library in raw deflate mode and
 * handling the frame around the data itself. Compression writes the header, the deflate data and
 * then a checksum of the uncompressed input; decompression skips a header if it finds one and also
 * takes bare deflate data. Both directions loop over a 64 KiB stack buffer, with `consumed`
 * marking how far the input has been read. Each call owns its z_stream, so no state passes between
 * calls.
 */
#include "pdf/Flate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tavremul {

namespace {

constexpr std::size_t kChunk = 65536;

// Adler-32 as zlib frames it: s1 starts at 1, s2 at 0, both modulo 65,521.
std::uint32_t adler32Of(ByteView data) {
    std::uint32_t s1 = 1, s2 = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        // 5552 bytes is the longest run before the sums can overflow 32 bits.
        const std::size_t end = std::min(data.size(), i + 5552);
        for (; i < end; ++i) {
            s1 += data[i];
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
    }
    // The single byte 97 gives s1 = 98 and s2 = 98, so 0x00620062; empty input gives 1.
    return (s2 << 16) | s1;
}

}  // namespace

Bytes Flate::deflate(ByteView data) {
    Bytes out{0x78, 0x9C};
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate with a 32 KiB window, so zlib adds no second header
    // or trailer.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        std::size_t consumed = 0;
        std::uint8_t buf[kChunk];
        for (;;) {
            // zlib counts in 32 bits: hand over the input in pieces it can count.
            const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
            zs.next_in = const_cast<Bytef*>(data.data() + consumed);
            zs.avail_in = static_cast<uInt>(piece);
            // Once the rest fits in one piece, Z_FINISH is repeated until Z_STREAM_END; empty
            // input finishes from the first pass.
            const bool last = consumed + piece == data.size();
            zs.next_out = buf;
            zs.avail_out = kChunk;
            const int rc = ::deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            // Bytes zlib left unread are offered again on the next pass.
            consumed += piece - zs.avail_in;
            out.insert(out.end(), buf, buf + (kChunk - zs.avail_out));
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
        }
        deflateEnd(&zs);
    }
    const std::uint32_t a = adler32Of(data);
    // The trailer stores the checksum with its highest byte first.
    out.push_back(static_cast<std::uint8_t>(a >> 24));
    out.push_back(static_cast<std::uint8_t>(a >> 16));
    out.push_back(static_cast<std::uint8_t>(a >> 8));
    out.push_back(static_cast<std::uint8_t>(a));
    return out;
}

Bytes Flate::inflate(ByteView data, std::size_t limit, bool* overLimitOut) {
    // A header has method 8 in its low nibble and is a multiple of 31 as a 16-bit number: 0x789C
    // is 30876, or 31 × 996.
    if (data.size() >= 2 && (data[0] & 0x0F) == 8 && ((data[0] << 8) | data[1]) % 31 == 0)
        data = data.subspan(2);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) throw PdfSyntaxError("compression init");
    Bytes out;
    std::uint8_t buf[kChunk];
    std::size_t consumed = 0;
    bool overLimit = false;
    bool ended = false;
    for (;;) {
        const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
        zs.next_in = const_cast<Bytef*>(data.data() + consumed);
        zs.avail_in = static_cast<uInt>(piece);
        zs.next_out = buf;
        zs.avail_out = kChunk;
        const int rc = ::inflate(&zs, Z_FINISH);
        const std::size_t usedIn = piece - zs.avail_in;
        consumed += usedIn;
        const std::size_t produced = kChunk - zs.avail_out;
        // Tested before appending, so `out` never passes the limit: with a limit of 100000, a
        // second full chunk would make 131072 and is dropped.
        if (out.size() + produced > limit) {
            overLimit = true;
            break;
        }
        out.insert(out.end(), buf, buf + produced);
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // damaged data: keep what came out
        if (produced == 0 && usedIn == 0) break;     // truncated input
    }
    inflateEnd(&zs);
    // Thrown only after inflateEnd, so zlib's memory is released first.
    if (overLimit) {
        // The flag is only ever set to true, so the caller must clear it beforehand.
        if (overLimitOut) *overLimitOut = true;
        throw PdfSyntaxError("FlateDecode failed");
    }
    // A complete stream of empty data (an empty page content, say) is no failure.
    if (out.empty() && !data.empty() && !ended) throw PdfSyntaxError("FlateDecode failed");
    return out;
}

}  // namespace tavremul
