#pragma once

// Reads the processor a shared library was built for from its ELF header, so that a driver the
// dynamic loader refuses can be named as one built for another processor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavremul::ElfMachine {

struct Header {
    unsigned elfClass = 0;  // 1: 32-bit, 2: 64-bit
    unsigned data = 0;      // 1: little-endian, 2: big-endian
    std::uint16_t machine = 0;
};

// The identification and e_machine of an ELF file; absent when it is not an ELF file or cannot
// be read.
std::optional<Header> read(const std::filesystem::path& path);

// The header this process's own libraries have.
Header host();

// A short processor name ("x86-64", "ARM64", "i386" ...), or "machine <n>".
std::string name(std::uint16_t machine, unsigned elfClass);

// When the file is an ELF object for another processor than this process: a loader-style text
// saying so ("wrong architecture: ARM64 (this system: x86-64)"); absent otherwise.
std::optional<std::string> mismatch(const std::filesystem::path& path);

}  // namespace tavremul::ElfMachine
