/*
 * Reads the processor fields of an ELF file and compares them with those of the running process.
 * read() takes the target file's fields, host() builds the same header for this process from
 * compile-time macros and a byte-order probe, and mismatch() compares the two and words the
 * difference through name(). Nothing is cached, so each call to mismatch() opens the file again.
 */
#include "smartcard/ElfMachine.h"

#include <elf.h>

#include <array>
#include <fstream>

namespace tavremul::ElfMachine {

// Twenty bytes suffice: the 16 identification bytes, the two of e_type and the two of e_machine.
// These offsets are the same in 32-bit and 64-bit files. A shorter file gives an absent result.
std::optional<Header> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<unsigned char, 20> b{};
    if (!in.read(reinterpret_cast<char*>(b.data()), b.size())) return std::nullopt;
    if (b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return std::nullopt;
    Header h;
    h.elfClass = b[EI_CLASS];
    h.data = b[EI_DATA];
    // The file's own byte order decides how e_machine is put together: B7 00 in a little-endian
    // file gives 0x00B7, 183, which is ARM64.
    if (h.data == ELFDATA2MSB) {
        h.machine = static_cast<std::uint16_t>((b[18] << 8) | b[19]);
    } else {
        h.machine = static_cast<std::uint16_t>(b[18] | (b[19] << 8));
    }
    return h;
}

Header host() {
    Header h;
    h.elfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    const std::uint16_t probe = 1;
    // On a little-endian machine the low byte of the probe comes first in memory, so it reads as
    // 1.
    h.data = *reinterpret_cast<const unsigned char*>(&probe) == 1 ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
    h.machine = EM_X86_64;
#elif defined(__aarch64__)
    h.machine = EM_AARCH64;
#elif defined(__i386__)
    h.machine = EM_386;
#elif defined(__arm__)
    h.machine = EM_ARM;
#elif defined(__riscv)
    h.machine = EM_RISCV;
#elif defined(__powerpc64__)
    h.machine = EM_PPC64;
#elif defined(__s390x__)
    h.machine = EM_S390;
#else
    h.machine = EM_NONE;
#endif
    return h;
}

std::string name(std::uint16_t machine, unsigned elfClass) {
    switch (machine) {
        case EM_X86_64:
            return "x86-64";
        case EM_386:
            return "i386";
        case EM_AARCH64:
            return "ARM64";
        case EM_ARM:
            return "ARM";
        case EM_RISCV:
            return elfClass == ELFCLASS32 ? "RISC-V 32" : "RISC-V 64";
        case EM_PPC64:
            return "PowerPC 64";
        case EM_PPC:
            return "PowerPC";
        case EM_S390:
            return "s390x";
        case EM_MIPS:
            return "MIPS";
        case EM_LOONGARCH:
            return "LoongArch";
        case EM_SPARCV9:
            return "SPARC 64";
        default:
            return "machine " + std::to_string(machine);
    }
}

std::optional<std::string> mismatch(const std::filesystem::path& path) {
    const auto h = read(path);
    if (!h) return std::nullopt;
    const Header self = host();
    if (h->machine == self.machine && h->elfClass == self.elfClass && h->data == self.data) {
        return std::nullopt;
    }
    std::string text = "wrong architecture: " + name(h->machine, h->elfClass);
    // The width is added only when it differs: an i386 library in an x86-64 process gives "wrong
    // architecture: i386 (32-bit) (this system: x86-64)".
    if (h->elfClass != self.elfClass) text += h->elfClass == ELFCLASS32 ? " (32-bit)" : " (64-bit)";
    return text + " (this system: " + name(self.machine, self.elfClass) + ")";
}

}  // namespace tavremul::ElfMachine
