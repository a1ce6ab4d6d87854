#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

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
