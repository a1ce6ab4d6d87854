// The provider contexts the host has handed to the page. The page never sees
// a CryptoAPI handle: it gets an id, and only an id this table gave out and
// that is not closed yet reaches the CryptoAPI as the context it stands for.
// A made-up number, or a closed one whose context's number the provider has
// since reused for another container, is refused before any call.
#pragma once

#include <cstdint>
#include <map>

#include "crypto/DataSigned.h"

class HandleTable {
public:
    // A new id for the context: 1, 2, 3..., never given twice in a process, so a
    // closed id stays dead. Ids stay far below 2^53 and travel exactly as JSON numbers.
    std::uint64_t add(HCRYPTPROV context);
    // The context of a live id; false for an id never given out or closed.
    bool find(std::uint64_t id, HCRYPTPROV& context) const;
    // Forgets the id; it is never valid again.
    void remove(std::uint64_t id);

private:
    std::map<std::uint64_t, HCRYPTPROV> contexts_;
    std::uint64_t lastId_ = 0;
};

// The table of this process: one host process serves one page connection.
HandleTable& providerHandles();
