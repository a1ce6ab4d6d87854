// Many host processes staging and signing at once: each staged name is chosen
// under the data-file lock shared by all of them, so no process signs another's
// content and nothing is left in the working directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/StagingHelpers.h"
#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"

namespace {

constexpr int HOSTS = 32;
constexpr int ROUNDS = 20;

// Small and different for every host and round, so a signature over anyone
// else's content cannot verify.
std::string contentOf(int host, int round) {
    return "content of host " + std::to_string(host) + ", round " + std::to_string(round) +
           std::string("\x00\xFF", 2);
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(ManyProcesses, HostsStagingAtOnce_eachSignItsOwnContentAndLeaveNothing) {
    CspHome csp;
    csp.createContainer("shared", 80);
    const std::string certificate = csp.exportCertificate("shared");
    WorkingDirWatch watch;
    ASSERT_TRUE(watch.ok()) << "cannot watch " << WORKING_DIR;

    std::vector<std::unique_ptr<HostProcess>> hosts;
    hosts.reserve(HOSTS);
    for (int h = 0; h < HOSTS; ++h) hosts.push_back(std::make_unique<HostProcess>(csp.env()));

    // signatures[h][r]: every host gets its request of a round before any
    // answer is read, so the hosts stage at the same moments.
    std::vector<std::vector<std::string>> signatures(HOSTS, std::vector<std::string>(ROUNDS));
    for (int r = 0; r < ROUNDS; ++r) {
        for (int h = 0; h < HOSTS; ++h) {
            const std::string id = "h" + std::to_string(h) + "r" + std::to_string(r);
            ASSERT_TRUE(hosts[h]->send(request({{"requestAction", "getSignature"},
                                                {"providerName", providerName(80)},
                                                {"containerName", "shared"},
                                                {"contentFile", base64(contentOf(h, r))}},
                                               id)));
        }
        for (int h = 0; h < HOSTS; ++h) {
            SCOPED_TRACE("host " + std::to_string(h) + " round " + std::to_string(r));
            std::optional<std::string> answer = hosts[h]->readFrame(std::chrono::seconds(120));
            ASSERT_TRUE(answer.has_value());
            ASSERT_FALSE(parseAnswer(*answer).is_discarded()) << *answer;
            EXPECT_NE(answer->find("\"contentId\":\"h" + std::to_string(h) + "r" +
                                   std::to_string(r) + "\""),
                      std::string::npos)
                << *answer;
            ASSERT_EQ(dataString(*answer, "result"), "success") << *answer;
            signatures[h][r] = base64Decode(dataString(*answer, "signature").value_or(""));
        }
    }
    // Which names each host could have drawn: its first draws, with room for
    // redraws around names that were taken.
    std::set<std::string> ours;
    for (auto& host : hosts) {
        for (const auto& name : drawnNames(host->pid(), 2 * ROUNDS)) ours.insert(name);
        host->closeInput();
        EXPECT_EQ(host->waitExit(std::chrono::seconds(60)), 0);
    }
    hosts.clear();

    // Every staging made a file of its own (a name used twice would count
    // fewer files), and every one was removed.
    int created = 0;
    for (const auto& [path, seen] : watch.events()) {
        if (!ours.count(path)) continue;  // another process using the directory
        EXPECT_EQ(seen.created, 1) << path;
        EXPECT_EQ(seen.removed, seen.created) << path;
        EXPECT_FALSE(pathExists(path)) << "left behind: " << path;
        created += seen.created;
    }
    EXPECT_EQ(created, HOSTS * ROUNDS);

    // The verifier's key once, then one openssl run per signature.
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificate);
    const std::string pub = dir.path() + "/pub.pem";
    ASSERT_EQ(runCommand({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in", cert,
                          "-noout", "-pubkey", "-out", pub})
                  .status,
              0);
    int failures = 0;
    for (int h = 0; h < HOSTS; ++h) {
        for (int r = 0; r < ROUNDS; ++r) {
            const std::string content = dir.writeFile("content.bin", contentOf(h, r));
            const std::string sig = dir.writeFile("sig.bin", signatures[h][r]);
            CommandResult v = runCommand({"openssl", "dgst", "-engine", "gost",
                                          std::string("-") + providerKind(80).digest, "-verify",
                                          pub, "-signature", sig, content});
            bool ok = v.status == 0 && v.out.find("Verified OK") != std::string::npos;
            if (!ok && ++failures <= 5) {
                ADD_FAILURE() << "host " << h << " round " << r << ": " << v.out << v.err;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}
