#pragma once

// Raw DEFLATE (RFC 1951: no zlib or gzip framing) over zlib, for the entries of the zip writer
// and the bodies of gzip members.

#include <cstddef>
#include <functional>
#include <optional>

#include "foundation/Bytes.h"

namespace tavremul::RawDeflate {

// The raw deflate stream of the bytes. Never fails: an empty result means that no compressed
// form could be made (the zip writer then stores the entry).
Bytes deflate(ByteView data);

// How a streaming inflate ended.
struct InflateResult {
    bool ok = false;           // the stream ended properly and every chunk was accepted
    std::size_t consumed = 0;  // input bytes up to the end of the deflate stream (when ok)
    std::size_t produced = 0;  // output bytes handed to the sink
};

// Decodes the raw deflate stream at the start of `input`, handing the output to `sink` in
// chunks of at most 256 KiB. Bytes after the end of the stream are not read. Fails (ok false)
// on a damaged stream, a stream cut short, or when the sink returns false (its way to stop a
// stream that grows past what the caller accepts).
InflateResult inflate(ByteView input, const std::function<bool(ByteView chunk)>& sink);

// The whole decoded stream in memory, at most `limit` bytes; absent on any failure, including a
// stream that would produce more than `limit` bytes.
std::optional<Bytes> inflate(ByteView input, std::size_t limit);

}  // namespace tavremul::RawDeflate
