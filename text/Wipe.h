// Overwriting memory that held request text before it goes back to the heap,
// so a PIN or a document does not outlive its request in freed blocks (where a
// core dump or a reader of the process's memory would find it).
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

// Zeroes the bytes; unlike memset, the compiler may not drop it as a dead store.
inline void secureWipe(void* data, std::size_t size) {
    if (size != 0) explicit_bzero(data, size);
}

// Zeroes the whole storage of the string, the unused capacity included, and
// leaves it empty (the storage itself is kept until the string goes).
template <typename Char>
void wipeString(std::basic_string<Char>& text) {
    // Growing to the capacity never reallocates and makes every element addressable.
    text.resize(text.capacity());
    secureWipe(&text[0], text.size() * sizeof(Char));
    text.clear();
}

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
