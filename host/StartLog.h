#pragma once

#include "log/Log.h"

// Chooses a log name that no file has, in $TMP, else $TEMP, else the
// platform's temporary directory (/tmp; GetTempPath on Windows), under the
// log-name lock when the threshold lets any record through; seeds the random
// names with the process id; initialises the default logger at the given
// threshold. Called once, before the first frame.
void startLog(plog::Severity severity);
