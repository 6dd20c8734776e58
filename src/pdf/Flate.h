#pragma once

// zlib-format compression (the two-byte header and the Adler-32 trailer around raw deflate data)
// on top of the system compression library.

#include <cstddef>

#include "foundation/Bytes.h"
#include "pdf/PdfObject.h"

namespace tavremul {

namespace Flate {

// Decompressed data never grows beyond this many bytes: outside input is untrusted.
inline constexpr std::size_t kMaxOutput = std::size_t{256} << 20;

// A complete zlib stream. Never fails.
Bytes deflate(ByteView data);

// The decompressed data of a zlib stream or of raw deflate data. The trailer is not verified;
// a stream that breaks off after producing output yields that output. Fails with
// "FlateDecode failed" when non-empty input yields nothing (other than a complete deflate stream
// of empty data) or the output would exceed `limit`,
// and with "compression init" when the library cannot start. `overLimit`, when given, tells the
// two "FlateDecode failed" cases apart: it is set when the output would have passed `limit`.
Bytes inflate(ByteView data, std::size_t limit = kMaxOutput, bool* overLimit = nullptr);

}  // namespace Flate

}  // namespace tavremul
