// What the lane's tests share: the prefix wine-prefix.sh made, the host under
// wine in it, and the Linux paths as the host under wine names them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/HostProcess.h"

// What wine-prefix.sh wrote: the prefix, the certificates' folder, and the
// setup program's containers.
struct Lane {
    std::string prefix;
    std::string certs;
    std::map<std::string, std::string> keySpecs;  // container -> AT_SIGNATURE | AT_KEYEXCHANGE
};

const Lane& lane();

// The environment of every wine process of the lane.
std::vector<std::string> wineEnv();

// The host under wine; wine's exit status is the program's, and wine's process
// is the program's (its loader execs the program in place).
class WineHostProcess : public HostProcess {
public:
    WineHostProcess();
};

// Wine maps Z: to the Linux root, so a Linux file reaches the host as Z:\...
std::string windowsPath(const std::string& linuxPath);

// The DER certificate the setup program made for the container.
std::string certificateOf(const std::string& container);
