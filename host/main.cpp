#include <csignal>

#include "DataFile.h"
#include "Host.h"
#include "StartLog.h"

int main(int, char**) {
    // A browser that stops reading must not kill the host in the middle of a
    // request: a failed write is ignored and the loop ends at the end of input.
    std::signal(SIGPIPE, SIG_IGN);
    // A host ended by the browser while signing leaves no copy of the content.
    installStagedFileCleanup();
    startLog(plog::none);
    return runMessageLoop();
}
