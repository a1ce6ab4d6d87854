#include "tests/support/CspHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/ChildProcess.h"

#ifndef ORVEX_CSP_TOOL_PATH
#define ORVEX_CSP_TOOL_PATH "orvex-csp"
#endif

namespace {

// The openssl command line with the GOST engine, whatever the digest.
std::vector<std::string> openssl(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// ---- Provider kinds ----------------------------------------------------------------

const std::vector<ProviderKind>& providerKinds() {
    static const std::vector<ProviderKind> kinds = {
        {75, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", "md_gost94"},
        {80, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider", "md_gost12_256"},
        {81, "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", "md_gost12_512"},
        {1, "Microsoft Strong Cryptographic Provider", "sha1"},
    };
    return kinds;
}

const ProviderKind& providerKind(int type) {
    for (const auto& kind : providerKinds())
        if (kind.type == type) return kind;
    ADD_FAILURE() << "no provider kind for type " << type;
    return providerKinds().front();
}

std::string providerName(int type) { return providerKind(type).name; }

// ---- Commands ------------------------------------------------------------------------

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, std::chrono::seconds timeout) {
    test_support::ProgramResult run = test_support::runProgram(argv, input, env, timeout);
    if (!run.problem.empty()) ADD_FAILURE() << run.problem;
    return {run.status, std::move(run.out), std::move(run.err)};
}

// ---- Call log ------------------------------------------------------------------------

std::string CspCall::arg(const std::string& name) const {
    auto found = args.find(name);
    return found == args.end() ? std::string() : found->second;
}

std::string CspCall::output(const std::string& name) const {
    auto found = out.find(name);
    return found == out.end() ? std::string() : found->second;
}

namespace {

// Splits "a=1 b=\"x y\" -> ok h=2" into tokens; a quoted value keeps its blanks
// and loses its quotes and backslash escapes.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> result;
    std::string current;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ' ') {
            if (any || !current.empty()) result.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty()) result.push_back(current);
    return result;
}

}  // namespace

std::vector<CspCall> parseCallLog(const std::string& text) {
    std::vector<CspCall> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        auto parts = tokens(line);
        if (parts.empty()) continue;
        CspCall call;
        call.line = line;
        call.function = parts[0];
        bool result = false, outputs = false;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            if (!result && part == "->") {
                result = true;
                continue;
            }
            if (result && !outputs) {
                outputs = true;
                if (part == "ok") {
                    call.ok = true;
                    continue;
                }
                if (part == "fail" && i + 1 < parts.size()) call.code = parts[++i];
                continue;
            }
            auto eq = part.find('=');
            if (eq == std::string::npos) continue;
            (result ? call.out : call.args)[part.substr(0, eq)] = part.substr(eq + 1);
        }
        calls.push_back(call);
    }
    return calls;
}

// ---- Provider home ---------------------------------------------------------------------

CspHome::CspHome() {
    home_ = dir_.path() + "/csp";
    callLog_ = dir_.path() + "/calls.log";
    mkdir(home_.c_str(), 0700);
    mkdir((dir_.path() + "/home").c_str(), 0700);
    mkdir((dir_.path() + "/tmp").c_str(), 0700);
}

CspHome::~CspHome() = default;

std::vector<std::string> CspHome::env(const std::string& faults) const {
    std::vector<std::string> env = {
        "ORVEX_CSP_HOME=" + home_,       "ORVEX_CSP_CALL_LOG=" + callLog_,
        "HOME=" + dir_.path() + "/home", "TMPDIR=" + dir_.path() + "/tmp",
        "ORVEX_CSP_FAULTS=" + faults,
    };
    return env;
}

CommandResult CspHome::tool(std::vector<std::string> args, const std::string& input) const {
    std::vector<std::string> argv{ORVEX_CSP_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--home");
    argv.push_back(home_);
    // The administration command stays out of the host's call log and fault plan.
    return runCommand(
        argv, input, {"ORVEX_CSP_CALL_LOG=", "ORVEX_CSP_FAULTS=", "HOME=" + dir_.path() + "/home"});
}

void CspHome::createContainer(const std::string& name, int type, const std::string& pin,
                              const std::string& keys, bool withCertificate,
                              const std::string& subject) const {
    std::vector<std::string> args{
        "create", "--provider-type", std::to_string(type), "--container", name, "--keys", keys};
    if (!pin.empty()) args.push_back("--pin-stdin");
    if (!withCertificate) args.push_back("--no-cert");
    if (!subject.empty()) {
        args.push_back("--subject");
        args.push_back(subject);
    }
    CommandResult result = tool(args, pin.empty() ? "" : pin + "\n");
    EXPECT_EQ(result.status, 0) << "orvex-csp create " << name << ": " << result.err;
}

std::string CspHome::exportCertificate(const std::string& container, const std::string& key) const {
    CommandResult result = tool({"export-cert", "--container", container, "--key", key});
    EXPECT_EQ(result.status, 0) << "orvex-csp export-cert " << container << ": " << result.err;
    return result.out;
}

std::string CspHome::exportCertificatePem(const std::string& container,
                                          const std::string& key) const {
    std::string path = dir_.path() + "/" + container + "-" + key + ".pem";
    CommandResult result =
        tool({"export-cert", "--container", container, "--key", key, "--pem", "--out", path});
    EXPECT_EQ(result.status, 0) << "orvex-csp export-cert --pem " << container << ": "
                                << result.err;
    return path;
}

void CspHome::installCertificate(const std::string& container, const std::string& key) const {
    CommandResult result = tool({"install-cert", "--container", container, "--key", key});
    EXPECT_EQ(result.status, 0) << "orvex-csp install-cert " << container << ": " << result.err;
}

void CspHome::installCertificateFile(const std::string& path) const {
    CommandResult result = tool({"install-cert", "--file", path});
    EXPECT_EQ(result.status, 0) << "orvex-csp install-cert --file " << path << ": " << result.err;
}

std::vector<CspCall> CspHome::calls() const { return parseCallLog(readFile(callLog_)); }

std::vector<CspCall> CspHome::calls(const std::string& function) const {
    std::vector<CspCall> all = calls(), selected;
    for (auto& call : all)
        if (call.function == function) selected.push_back(call);
    return selected;
}

void CspHome::clearCallLog() const { std::ofstream(callLog_, std::ios::trunc); }

namespace {

// The functions that end the life of an object, by the name of its handle.
const std::map<std::string, std::string>& releasers() {
    static const std::map<std::string, std::string> table = {
        {"CryptReleaseContext", "hProv"},        {"CryptDestroyKey", "hKey"},
        {"CryptDestroyHash", "hHash"},           {"CertCloseStore", "hStore"},
        {"CertFreeCertificateContext", "pCert"},
    };
    return table;
}

std::vector<std::string> unreleased(const std::vector<CspCall>& calls,
                                    const std::vector<std::string>& kinds) {
    // Each acquisition counts once, so a reference-counted object needs as many releases.
    std::vector<std::pair<std::string, std::string>> open;  // "hProv=3", the acquiring line
    for (const auto& call : calls) {
        if (!call.ok) continue;
        auto releaser = releasers().find(call.function);
        if (releaser != releasers().end()) {
            const std::string key = releaser->second + "=" + call.arg(releaser->second);
            auto found = std::find_if(open.begin(), open.end(),
                                      [&](const auto& entry) { return entry.first == key; });
            if (found != open.end()) open.erase(found);
            continue;
        }
        for (const auto& kind : kinds) {
            auto output = call.out.find(kind);
            if (output != call.out.end() && output->second != "0" && output->second != "null")
                open.emplace_back(kind + "=" + output->second,
                                  call.function + " " + kind + "=" + output->second);
        }
    }
    std::vector<std::string> result;
    result.reserve(open.size());
    for (auto& entry : open) result.push_back(entry.second);
    return result;
}

}  // namespace

std::vector<std::string> CspHome::openObjects() const {
    return unreleased(calls(), {"hProv", "hKey", "hHash", "hStore", "pCert"});
}

std::vector<std::string> CspHome::openContexts() const { return unreleased(calls(), {"hProv"}); }

// ---- Requests ----------------------------------------------------------------------------

std::string Member::quote(const std::string& utf8) {
    std::string json = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            json += escape;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

Member Member::num(std::string name, double value) {
    Member member;
    member.name = std::move(name);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    member.json = text;
    return member;
}

Member Member::raw(std::string name, std::string json) {
    Member member;
    member.name = std::move(name);
    member.json = std::move(json);
    return member;
}

std::string request(std::initializer_list<Member> data, const std::string& contentId) {
    std::string json = "{\"contentId\":" + Member::quote(contentId) + ",\"data\":{";
    bool first = true;
    for (const auto& member : data) {
        if (!first) json += ',';
        first = false;
        json += Member::quote(member.name) + ":" + member.json;
    }
    return json + "}}";
}

std::string base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) {
        ADD_FAILURE() << "Base64 text of length " << text.size() << " is not padded";
        return "";
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            const bool last = i + 4 == text.size();
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                value <<= 6;
                continue;
            }
            auto pos = alphabet.find(c);
            if (pos == std::string::npos || padding > 0) {
                ADD_FAILURE() << "not Base64 at offset " << i + j;
                return "";
            }
            value = (value << 6) | static_cast<unsigned>(pos);
        }
        bytes += static_cast<char>((value >> 16) & 0xFF);
        if (padding < 2) bytes += static_cast<char>((value >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(value & 0xFF);
    }
    return bytes;
}

// ---- openssl -------------------------------------------------------------------------------

namespace {

std::string joined(const CommandResult& result) {
    return "status " + std::to_string(result.status) + "\n" + result.out + result.err;
}

}  // namespace

bool verifyRawSignature(int type, const std::string& certificateDer, const std::string& filePath,
                        const std::string& signature, std::string* details) {
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string sig = dir.writeFile("sig.bin", signature);
    const std::string pub = dir.path() + "/pub.pem";
    CommandResult key = runCommand(openssl({"x509", "-engine", "gost", "-inform", "DER", "-in",
                                            cert, "-noout", "-pubkey", "-out", pub}));
    if (key.status != 0) {
        if (details) *details = "extracting the public key: " + joined(key);
        return false;
    }
    CommandResult verify =
        runCommand(openssl({"dgst", "-engine", "gost", std::string("-") + providerKind(type).digest,
                            "-verify", pub, "-signature", sig, filePath}));
    if (details) *details = joined(verify);
    return verify.status == 0 && verify.out.find("Verified OK") != std::string::npos;
}

bool verifyCmsSignature(const std::string& messageDer, const std::string& filePath,
                        const std::string& certificateDer, std::string* details) {
    TempDir dir;
    const std::string message = dir.writeFile("message.p7s", messageDer);
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string certPem = dir.path() + "/cert.pem";
    CommandResult pem = runCommand(
        openssl({"x509", "-engine", "gost", "-inform", "DER", "-in", cert, "-out", certPem}));
    if (pem.status != 0) {
        if (details) *details = "converting the certificate: " + joined(pem);
        return false;
    }
    // The signer must be the given certificate; -noverify skips only the chain
    // (the certificates are self-signed), not the signature.
    CommandResult verify =
        runCommand(openssl({"cms", "-engine", "gost", "-verify", "-binary", "-inform", "DER", "-in",
                            message, "-content", filePath, "-certfile", certPem, "-nointern",
                            "-noverify", "-out", "/dev/null"}));
    if (details) *details = joined(verify);
    return verify.status == 0;
}

std::string printCms(const std::string& messageDer) {
    TempDir dir;
    const std::string message = dir.writeFile("message.p7s", messageDer);
    CommandResult print = runCommand(
        openssl({"cms", "-engine", "gost", "-cmsout", "-print", "-inform", "DER", "-in", message}));
    EXPECT_EQ(print.status, 0) << print.err;
    return print.out;
}

std::vector<std::string> cmsCertificates(const std::string& messageDer) {
    TempDir dir;
    const std::string message = dir.writeFile("message.p7s", messageDer);
    CommandResult certs = runCommand(
        openssl({"pkcs7", "-engine", "gost", "-inform", "DER", "-in", message, "-print_certs"}));
    EXPECT_EQ(certs.status, 0) << certs.err;
    // Each PEM block back to DER through openssl itself.
    std::vector<std::string> result;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (std::size_t at = certs.out.find(begin); at != std::string::npos;
         at = certs.out.find(begin, at + 1)) {
        const std::size_t stop = certs.out.find(end, at);
        if (stop == std::string::npos) break;
        const std::string pem = certs.out.substr(at, stop + end.size() - at) + "\n";
        CommandResult der =
            runCommand(openssl({"x509", "-engine", "gost", "-outform", "DER"}), pem);
        EXPECT_EQ(der.status, 0) << der.err;
        result.push_back(der.out);
    }
    return result;
}

std::string certificateDer(const std::string& path) {
    const std::string text = readFile(path);
    const bool pem = text.find("-----BEGIN") != std::string::npos;
    CommandResult der = runCommand(openssl({"x509", "-engine", "gost", "-inform",
                                            pem ? "PEM" : "DER", "-in", path, "-outform", "DER"}));
    EXPECT_EQ(der.status, 0) << der.err;
    return der.out;
}

std::string cmsDigestAlgorithm(const std::string& messageDer) {
    // "digestAlgorithms:\n        algorithm: GOST R 34.11-2012 ... (1.2.643.7.1.1.2.2)"
    const std::string text = printCms(messageDer);
    std::smatch match;
    static const std::regex digest(R"(digestAlgorithms:\s*algorithm:[^\n]*\(([0-9.]+)\))");
    return std::regex_search(text, match, digest) ? match[1].str() : std::string();
}

long long cmsSigningTime(const std::string& messageDer) {
    // "object: signingTime (1.2.840.113549.1.9.5)\n ... UTCTIME:Dec 22 01:47:59 2026 GMT"
    const std::string text = printCms(messageDer);
    std::smatch match;
    static const std::regex time(
        R"(signingTime \(1\.2\.840\.113549\.1\.9\.5\)[\s\S]*?(?:UTCTIME|GENERALIZEDTIME):(\w{3}) +(\d+) (\d\d):(\d\d):(\d\d) (\d{4}) GMT)");
    if (!std::regex_search(text, match, time)) return -1;
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    tm.tm_mon = static_cast<int>(months.find(match[1].str()) / 3);
    tm.tm_mday = std::stoi(match[2]);
    tm.tm_hour = std::stoi(match[3]);
    tm.tm_min = std::stoi(match[4]);
    tm.tm_sec = std::stoi(match[5]);
    tm.tm_year = std::stoi(match[6]) - 1900;
    return static_cast<long long>(timegm(&tm));
}

long peakRssKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
