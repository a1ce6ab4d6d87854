#include "staging/CrossProcessLock.h"

#include <cstdlib>
#include <string>

std::string gen_random(int n) {
    static const char alphanum[] =
        "0123456789"
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "abcdefghijklmnopqrstuvwxyz";
    std::string out;
    if (n <= 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(alphanum[std::rand() % (sizeof(alphanum) - 1)]);
    return out;
}

std::string uniqueName(const std::string& directory, const std::string& extension) {
    std::string name;
    do {
        name = directory + "OrvexDataSigned_" + gen_random(7) + extension;
    } while (isExistLogFile(name));
    return name;
}
