#include "foundation/Wipe.h"

#include <alloca.h>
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

namespace {

// Zeroes the vector registers: ZMM16-31 where AVX-512 is present (the C library's copying
// routines use them there), YMM0-15 with AVX, else XMM0-15. A call boundary: the compiler
// keeps nothing of its own in them across it.
[[gnu::noinline]] void clearVectorRegisters() {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx512) {
        asm volatile(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
            "vzeroall" ::
                : "memory");
    } else if (avx) {
        asm volatile("vzeroall" ::: "memory");
    } else {
        asm volatile(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
            "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
            "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
            "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
            "pxor %%xmm15, %%xmm15" ::
                : "memory");
    }
#endif
}

// Overwrites `bytes` of stack below the caller's frame.
[[gnu::noinline]] void wipeStackBelow(std::size_t bytes) {
    auto* area = static_cast<unsigned char*>(alloca(bytes));
    OPENSSL_cleanse(area, bytes);
    asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

void wipeStackAndRegisters(std::size_t stackBytes) {
    clearVectorRegisters();
    wipeStackBelow(stackBytes);
}

}  // namespace tavremul
