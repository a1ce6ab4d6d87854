#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host/HostConfig.h"
#include "host/Platform.h"
#include "staging/DataFile.h"

void prepareProcess() {
    // The process holds PINs and documents: no core dump of it, and no other
    // process of the same user may read its memory or attach to it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // No stdio buffers, which would keep copies of old frames (PINs among them)
    // for the life of the process; the loop reads and writes whole frames anyway.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A browser that stops reading must not kill the host in the middle of a
    // request: a failed write is ignored and the loop ends at the end of input.
    std::signal(SIGPIPE, SIG_IGN);
    // A document in pieces makes the same few blocks of a few MiB for every
    // piece (its text, its parsed tree). glibc would map each afresh and give it
    // back after, so every piece paid its page faults again; kept in the heap
    // and not trimmed, they are reused and memory stays at one piece's worth.
    // Blocks of 8 MiB and more have their own mappings anyway (LargeBlocks).
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // A host ended by the browser while signing leaves no copy of the content.
    installStagedFileCleanup();
}

std::string defaultTemporaryDirectory() { return "/tmp"; }

bool environmentValue(const char* name, std::string& value) {
    // Taken as it comes: the bytes of the environment are the file system's.
    const char* text = std::getenv(name);
    if (!text) return false;
    value = text;
    return true;
}

unsigned processSeed() { return static_cast<unsigned>(getpid()); }

namespace {

// The file's text when it is a regular file; a FIFO or a device in its place
// must not hold the host, nor a huge file its memory.
bool readConfigFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    text.clear();
    char buffer[4096];
    while (ok && text.size() < HOST_CONFIG_MAX_SIZE) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > HOST_CONFIG_MAX_SIZE) text.resize(HOST_CONFIG_MAX_SIZE);
    return ok;
}

}  // namespace

std::vector<std::string> configurationTexts() {
    std::vector<std::string> paths = {"/etc/orvex-data-signed/host.conf"};
    // The base directory specification: XDG_CONFIG_HOME when it is an absolute
    // path, else ~/.config.
    std::string base;
    if (environmentValue("XDG_CONFIG_HOME", base) && !base.empty() && base[0] == '/') {
        paths.push_back(base + "/orvex-data-signed/host.conf");
    } else if (environmentValue("HOME", base) && !base.empty()) {
        paths.push_back(base + "/.config/orvex-data-signed/host.conf");
    }
    std::vector<std::string> texts;
    for (const std::string& path : paths) {
        std::string text;
        if (readConfigFile(path, text)) texts.push_back(std::move(text));
    }
    return texts;
}
