// The software provider as a test fixture: a private provider home, its
// administration command, the provider's call log, and the openssl command line
// as an independent verifier of what the host signs.
//
//     CspHome csp;                                   // fresh home, removed afterwards
//     csp.createContainer("c1", 80, "1234");         // signature key + self-signed cert
//     HostProcess host(csp.env());                   // the host sees only this home
//     std::string answer = host.request(request({{"requestAction", "getListContainer"},
//                                                {"providerName", providerName(80)}}));
//     EXPECT_TRUE(csp.openObjects().empty());        // everything acquired was released
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/Files.h"

// ---- Provider types the software provider installs -----------------------------

struct ProviderKind {
    int type;
    const char* name;    // the catalogue's provider name (and alias) for the type
    const char* digest;  // the openssl digest of the type's hash ("md_gost12_256", "sha1")
};

// 75, 80, 81 and 1, in that order.
const std::vector<ProviderKind>& providerKinds();
const ProviderKind& providerKind(int type);
std::string providerName(int type);

// ---- Running commands and files --------------------------------------------------

using test_support::readFile;
using test_support::TempDir;

struct CommandResult {
    int status = -1;  // exit status; 128 + signal; -1 when it could not run or timed out
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with the input on its standard input. Each
// "NAME=value" of env is added to the environment. Killed after the timeout;
// a command that cannot run or does not finish adds a test failure.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// ---- The call log ----------------------------------------------------------------

// One line of the provider's call log:
//   CryptAcquireContextA container="c1" provider="..." type=80 flags=0x40 -> ok hProv=3
struct CspCall {
    std::string function;
    std::map<std::string, std::string> args;  // strings unquoted; a null pointer is "null"
    bool ok = false;
    std::string code;                        // "0x8009001D" when it failed
    std::map<std::string, std::string> out;  // outputs after "ok"
    std::string line;                        // the line as written

    bool has(const std::string& arg) const { return args.count(arg) != 0; }
    std::string arg(const std::string& name) const;
    std::string output(const std::string& name) const;
};

std::vector<CspCall> parseCallLog(const std::string& text);

// ---- The provider home -----------------------------------------------------------

class CspHome {
public:
    CspHome();
    ~CspHome();
    CspHome(const CspHome&) = delete;
    CspHome& operator=(const CspHome&) = delete;

    const std::string& home() const { return home_; }
    const std::string& callLogPath() const { return callLog_; }
    // Scratch space for files to sign, certificates and the like.
    const TempDir& files() const { return dir_; }

    // The environment for a HostProcess (or a command) on this home: the home,
    // the call log, its own HOME and TMPDIR, and the faults when given
    // ("CryptGetUserKey:1:0x8009000D,CryptSignHashA:*:0x80090020").
    std::vector<std::string> env(const std::string& faults = "") const;

    // orvex-csp with --home; the pin, when given, is passed on standard input.
    CommandResult tool(std::vector<std::string> args, const std::string& input = "") const;

    // A container of the given provider type. keys: "signature", "exchange" or
    // "both"; each key gets a self-signed certificate unless withCertificate is false.
    // Adds a test failure when the command fails.
    void createContainer(const std::string& name, int type, const std::string& pin = "",
                         const std::string& keys = "signature", bool withCertificate = true,
                         const std::string& subject = "") const;
    // The DER certificate kept with the container's key ("signature" or "exchange").
    std::string exportCertificate(const std::string& container,
                                  const std::string& key = "signature") const;
    // Writes the container key's certificate (PEM) to a file and returns its path.
    std::string exportCertificatePem(const std::string& container,
                                     const std::string& key = "signature") const;
    // Installs the container key's certificate into the store "MY".
    void installCertificate(const std::string& container,
                            const std::string& key = "signature") const;
    // Installs a certificate file (DER or PEM) into "MY".
    void installCertificateFile(const std::string& path) const;

    // The call log so far; clearCallLog starts it afresh.
    std::vector<CspCall> calls() const;
    std::vector<CspCall> calls(const std::string& function) const;
    std::size_t count(const std::string& function) const { return calls(function).size(); }
    void clearCallLog() const;

    // Every provider object (context, key, hash, store, certificate context) that
    // a call acquired and no later call released, as "CryptAcquireContextA hProv=3";
    // empty when everything was released.
    std::vector<std::string> openObjects() const;
    // Provider contexts acquired and not yet released.
    std::vector<std::string> openContexts() const;

private:
    TempDir dir_;
    std::string home_;
    std::string callLog_;
};

// ---- Requests and answers --------------------------------------------------------

// A member of a request's data: a string, or (num) a number, or (raw) JSON text as is.
struct Member {
    Member(std::string name, const std::string& value)
        : name(std::move(name)), json(quote(value)) {}
    Member(std::string name, const char* value) : Member(std::move(name), std::string(value)) {}
    static Member num(std::string name, double value);
    static Member raw(std::string name, std::string json);

    std::string name;
    std::string json;

    static std::string quote(const std::string& utf8);

private:
    Member() = default;
};

// {"contentId":"<contentId>","data":{...members in the given order...}}
std::string request(std::initializer_list<Member> data, const std::string& contentId = "t1");

// Strict Base64 decoding (standard alphabet, padding required); independent of
// the host's own codec. Adds a test failure and returns "" for malformed text.
std::string base64Decode(const std::string& text);

// ---- openssl as the verifier -----------------------------------------------------

// Verifies a raw signature as the host returns it (decoded from Base64) over
// the file, with the public key of the DER certificate and the type's digest.
// On failure, details holds openssl's output.
bool verifyRawSignature(int type, const std::string& certificateDer, const std::string& filePath,
                        const std::string& signature, std::string* details = nullptr);

// Verifies a detached DER PKCS#7/CMS message over the file against the DER
// signer certificate (no chain check: the certificates are self-signed).
bool verifyCmsSignature(const std::string& messageDer, const std::string& filePath,
                        const std::string& certificateDer, std::string* details = nullptr);

// openssl cms -cmsout -print of the DER message: its structure as text.
std::string printCms(const std::string& messageDer);

// The certificates a DER PKCS#7 message holds, each as DER.
std::vector<std::string> cmsCertificates(const std::string& messageDer);

// The DER of a PEM or DER certificate file, through openssl (normalises encoding).
std::string certificateDer(const std::string& path);

// The OID of the message's (first) digest algorithm, "1.2.643.7.1.1.2.2"; "" if none.
std::string cmsDigestAlgorithm(const std::string& messageDer);

// The signing time attribute of the message's signer, as seconds since the
// epoch (UTC); -1 when it has none.
long long cmsSigningTime(const std::string& messageDer);

// ---- Processes ---------------------------------------------------------------------

// The peak resident set size (VmHWM) of a running process in KiB; -1 if unknown.
// Read it before the process exits (e.g. before closing the host's input).
long peakRssKb(int pid);
