#pragma once

// Random bytes for the desk client's one-off values (link bindings, multipart boundaries).

#include <cstddef>

#include "foundation/Bytes.h"

namespace tavremul::DeskRandom {

// `count` bytes from OpenSSL's secure generator; should that fail, from the system's general
// random device instead, so a caller always gets its bytes.
Bytes bytes(std::size_t count);

}  // namespace tavremul::DeskRandom
