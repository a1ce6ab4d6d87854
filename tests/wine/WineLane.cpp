#include "tests/wine/WineLane.h"

#include <fstream>
#include <sstream>

#include "tests/support/Files.h"

const Lane& lane() {
    static const Lane read = [] {
        Lane l;
        std::ifstream state(ORVEX_WINE_STATE);
        std::string line;
        while (std::getline(state, line)) {
            if (line.rfind("prefix=", 0) == 0) l.prefix = line.substr(7);
            if (line.rfind("certs=", 0) == 0) l.certs = line.substr(6);
            if (line.rfind("container ", 0) == 0) {
                std::istringstream fields(line);
                std::string word, type, name, spec;
                fields >> word >> type >> name >> spec;
                l.keySpecs[name] = spec;
            }
        }
        return l;
    }();
    return read;
}

std::vector<std::string> wineEnv() {
    return {"WINEPREFIX=" + lane().prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

WineHostProcess::WineHostProcess() : HostProcess("wine", {ORVEX_WINE_HOST_EXE}, wineEnv()) {}

std::string windowsPath(const std::string& linuxPath) {
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

std::string certificateOf(const std::string& container) {
    return test_support::readFile(lane().certs + "/" + container + ".der");
}
