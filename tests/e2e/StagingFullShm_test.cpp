// A /dev/shm that another user filled (a container's is often tiny): the host
// still starts, stages and signs. The host is run in a private mount namespace
// with a small tmpfs over /dev/shm, so nothing on this machine fills up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/e2e/StagingHelpers.h"
#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CspHome.h"

using namespace std::chrono_literals;

namespace {

constexpr int OTHER_UID = 65534;

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A 1 MiB tmpfs over /dev/shm, visible to this process and its children only;
// why not, or "" when it stands.
std::string privateSmallShm() {
    if (geteuid() != 0) return "needs root for a private /dev/shm and another user";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    }
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777,size=1m") != 0) {
        return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    return "";
}

// Another user writes a file until the tmpfs has no page left; 0 when it did.
int fillAsOtherUser() {
    return test_support::runInChild([] {
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) return 2;
        int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return 3;
        char block[4096];
        std::memset(block, 'x', sizeof block);
        for (;;) {
            ssize_t n = write(fd, block, sizeof block);
            if (n < 0) return errno == ENOSPC ? 0 : 4;
            if (n == 0) return 5;
        }
    });
}

}  // namespace

TEST(StagingFullShm, SharedMemoryFilledByAnotherUser_hostStillStagesAndSigns) {
    const std::string why = privateSmallShm();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(fillAsOtherUser(), 0) << "could not fill the private /dev/shm";

    CspHome csp;
    csp.createContainer("c1", 80);
    WorkingDirWatch watch;
    ASSERT_TRUE(watch.ok()) << "cannot watch " << WORKING_DIR;
    const std::string bytes = "content staged while /dev/shm is full";
    const std::string contentPath = csp.files().writeFile("content.bin", bytes);
    const std::string certificate = csp.exportCertificate("c1");

    // Twice: the first host must leave nothing there that ends the second.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        HostProcess host(csp.env());
        const std::string staged = drawnNames(host.pid(), 1)[0];
        std::string answer = host.request(request({{"requestAction", "getSignature"},
                                                   {"providerName", providerName(80)},
                                                   {"containerName", "c1"},
                                                   {"contentFile", base64(bytes)}}),
                                          20s);
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0) << "128 + 7 is SIGBUS";
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
        std::string details;
        EXPECT_TRUE(verifyRawSignature(80, certificate, contentPath,
                                       base64Decode(dataString(answer, "signature").value_or("")),
                                       &details))
            << details;
        EXPECT_EQ(watch.of(staged).created, 1) << staged;
        EXPECT_FALSE(exists(staged)) << "left behind: " << staged;
    }
    umount2("/dev/shm", MNT_DETACH);
}
