#include "tests/unit/json/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::ptrdiff_t> live{0};
std::atomic<std::ptrdiff_t> failIn{-1};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) ++live;
    return p;
}

void release(void* p) {
    if (p == nullptr) return;
    --live;
    std::free(p);
}
}  // namespace

std::ptrdiff_t liveAllocations() { return live.load(); }

void failAllocationAfter(std::ptrdiff_t count) { failIn = count; }

void* operator new(std::size_t size) {
    if (failIn.load() >= 0 && failIn-- == 0) throw std::bad_alloc();
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
