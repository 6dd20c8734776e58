/*
 * Wraps zlib for raw deflate streams. Both directions feed the input in slices that fit zlib's
 * 32-bit counters and pass the output through a fixed buffer; deflate collects it in memory, while
 * the streaming inflate hands it chunk by chunk to a sink that can stop it. The in-memory inflate
 * is that same function with a sink that enforces the limit.
 */
#include "foundation/RawDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavremul::RawDeflate {

namespace {

constexpr std::size_t kBuffer = 262144;
// zlib counts in 32-bit units, so large inputs are fed in slices.
constexpr std::size_t kSlice = std::numeric_limits<uInt>::max();

}  // namespace

Bytes deflate(ByteView data) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select a raw stream, without zlib header or checksum, with a 32 KiB
    // window.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    Bytes out;
    out.reserve(std::min<std::size_t>(data.size() / 2 + 64, kBuffer));
    std::size_t fed = 0;
    std::uint8_t buffer[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (zs.avail_in == 0 && fed < data.size()) {
            zs.next_in = const_cast<Bytef*>(data.data() + fed);
            zs.avail_in = static_cast<uInt>(std::min(data.size() - fed, kSlice));
            fed += zs.avail_in;
        }
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        // Z_FINISH may be given only once the last slice is handed over. Z_BUF_ERROR just means no
        // progress, and the loop goes on with fresh output space.
        rc = ::deflate(&zs, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&zs);
            return {};
        }
        out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
    }
    deflateEnd(&zs);
    return out;
}

InflateResult inflate(ByteView input, const std::function<bool(ByteView chunk)>& sink) {
    InflateResult result;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) return result;
    // Frees zlib's state on each return and when the sink throws.
    struct Guard {
        z_stream* s;
        ~Guard() { inflateEnd(s); }
    } guard{&zs};

    Bytes buffer(kBuffer);
    std::size_t fed = 0;
    for (;;) {
        if (zs.avail_in == 0 && fed < input.size()) {
            zs.next_in = const_cast<Bytef*>(input.data() + fed);
            zs.avail_in = static_cast<uInt>(std::min(input.size() - fed, kSlice));
            fed += zs.avail_in;
        }
        const uInt inBefore = zs.avail_in;
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(buffer.size());
        const int rc = ::inflate(&zs, Z_NO_FLUSH);
        const std::size_t made = buffer.size() - zs.avail_out;
        if (made > 0) {
            result.produced += made;
            if (!sink(ByteView(buffer.data(), made))) return result;
        }
        if (rc == Z_STREAM_END) {
            result.ok = true;
            // Bytes handed to zlib but not read lie after the stream's end.
            result.consumed = fed - zs.avail_in;
            return result;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return result;
        // Nothing produced and nothing consumed: the stream was cut short.
        if (made == 0 && zs.avail_in == inBefore && fed == input.size()) return result;
    }
}

std::optional<Bytes> inflate(ByteView input, std::size_t limit) {
    Bytes out;
    const InflateResult r = inflate(input, [&](ByteView chunk) {
        // out never exceeds limit, so the subtraction cannot wrap: with limit 100 and 90 bytes
        // held, a chunk of 11 is refused.
        if (chunk.size() > limit - out.size()) return false;
        out.insert(out.end(), chunk.begin(), chunk.end());
        return true;
    });
    if (!r.ok) return std::nullopt;
    return out;
}

}  // namespace tavremul::RawDeflate
