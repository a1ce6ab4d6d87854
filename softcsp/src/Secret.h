// Memory that holds key material or a PIN: wiped before it is given back, when
// it regrows too, so no copy is left in freed heap.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <string>

namespace softcsp {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const WipingAllocator<U>&) const noexcept {
        return false;
    }
};

// Text of a key file (PEM, always longer than the few bytes a string keeps
// inside itself, so it lives in wiped heap).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace softcsp
