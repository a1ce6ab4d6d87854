#include "text/Wipe.h"

__attribute__((noinline)) void scrubStack(std::size_t size) {
    // A frame of its own, the size asked for, below the caller's; never inlined,
    // so it lies where the callee frames of the caller lay.
    constexpr std::size_t chunk = 4096;
    unsigned char area[chunk];
    secureWipe(area, sizeof area);
    if (size > chunk) {
        // One page a frame, so the stack is probed page by page as it grows.
        scrubStack(size - chunk);
    }
    // Keeps the recursion from becoming a loop in one frame.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}
