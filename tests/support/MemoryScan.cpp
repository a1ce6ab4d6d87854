#include "tests/support/MemoryScan.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

struct Region {
    unsigned long long start = 0, end = 0;
    std::string name;
};

std::string procPath(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// The writable private mappings: where a process keeps what it computes.
std::vector<Region> writableRegions(pid_t pid) {
    std::ifstream maps(procPath(pid, "maps"));
    if (!maps) throw std::runtime_error("cannot read " + procPath(pid, "maps"));
    std::vector<Region> regions;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (permissions.size() < 4 || permissions[0] != 'r' || permissions[1] != 'w') continue;
        // The kernel's own pages for the process, which /proc/<pid>/mem does not give.
        if (name == "[vvar]" || name == "[vsyscall]" || name == "[vvar_vclock]") continue;
        Region region;
        const std::size_t dash = range.find('-');
        region.start = std::stoull(range.substr(0, dash), nullptr, 16);
        region.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        region.name = name.empty() ? "[anon]" : name;
        regions.push_back(region);
    }
    return regions;
}

std::string wideForm(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        const wchar_t element = static_cast<wchar_t>(static_cast<unsigned char>(c));
        bytes.append(reinterpret_cast<const char*>(&element), sizeof element);
    }
    return bytes;
}

// The third field of /proc/<pid>/stat: R, S, T...
char processState(pid_t pid) {
    std::ifstream stat(procPath(pid, "stat"));
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// True when the process sleeps in read(0, ...): /proc/<pid>/syscall starts with
// the number of read and the descriptor 0.
bool sleepsInReadOfInput(pid_t pid) {
    std::ifstream syscall(procPath(pid, "syscall"));
    std::string number, descriptor;
    if (!(syscall >> number >> descriptor)) return false;
#if defined(__x86_64__)
    const char* readNumber = "0";
#elif defined(__aarch64__)
    const char* readNumber = "63";
#else
#error "the number of read() on this machine"
#endif
    return number == readNumber && descriptor == "0x0" && processState(pid) == 'S';
}

}  // namespace

bool canReadMemory(pid_t pid, std::string* reason) {
    const int fd = ::open(procPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (reason) *reason = procPath(pid, "mem") + ": " + std::strerror(errno);
        return false;
    }
    bool ok = false;
    try {
        for (const Region& region : writableRegions(pid)) {
            char byte;
            ok = ::pread(fd, &byte, 1, static_cast<off_t>(region.start)) == 1;
            if (!ok && reason) *reason = "reading " + region.name + ": " + std::strerror(errno);
            break;
        }
    } catch (const std::exception& error) {
        if (reason) *reason = error.what();
    }
    ::close(fd);
    return ok;
}

std::vector<MemoryHit> findInMemory(pid_t pid, const std::string& text) {
    const int fd = ::open(procPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + procPath(pid, "mem"));
    const std::pair<std::string, std::string> needles[] = {{"UTF-8", text},
                                                           {"wide", wideForm(text)}};
    // Read a piece at a time, each piece starting a needle's length before the end of
    // the last one, so a needle across two pieces is found once.
    constexpr std::size_t piece = std::size_t{16} << 20;
    const std::size_t overlap = wideForm(text).size();
    std::vector<MemoryHit> hits;
    std::string bytes;
    for (const Region& region : writableRegions(pid)) {
        // A sanitizer's shadow memory: terabytes reserved, nothing of the program's in it.
        if (region.end - region.start > (std::size_t{1} << 32)) continue;
        for (unsigned long long at = region.start; at < region.end;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<unsigned long long>(piece, region.end - at));
            bytes.resize(want);
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n =
                    ::pread(fd, &bytes[got], want - got, static_cast<off_t>(at + got));
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            bytes.resize(got);
            for (const auto& needle : needles) {
                for (std::size_t found = bytes.find(needle.second); found != std::string::npos;
                     found = bytes.find(needle.second, found + 1)) {
                    // Found again in the overlap of the next piece: counted there only.
                    if (at + want < region.end && found + overlap >= want) continue;
                    hits.push_back({region.name, at + found, needle.first});
                }
            }
            if (got < want || at + want >= region.end) break;
            at += want - overlap;
        }
    }
    ::close(fd);
    return hits;
}

bool stopWhenReadingInput(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!sleepsInReadOfInput(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (::kill(pid, SIGSTOP) != 0) return false;
    while (processState(pid) != 'T') {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void resume(pid_t pid) { ::kill(pid, SIGCONT); }

std::string describe(const std::vector<MemoryHit>& hits) {
    // One line per mapping and encoding: a document is found hundreds of times over.
    std::string text;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t j = i;
        while (j < hits.size() && hits[j].mapping == hits[i].mapping &&
               hits[j].encoding == hits[i].encoding)
            ++j;
        char line[64];
        std::snprintf(line, sizeof line, "0x%llx", hits[i].address);
        text += std::to_string(j - i) + " from " + line + " in " + hits[i].mapping + " (" +
                hits[i].encoding + ")\n";
        i = j;
    }
    return text;
}

}  // namespace test_support
