// What the staging tests need to know of the working directory from outside.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

inline const std::string WORKING_DIR = "/tmp/orvex_data_signed";

// Standard Base64, independent of the host's codec.
inline std::string base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) {
        return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    for (; i < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        std::size_t left = bytes.size() - i;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(left > 1 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(left > 2 ? alphabet[v & 63] : '=');
    }
    return out;
}

// The staged names a host with this process id draws, in order: it seeds with
// its pid, draws its log name first, then one name per staging.
inline std::vector<std::string> drawnNames(pid_t pid, int count) {
    static const char alphanum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::srand(static_cast<unsigned>(pid));
    auto draw = [] {
        std::string s;
        for (int i = 0; i < 7; ++i) s.push_back(alphanum[std::rand() % 62]);
        return s;
    };
    draw();  // the log name
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(WORKING_DIR + "/OrvexDataSigned_" + draw() + ".bin");
    return names;
}

// The staged files in the working directory now.
inline std::set<std::string> stagedEntries() {
    std::set<std::string> out;
    if (DIR* d = opendir(WORKING_DIR.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("OrvexDataSigned_", 0) == 0) out.insert(n);
        }
        closedir(d);
    }
    return out;
}
