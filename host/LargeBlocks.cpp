// Large heap blocks of the host process in memory of their own, backed by huge
// pages where the system has them.
//
// A request that carries a document holds it several times over for a moment
// (the frame, its wide text, the parsed string): hundreds of MiB that are
// touched once. In 4 KiB pages that is a page fault every 4 KiB, which costs
// more than the copies themselves; in 2 MiB pages it is one fault in 512. The
// blocks are page aligned, so the kernel also copies into them at full speed.
// Only the host executable has these operators; every other block still comes
// from malloc. Under AddressSanitizer the sanitizer's own operators stay, so
// large blocks keep their guard zones there.
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_ASAN 1
#endif

#if !defined(ORVEX_ASAN)

namespace {

constexpr std::size_t kLargeBlock = 8u << 20;  // below this, malloc as usual
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kMaxBlocks = 64;

struct Block {
    void* start;
    std::size_t length;
};

// The live large blocks; a request needs a handful at once. The count is read
// without the lock, so freeing a small block costs one load.
Block blocks[kMaxBlocks];
std::atomic<std::size_t> blockCount{0};
std::mutex blocksLock;

void* mapLarge(std::size_t size) {
    std::lock_guard<std::mutex> hold(blocksLock);
    if (blockCount == kMaxBlocks || size > SIZE_MAX - 2 * kHugePage) return nullptr;
    const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    // Mapped with room to start on a huge page boundary, the rest given back.
    const std::size_t mapped = length + kHugePage;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* base = static_cast<char*>(raw);
    const std::uintptr_t misalignment = reinterpret_cast<std::uintptr_t>(base) % kHugePage;
    char* start = misalignment == 0 ? base : base + (kHugePage - misalignment);
    if (start != base) munmap(base, static_cast<std::size_t>(start - base));
    char* end = start + length;
    if (end != base + mapped) munmap(end, static_cast<std::size_t>(base + mapped - end));
    madvise(start, length, MADV_HUGEPAGE);
    blocks[blockCount++] = {start, length};
    return start;
}

bool unmapIfLarge(void* p) {
    std::lock_guard<std::mutex> hold(blocksLock);
    for (std::size_t i = 0; i < blockCount; ++i) {
        if (blocks[i].start != p) continue;
        munmap(blocks[i].start, blocks[i].length);
        blocks[i] = blocks[--blockCount];
        return true;
    }
    return false;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (size >= kLargeBlock) {
        if (void* p = mapLarge(size)) return p;
    }
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size == 0 ? 1 : size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (blockCount.load(std::memory_order_relaxed) != 0 && unmapIfLarge(p)) return;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#endif  // !ORVEX_ASAN
