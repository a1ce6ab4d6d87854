#include "host/HandleTable.h"

std::uint64_t HandleTable::add(HCRYPTPROV context) {
    const std::uint64_t id = ++lastId_;
    contexts_[id] = context;
    return id;
}

bool HandleTable::find(std::uint64_t id, HCRYPTPROV& context) const {
    const auto found = contexts_.find(id);
    if (found == contexts_.end()) return false;
    context = found->second;
    return true;
}

void HandleTable::remove(std::uint64_t id) { contexts_.erase(id); }

HandleTable& providerHandles() {
    static HandleTable table;
    return table;
}
