// Overwriting memory that held request text before it goes back to the heap,
// so a PIN or a document does not outlive its request in freed blocks (where a
// core dump or a reader of the process's memory would find it).
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

// Zeroes the bytes; unlike memset, the compiler may not drop it as a dead store.
// Each platform has its own call for it (WipePosix.cpp, WipeWin.cpp).
void secureWipe(void* data, std::size_t size);

// Zeroes the whole storage of the string, the unused capacity included, and
// leaves it empty (the storage itself is kept until the string goes).
template <typename Char, typename Traits, typename Alloc>
void wipeString(std::basic_string<Char, Traits, Alloc>& text) {
    // Growing to the capacity never reallocates and makes every element addressable.
    text.resize(text.capacity());
    secureWipe(&text[0], text.size() * sizeof(Char));
    text.clear();
}

// An allocator that zeroes every block before it goes back to the heap: a
// string or vector on it leaves nothing behind when it grows (the old block is
// wiped as it is given up) or goes.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        secureWipe(p, n * sizeof(T));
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

// Text and bytes that held request text, a PIN or content. The short-string
// buffer inside the object itself is not the allocator's: clear() and the
// destructor leave it as it was, so short secrets still want wipeString.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretWString =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, WipingAllocator<wchar_t>>;
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Zeroes an array on the stack when its scope ends, on every way out.
class WipeArrayOnExit {
public:
    WipeArrayOnExit(void* data, std::size_t size) : data_(data), size_(size) {}
    ~WipeArrayOnExit() { secureWipe(data_, size_); }
    WipeArrayOnExit(const WipeArrayOnExit&) = delete;
    WipeArrayOnExit& operator=(const WipeArrayOnExit&) = delete;

private:
    void* data_;
    std::size_t size_;
};

// Zeroes the given amount of stack below the caller: what the calls it made
// left in their frames (conversion buffers, a PIN in a provider's locals, spilled
// registers) is gone once they return. Call it where the stack is shallow.
void scrubStack(std::size_t size = std::size_t{256} * 1024);

// Wipes a string when the scope that holds it ends, on every way out.
template <typename Char>
class WipeOnExit {
public:
    explicit WipeOnExit(std::basic_string<Char>& text) : text_(text) {}
    ~WipeOnExit() { wipeString(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::basic_string<Char>& text_;
};
