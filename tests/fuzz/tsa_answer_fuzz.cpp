// The timestamp authority's answer is outside input: whatever arrives must end in the reader's
// own errors, never a crash. Input: 32 bytes of hash, then the answer.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "foundation/DER.h"
#include "signature/SigningError.h"
#include "signature/TimestampClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 32) return 0;
    const tavremul::ByteView hash(data, 32);
    const tavremul::ByteView answer(data + 32, size - 32);
    try {
        (void)tavremul::TimestampClient::tokenFromAnswer(answer, hash);
    } catch (const tavremul::DER::DERError&) {
    } catch (const tavremul::SigningError&) {
    }
    return 0;
}
