#include "foundation/Wipe.h"

#include <openssl/crypto.h>

namespace tavremul {

void wipeMemory(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

void wipeString(std::string& text) {
    // The whole buffer, not only the characters in use: a shorter text may have followed a
    // longer one in the same buffer.
    wipeMemory(text.data(), text.capacity());
    text.clear();
}

}  // namespace tavremul
