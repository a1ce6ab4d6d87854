#include "host/StartLog.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "host/Platform.h"
#include "staging/CrossProcessLock.h"

void startLog(plog::Severity severity) {
    // Held until the first record is written, so that with a threshold that lets
    // it through the file exists before another host process tests names. With
    // the threshold none no file is ever made, so no other process can meet
    // this name and the lock would only cost a shared-memory object (and its
    // wait, when /dev/shm is full or jammed).
    std::optional<CrossProcessLock> lock;
    if (severity != plog::none) lock.emplace(LOG_NAME_LOCK);

    // The only seeding in the process: the log name and every staged file name
    // come from this sequence, and live processes have different ids.
    std::srand(processSeed());

    // Taken as it comes: set but empty counts as set, a trailing slash doubles.
    std::string dir;
    if (!environmentValue("TMP", dir) && !environmentValue("TEMP", dir)) {
        dir = defaultTemporaryDirectory();
    }

    const std::string name = uniqueName(dir + "/", ".log");
    plog::init(severity, name.c_str(), 0, 0);
    PLOGD << L"Start orvexDataSigned...";
}
