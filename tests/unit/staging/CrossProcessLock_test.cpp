#include "staging/CrossProcessLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

using test_support::runInChild;
using test_support::startChild;
using test_support::waitChild;

namespace {

// Names of our own, so these tests never meet a host's locks.
std::string freshName() {
    static int n = 0;
    return "/orvexTestLock_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

bool objectExists(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Reads one byte from fd within the timeout; -1 when none comes.
int readByte(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 ? c : -1;
}

struct Holder {
    pid_t pid = -1;
};

// A child that takes the lock, reports '1' (held) or '0', and then waits to be killed.
Holder startHolder(const std::string& name, int reportFd) {
    Holder h;
    h.pid = startChild([&] {
        CrossProcessLock lock(name.c_str());
        char c = lock.held() ? '1' : '0';
        if (write(reportFd, &c, 1) != 1) return 3;
        for (;;) pause();
    });
    return h;
}

}  // namespace

TEST(CrossProcessLock, TakersOneAfterAnother_eachCreateTheObjectAnew) {
    const std::string name = freshName();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(objectExists(name));
        int rc = runInChild([&] {
            CrossProcessLock lock(name.c_str());
            if (!lock.held()) return 1;
            return objectExists(name) ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
        // Released: the name is gone, so the next taker creates a new object.
        EXPECT_FALSE(objectExists(name));
    }
}

TEST(CrossProcessLock, HolderKilled_doesNotBlockTheNextTaker) {
    for (bool waiterAlreadyWaiting : {false, true}) {
        SCOPED_TRACE(waiterAlreadyWaiting ? "waiter blocked before the kill"
                                          : "taker after the kill");
        const std::string name = freshName();
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        Holder holder = startHolder(name, p[1]);
        ASSERT_GT(holder.pid, 0);
        ASSERT_EQ(readByte(p[0], 20s), '1');

        auto takeAndRelease = [&] {
            CrossProcessLock lock(name.c_str());
            return lock.held() ? 0 : 1;
        };
        pid_t waiter = -1;
        if (waiterAlreadyWaiting) {
            waiter = startChild(takeAndRelease);
            ASSERT_GT(waiter, 0);
            // It must still be blocked: the holder is alive.
            std::this_thread::sleep_for(200ms);
            int status = 0;
            EXPECT_EQ(waitpid(waiter, &status, WNOHANG), 0)
                << "waiter got the lock while it was held";
        }
        kill(holder.pid, SIGKILL);
        EXPECT_EQ(waitChild(holder.pid, 20s), 128 + SIGKILL);
        if (!waiterAlreadyWaiting) {
            EXPECT_TRUE(objectExists(name)) << "the dead holder's object should be left behind";
        }

        int rc = waiterAlreadyWaiting ? waitChild(waiter, 20s) : runInChild(takeAndRelease, 20s);
        EXPECT_EQ(rc, 0) << "-1 means the next taker hung on the dead holder's mutex";
        EXPECT_FALSE(objectExists(name));
        close(p[0]);
        close(p[1]);
    }
}

// Every iteration creates and removes the object, so creators and openers race
// all the time; a process that used the mutex before its creator initialised it,
// or two processes holding objects of the same name at once, show up as more
// than one process inside or as a lost increment.
TEST(CrossProcessLock, ProcessesRacingOnAFreshName_excludeEachOther) {
    struct Shared {
        std::atomic<int> go;
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        std::atomic<int> notHeld;
        long total;  // deliberately not atomic: only the lock protects it
    };
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};

    const std::string name = freshName();
    constexpr int processes = 16;
    constexpr int rounds = 150;
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = startChild([&] {
            while (shared->go.load() == 0) sched_yield();
            for (int r = 0; r < rounds; ++r) {
                CrossProcessLock lock(name.c_str());
                if (!lock.held()) shared->notHeld++;
                if (shared->inside.fetch_add(1) != 0) shared->overlaps++;
                long seen = shared->total;
                sched_yield();
                shared->total = seen + 1;
                shared->inside.fetch_sub(1);
            }
            return 0;
        });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    shared->go = 1;
    for (pid_t pid : pids) EXPECT_EQ(waitChild(pid, 120s), 0);

    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_EQ(shared->notHeld.load(), 0);
    EXPECT_EQ(shared->total, long{processes} * rounds);
    EXPECT_FALSE(objectExists(name));
    munmap(mem, sizeof(Shared));
}

// A creator that died between creating the object and readying its mutex
// leaves an object that will never be ready; the next taker must neither use
// that mutex nor wait for ever.
TEST(CrossProcessLock, ObjectLeftUnready_isReplacedAndTheLockTaken) {
    struct Case {
        const char* what;
        off_t size;
    };
    const Case cases[] = {
        {"never sized", 0}, {"sized, mutex never readied", 64}, {"old 40-byte layout", 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = freshName();
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);

        int rc = runInChild(
            [&] {
                CrossProcessLock lock(name.c_str());
                return lock.held() ? 0 : 1;
            },
            20s);
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(objectExists(name));
        shm_unlink(name.c_str());
    }
}

// A holder stopped with SIGSTOP keeps its mutex locked: the others wait a
// bounded time, go on without the lock, and leave the holder's object alone, so
// the holder still excludes the next taker once it runs again.
TEST(CrossProcessLock, StoppedHolder_othersGoOnWithoutTheLockAfterABoundedWait) {
    const std::string name = freshName();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Holder holder = startHolder(name, p[1]);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readByte(p[0], 20s), '1');
    ASSERT_EQ(kill(holder.pid, SIGSTOP), 0);

    int rc = runInChild(
        [&] {
            CrossProcessLock lock(name.c_str());
            return lock.held() ? 1 : 0;
        },
        10s);
    EXPECT_EQ(rc, 0) << "1: took a lock that is held; -1: hung on the stopped holder";
    EXPECT_TRUE(objectExists(name)) << "the live holder's object was removed";

    kill(holder.pid, SIGKILL);
    EXPECT_EQ(waitChild(holder.pid, 20s), 128 + SIGKILL);
    rc = runInChild(
        [&] {
            CrossProcessLock lock(name.c_str());
            return lock.held() ? 0 : 1;
        },
        10s);
    EXPECT_EQ(rc, 0) << "the dead holder's lock was not recovered";
    close(p[0]);
    close(p[1]);
    shm_unlink(name.c_str());
}

TEST(CrossProcessLock, CreatedObject_isPrivateToTheUser) {
    const std::string name = freshName();
    int rc = runInChild([&] {
        umask(0);
        CrossProcessLock lock(name.c_str());
        struct stat st {};
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        bool ok = lock.held() && fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0600;
        if (fd >= 0) close(fd);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST(CrossProcessLock, ObjectThatCannotBeOpened_goesOnWithoutTheLock) {
    const std::string name = freshName();
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64), 0);
    ASSERT_EQ(fchmod(fd, 0400), 0);
    close(fd);

    int rc = runInChild(
        [&] {
            // Root opens anything: become another user, as the owner of a host
            // process that meets someone else's object would be.
            if (geteuid() == 0 && setuid(65534) != 0) return 77;
            CrossProcessLock lock(name.c_str());
            return lock.held() ? 1 : 0;
        },
        20s);
    shm_unlink(name.c_str());
    if (rc == 77) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0) << "1: held a lock it could not have opened; -1: hung";
}

TEST(UniqueName, GenRandom_drawsFromTheAlphabet) {
    EXPECT_EQ(gen_random(0), "");
    const std::regex alnum("[0-9A-Za-z]{7}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string s = gen_random(7);
        EXPECT_TRUE(std::regex_match(s, alnum)) << s;
        seen.insert(s);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(UniqueName, GenRandom_followsTheSeed) {
    std::srand(4242);
    std::string a = gen_random(7);
    std::srand(4242);
    EXPECT_EQ(gen_random(7), a);
}

TEST(UniqueName, IsExistLogFile_seesEveryKindOfEntry) {
    const test_support::TempDir tmp("orvexExist");
    const std::string& dir = tmp.path();
    const std::string file = dir + "/file", link = dir + "/dangling", locked = dir + "/locked";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0), 0);

    EXPECT_TRUE(isExistLogFile(file));
    EXPECT_TRUE(isExistLogFile(dir));
    EXPECT_TRUE(isExistLogFile(link));
    EXPECT_FALSE(isExistLogFile(dir + "/missing"));
    int rc = runInChild([&] {
        if (geteuid() == 0 && setuid(65534) != 0) return 77;
        // Below a directory this process may not search.
        return isExistLogFile(locked + "/x") ? 1 : 0;
    });
    EXPECT_TRUE(rc == 0 || rc == 77) << rc;

    unlink(file.c_str());
    unlink(link.c_str());
    rmdir(locked.c_str());
}

TEST(UniqueName, TakenNames_areDrawnAgain) {
    const test_support::TempDir tmp("orvexUnique");
    const std::string dir = tmp.path() + "/";
    // Take the first three names the seed will draw.
    std::srand(77);
    std::vector<std::string> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(dir + "OrvexDataSigned_" + gen_random(7) + ".log");
        close(open(taken.back().c_str(), O_CREAT | O_WRONLY, 0600));
    }
    std::string fourth = gen_random(7);
    std::srand(77);
    EXPECT_EQ(uniqueName(dir, ".log"), dir + "OrvexDataSigned_" + fourth + ".log");
    for (const auto& t : taken) unlink(t.c_str());
}
