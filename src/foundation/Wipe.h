#pragma once

// Memory that held a secret (a card PIN, or a request body that may carry one) is overwritten
// before it is given back, so that no copy outlives its use in freed heap blocks or a core
// dump.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavremul {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void wipeMemory(void* data, std::size_t size);

// Overwrites the whole capacity of a string's buffer and empties it.
void wipeString(std::string& text);

// Clears the processor's vector registers and overwrites `stackBytes` of the calling thread's
// stack below the caller. Copying routines carry data through the vector registers, and the
// dynamic linker saves those registers on the stack whenever it resolves a library function
// on first use, so that bytes of a secret can be left in stack memory that no variable owns.
// A thread that has handled a secret calls this once it is done with it.
void wipeStackAndRegisters(std::size_t stackBytes);

// An allocator that overwrites every block before freeing it, also the old blocks that a
// growing vector leaves behind.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipeMemory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes that are overwritten whenever their memory is freed or moved by growth.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A text whose buffer is overwritten when it goes out of scope. Reserve what it will hold
// before filling it, so that growth never leaves a copy behind.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipeString(text); }
};

}  // namespace tavremul
