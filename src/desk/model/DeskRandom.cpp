/*
 * Fills a buffer from OpenSGL's counterpart OpenSSL, and fills it whole again from
 * std::random_device when the count exceeds INT_MAX or RAND_bytes does not return 1.
 */
#include "desk/model/DeskRandom.h"

#include <openssl/rand.h>

#include <climits>
#include <random>

namespace tavremul::DeskRandom {

Bytes bytes(std::size_t count) {
    Bytes out(count);
    if (count == 0) return out;
    if (count > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        std::random_device device;
        for (auto& b : out) b = static_cast<std::uint8_t>(device());
    }
    return out;
}

}  // namespace tavremul::DeskRandom
