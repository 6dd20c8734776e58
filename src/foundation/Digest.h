#pragma once

// Message digests over OpenSSL, for every part that needs one.

#include "foundation/Bytes.h"

namespace tavremul::Digest {

Bytes sha1(ByteView data);
Bytes sha256(ByteView data);

}  // namespace tavremul::Digest
