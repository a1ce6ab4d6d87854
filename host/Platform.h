// What the host process needs of its platform (PlatformPosix.cpp, PlatformWin.cpp).
#pragma once

#include <string>
#include <vector>

// Readies the process before the first frame: standard input and output as raw
// bytes without stdio buffers, no core dumps or debugging by other processes
// where the platform allows it, a broken pipe as a failed write rather than
// the end of the process, and the cleanup of staged files.
void prepareProcess();

// Where a log goes when neither TMP nor TEMP is set, as UTF-8 without a
// trailing separator.
std::string defaultTemporaryDirectory();

// The value of an environment variable as UTF-8; false when it is not set.
bool environmentValue(const char* name, std::string& value);

// The texts of the host's configuration files that exist, the machine's
// first, then the user's, so that a later line overrides an earlier one.
// Only regular files are read, and only their first 64 KiB.
std::vector<std::string> configurationTexts();

// A seed that differs between live processes (their id).
unsigned processSeed();
