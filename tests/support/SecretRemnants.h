#pragma once

// Finds the bytes of a secret left anywhere in the writable memory of a process (heap, stacks,
// anonymous and data mappings), read through /proc/<pid>/mem so that a mapping that goes away
// meanwhile costs nothing. A test hands a PIN to the code under test, lets it finish, wipes its
// own copies and asks here whether any copy is left: a copy the code kept, a string freed without
// being wiped or a stack frame that was not cleaned shows up as a hit.
//
// Give the secret as a string literal: its bytes then live in the read-only data of the test
// program, which is not searched.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul::test {

// Under AddressSanitizer freed blocks wait in its quarantine and the process maps terabytes of
// shadow memory, so a search tells nothing about the program as it ships; the tests skip there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool secretSearchMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool secretSearchMeaningful = false;
#else
inline constexpr bool secretSearchMeaningful = true;
#endif
#else
inline constexpr bool secretSearchMeaningful = true;
#endif

struct SecretRemnant {
    std::string mapping;  // the line of /proc/<pid>/maps
    unsigned long address = 0;
};

// Where `secret` occurs in the writable mappings of process `pid` (0: this one).
inline std::vector<SecretRemnant> secretRemnants(std::string_view secret, pid_t pid = 0) {
    std::vector<SecretRemnant> found;
    const std::string base = pid > 0 ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    FILE* maps = std::fopen((base + "/maps").c_str(), "re");
    const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0 || secret.empty()) {
        if (maps) std::fclose(maps);
        if (mem >= 0) ::close(mem);
        found.push_back({"cannot read the memory of " + base, 0});
        return found;
    }
    constexpr std::size_t chunk = 1 << 20;
    std::vector<char> buffer(chunk + secret.size());
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
        if (permissions[0] != 'r' || permissions[1] != 'w') continue;
        if (std::strstr(line, "[vvar]") || std::strstr(line, "[vsyscall]")) continue;
        for (unsigned long at = start; at < end; at += chunk) {
            // Each piece overlaps the last by the secret's length less one byte.
            const unsigned long from = at > start ? at - (secret.size() - 1) : at;
            const std::size_t want = static_cast<std::size_t>(std::min(end, at + chunk) - from);
            const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(from));
            if (got <= 0) continue;
            const char* cursor = buffer.data();
            const char* last = buffer.data() + got;
            while (const void* hit = ::memmem(cursor, static_cast<std::size_t>(last - cursor),
                                              secret.data(), secret.size())) {
                const auto* h = static_cast<const char*>(hit);
                found.push_back({std::string(line, std::strcspn(line, "\n")),
                                 from + static_cast<unsigned long>(h - buffer.data())});
                cursor = h + 1;
            }
            // The buffer's own memory is searched too: it must not hold what it last read.
            std::memset(buffer.data(), 0, buffer.size());
        }
    }
    std::fclose(maps);
    ::close(mem);
    return found;
}

inline std::string describe(const std::vector<SecretRemnant>& remnants) {
    std::string text;
    for (const auto& r : remnants) {
        char address[32];
        std::snprintf(address, sizeof address, "%#lx", r.address);
        text += std::string(address) + " in " + r.mapping + "\n";
    }
    return text;
}

}  // namespace tavremul::test
