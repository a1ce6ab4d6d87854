#include "tests/pkcs11/gosttoken/Config.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace gosttoken {
namespace {

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

Bytes parseHex(const std::string& hex) {
    if (hex.empty() || hex.size() % 2 != 0)
        throw ConfigError("an id is an even count of hex digits");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw ConfigError("an id is an even count of hex digits");
        out.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

std::string resolve(const std::string& folder, const std::string& path) {
    return path.empty() || path[0] == '/' ? path : folder + path;
}

}  // namespace

TokenConfig readConfig(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ConfigError("cannot read " + path);
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);

    TokenConfig config;
    config.triesPath = path + ".tries";
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        std::string rest;
        std::getline(words, rest);
        rest = trim(rest);
        if (name == "label") {
            config.label = rest;
        } else if (name == "serial") {
            config.serial = rest;
        } else if (name == "pin") {
            config.pin = rest;
        } else if (name == "max-tries") {
            config.maxTries = static_cast<unsigned>(std::stoul(rest));
        } else if (name == "tries-file") {
            config.triesPath = resolve(folder, rest);
        } else if (name == "key") {
            // key <id in hex> <key.pem> <cert.der> <label to the end of the line>
            std::istringstream fields(rest);
            std::string id;
            KeyEntry entry;
            fields >> id >> entry.keyPath >> entry.certPath;
            std::getline(fields, entry.label);
            entry.label = trim(entry.label);
            if (entry.certPath.empty())
                throw ConfigError("line " + std::to_string(lineNo) +
                                  ": key <id> <key> <cert> <label>");
            entry.id = parseHex(id);
            entry.keyPath = resolve(folder, entry.keyPath);
            entry.certPath = resolve(folder, entry.certPath);
            config.keys.push_back(std::move(entry));
        } else {
            throw ConfigError("line " + std::to_string(lineNo) + ": unknown setting " + name);
        }
    }
    // The token info fields are blank-padded fixed arrays: longer text would be cut silently.
    if (config.label.empty() || config.label.size() > 32) throw ConfigError("label: 1 to 32 bytes");
    if (config.serial.empty() || config.serial.size() > 16)
        throw ConfigError("serial: 1 to 16 bytes");
    if (config.pin.empty()) throw ConfigError("pin: not set");
    if (config.maxTries == 0) throw ConfigError("max-tries: at least 1");
    return config;
}

unsigned readFailures(const std::string& path) {
    std::ifstream in(path);
    unsigned failures = 0;
    if (in >> failures) return failures;
    return 0;
}

void writeFailures(const std::string& path, unsigned failures) {
    // Written aside and renamed, so another process never reads half a number.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << failures << '\n';
        if (!out.flush()) throw ConfigError("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) throw ConfigError("cannot replace " + path);
}

}  // namespace gosttoken
