// What the host does against a local attacker and a hostile page: its memory is
// neither dumpable nor readable by another process of the user, the PIN does not
// stay in it after the request, and a field cut by an embedded NUL is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

// ---- Reading another process's memory ----------------------------------------------

// The names of the process's readable mappings that hold one of the needles,
// one list per needle ("[heap]", "[stack]", a file, or "anonymous"), read
// through /proc/<pid>/mem a chunk at a time. Mappings larger than 4 GiB are
// address space reserved by a sanitizer, not data, and are left out.
std::vector<std::vector<std::string>> whereFound(pid_t pid,
                                                 const std::vector<std::string>& needles) {
    std::vector<std::vector<std::string>> found(needles.size());
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) {
        ADD_FAILURE() << "cannot open the host's memory";
        return found;
    }
    std::size_t overlap = 0;
    for (const std::string& needle : needles) overlap = std::max(overlap, needle.size());
    std::string chunk;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
        const auto dash = range.find('-');
        const unsigned long begin = std::stoul(range.substr(0, dash), nullptr, 16);
        const unsigned long end = std::stoul(range.substr(dash + 1), nullptr, 16);
        if (end - begin > (4ul << 30)) continue;
        if (name.empty()) name = "anonymous";
        std::vector<bool> inThis(needles.size(), false);
        std::string carry;
        for (unsigned long at = begin; at < end;) {
            chunk.assign(std::min(end - at, 1ul << 20), '\0');
            const ssize_t got = pread(mem, &chunk[0], chunk.size(), static_cast<off_t>(at));
            if (got <= 0) break;
            chunk.resize(static_cast<std::size_t>(got));
            at += static_cast<unsigned long>(got);
            const std::string window = carry + chunk;
            for (std::size_t i = 0; i < needles.size(); ++i)
                if (!inThis[i] && window.find(needles[i]) != std::string::npos) inThis[i] = true;
            carry = window.substr(window.size() > overlap ? window.size() - overlap : 0);
        }
        for (std::size_t i = 0; i < needles.size(); ++i)
            if (inThis[i]) found[i].push_back(name);
    }
    close(mem);
    return found;
}

// Stops a process for as long as it lives, and lets it go on every way out.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(kill(pid_, SIGSTOP), 0); }
    ~Stopped() { kill(pid_, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t pid_;
};

// The text as the host's wide strings hold it: 32-bit code units, little endian.
std::string wideBytes(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0', '\0', '\0'};
    return out;
}

// ---- Not dumpable ------------------------------------------------------------------

// The owner of the process's /proc files: its user while it is dumpable, root
// once it is not (so no other process of the user may read or attach to it).
uid_t procOwner(pid_t pid) {
    struct stat st {};
    EXPECT_EQ(stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st), 0);
    return st.st_uid;
}

TEST(HostHardening, runningHost_isNotDumpable) {
    // As root the host runs as an ordinary user, where the owner tells the two apart.
    const bool asRoot = geteuid() == 0;
    const uid_t user = asRoot ? 65534 : geteuid();
    if (asRoot && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv to run the host as another user than root";
    auto start = [&](const std::string& program, std::vector<std::string> args) {
        if (!asRoot)
            return std::make_unique<HostProcess>(program, args, std::vector<std::string>{});
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        return std::make_unique<HostProcess>("/usr/bin/setpriv", args, std::vector<std::string>{});
    };

    // A control: an ordinary process of that user shows the user as the owner.
    auto control = start("/bin/cat", {});
    ASSERT_TRUE(control->send("ping"));
    ASSERT_TRUE(control->readFrame(std::chrono::seconds(10)));  // cat echoes the frame back
    ASSERT_EQ(procOwner(control->pid()), user);

    auto host = start(ORVEX_HOST_PATH, {});
    // Answered, so the host is past its start-up and waits for the next frame.
    EXPECT_NE(host->request(R"({"data":{}})"), "");
    EXPECT_EQ(procOwner(host->pid()), 0u) << "the host is dumpable";
    host->closeInput();
    EXPECT_EQ(host->waitExit(), 0);
}

// ---- The PIN does not stay in memory -----------------------------------------------

TEST(HostHardening, pinAndRequestText_areNotInTheHostsMemory_afterClose) {
    if (geteuid() != 0)
        GTEST_SKIP() << "reading a non-dumpable process's memory needs root (CAP_SYS_PTRACE)";
    // Long and unlike anything else in the process; its tail is searched too, as a
    // freed heap block loses its first 16 bytes to the allocator.
    const std::string pin = "Pq7-wZ2k-Xv9m-Lr4t-Jh6n";
    const std::string pinTail = pin.substr(pin.size() - 12);
    const std::string content = "RG9jdW1lbnQgdGV4dCB0aGF0IG11c3Qgbm90IHN0YXkgaW4gbWVtb3J5";

    CspHome csp;
    csp.createContainer("c1", 80, pin);
    const TempDir logDir;
    std::vector<std::string> env = csp.env();
    env.push_back("TMP=" + logDir.path());
    HostProcess host(env);
    const std::string provider = providerName(80);

    const std::string opened = host.request(openProviderRequest("c1", provider, pin));
    const std::optional<double> handle = dataNumber(opened, "handleProvider");
    ASSERT_TRUE(handle) << opened;
    EXPECT_EQ(dataString(host.request(certificateRequest("c1", provider, pin, "")), "result"),
              "success");
    const std::string signedContent = host.request(request({{"requestAction", "getSignature"},
                                                            {"containerName", "c1"},
                                                            {"providerName", provider},
                                                            {"password", pin},
                                                            {"contentFile", content}}));
    EXPECT_EQ(dataString(signedContent, "result"), "success") << signedContent;
    // A request that does not parse holds the PIN too.
    ASSERT_TRUE(host.send(R"({"data":{"password":")" + pin + R"(","x":)"));
    expectClosed(host, *handle);

    // The host now waits in its read of the next frame; stopped while it is read.
    const struct {
        const char* what;
        std::string bytes;
    } needles[] = {
        // The scan sees the heap: the log's name is there.
        {"the log name (a control)", logDir.path() + "/OrvexDataSigned_"},
        {"the PIN", pin},
        {"the PIN's tail", pinTail},
        {"the PIN as wide text", wideBytes(pinTail)},
        {"the content as wide text", wideBytes(content.substr(content.size() - 24))},
        {"the request text as wide text", wideBytes(R"("password":")")},
    };
    std::vector<std::string> bytes;
    for (const auto& needle : needles) bytes.push_back(needle.bytes);
    std::vector<std::vector<std::string>> found;
    {
        Stopped stopped(host.pid());
        found = whereFound(host.pid(), bytes);
    }
    ASSERT_FALSE(found[0].empty()) << "the scan does not see the heap";
    for (std::size_t i = 1; i < found.size(); ++i)
        EXPECT_TRUE(found[i].empty())
            << needles[i].what << " found in " << testing::PrintToString(found[i]);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// ---- Embedded NUL ------------------------------------------------------------------

struct NulCase {
    const char* field;
    std::string request;
    std::string description;
};

std::string nul(const std::string& before, const std::string& after) {
    return "\"" + before + "\\u0000" + after + "\"";
}

std::vector<NulCase> nulCases(const std::string& pin, const std::string& file) {
    const std::string provider = Member::quote(providerName(80));
    const std::string content = Member::quote("QUJD");
    auto open = [&](const std::string& container, const std::string& prov,
                    const std::string& password) {
        return request({{"requestAction", "openCryptoProvider"},
                        Member::raw("containerName", container),
                        Member::raw("providerName", prov),
                        Member::raw("password", password)});
    };
    auto certificate = [&](const std::string& container, const std::string& prov,
                           const std::string& password, const std::string& storage) {
        return request({{"requestAction", "getCertificate"},
                        Member::raw("containerName", container),
                        Member::raw("providerName", prov),
                        Member::raw("password", password),
                        Member::raw("storageType", storage)});
    };
    auto sign = [&](const std::string& container, const std::string& prov,
                    const std::string& password, const std::string& source,
                    const std::string& sourceValue, const std::string& signatureType,
                    const std::string& storage) {
        return request({{"requestAction", "getSignature"},
                        Member::raw("containerName", container),
                        Member::raw("providerName", prov),
                        Member::raw("password", password),
                        Member::raw(source, sourceValue),
                        Member::raw("signatureType", signatureType),
                        Member::raw("storageType", storage)});
    };
    const std::string c1 = Member::quote("c1"), p = Member::quote(pin), none = "\"\"";
    const std::string path = Member::quote(file);
    return {
        {"containerName", open(nul("c1", "x"), provider, p),
         "Bad parameter containerName in action openCryptoProvider"},
        {"providerName", open(c1, nul(providerName(80), ""), p),
         "Bad parameter providerName in action openCryptoProvider"},
        {"password", open(c1, provider, nul(pin, "junk")),
         "Bad parameter password in action openCryptoProvider"},
        {"providerName",
         request({{"requestAction", "getListContainer"},
                  Member::raw("providerName", nul(providerName(80), "x"))}),
         "Bad parameter providerName in action getListContainer"},
        {"containerName", certificate(nul("c1", ""), provider, p, none),
         "Bad parameter containerName in action getCertificate"},
        {"providerName", certificate(c1, nul(providerName(80), "x"), p, none),
         "Bad parameter providerName in action getCertificate"},
        {"password", certificate(c1, provider, nul(pin, ""), none),
         "Bad parameter password in action getCertificate"},
        {"storageType", certificate(c1, provider, p, nul("", "STORAGE")),
         "Bad parameter storageType in action getCertificate"},
        {"containerName", sign(nul("c1", "x"), provider, p, "fileDataPath", path, none, none),
         "Bad parameter containerName in action getSignature"},
        {"providerName", sign(c1, nul(providerName(80), ""), p, "fileDataPath", path, none, none),
         "Bad parameter providerName in action getSignature"},
        {"password", sign(c1, provider, nul(pin, "x"), "fileDataPath", path, none, none),
         "Bad parameter password in action getSignature"},
        {"fileDataPath", sign(c1, provider, p, "fileDataPath", nul(file, ".pdf"), none, none),
         "Bad parameter fileData in action getSignature"},
        {"contentFile", sign(c1, provider, p, "contentFile", nul("QUJD", "QUJD"), none, none),
         "Bad parameter fileData in action getSignature"},
        // Checked before the content is staged, so nothing is left behind either.
        {"signatureType", sign(c1, provider, p, "contentFile", content, nul("", "PKCS#7"), none),
         "Bad parameter signatureType in action getSignature"},
        {"storageType", sign(c1, provider, p, "contentFile", content, none, nul("STORAGE", "")),
         "Bad parameter storageType in action getSignature"},
    };
}

std::set<std::string> stagedFiles() {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/orvex_data_signed", ignored))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(HostHardening, fieldWithAnEmbeddedNul_isRefused_andNothingIsOpenedOrStaged) {
    CspHome csp;
    const std::string pin = "1234";
    csp.createContainer("c1", 80, pin);
    const std::string file = csp.files().writeFile("doc.txt", "document");
    HostProcess host(csp.env());

    // The same requests without the NUL part do reach the provider.
    const std::string opened = host.request(openProviderRequest("c1", providerName(80), pin));
    ASSERT_EQ(dataString(opened, "result"), "success") << opened;
    expectClosed(host, *dataNumber(opened, "handleProvider"));

    for (const NulCase& c : nulCases(pin, file)) {
        SCOPED_TRACE(c.description + " (" + c.field + ")");
        csp.clearCallLog();
        const std::set<std::string> before = stagedFiles();
        const std::string answer = host.request(c.request);
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_EQ(dataString(answer, "description"), c.description) << answer;
        EXPECT_FALSE(dataHas(answer, "signature") || dataHas(answer, "certificate") ||
                     dataHas(answer, "containers") || dataHas(answer, "handleProvider"))
            << answer;
        EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;
        EXPECT_EQ(stagedFiles(), before);
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
