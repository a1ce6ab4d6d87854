// The bounded wait for a held lock against a wall clock that steps: the wait
// must last its 2 s whatever the wall clock does meanwhile.
//
// The step is made with a seam of this executable only: its clock_gettime
// reads CLOCK_REALTIME 10 s ahead of the kernel's once the test says so. A
// deadline taken from that reading lies 10 s later on the kernel's wall clock,
// exactly as if the clock had been set back 10 s right after it was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "staging/CrossProcessLock.h"
#include "tests/support/ChildProcess.h"

using namespace std::chrono_literals;

using test_support::runInChild;
using test_support::startChild;
using test_support::waitChild;

namespace {
volatile bool wallClockAhead = false;
}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) noexcept {
    const long rc = syscall(SYS_clock_gettime, clock, now);
    if (rc == 0 && clock == CLOCK_REALTIME && wallClockAhead) now->tv_sec += 10;
    return static_cast<int>(rc);
}

TEST(CrossProcessLockClock, WallClockSetBackDuringTheWait_waitStillEndsAfterAboutTwoSeconds) {
    const std::string name = "/orvexTestClockLock_" + std::to_string(getpid());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t holder = startChild([&] {
        CrossProcessLock lock(name.c_str());
        char c = lock.held() ? '1' : '0';
        if (write(p[1], &c, 1) != 1) return 3;
        for (;;) pause();
    });
    ASSERT_GT(holder, 0);
    char c = 0;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    ASSERT_EQ(c, '1');

    const auto start = std::chrono::steady_clock::now();
    int rc = runInChild(
        [&] {
            wallClockAhead = true;
            CrossProcessLock lock(name.c_str());
            return lock.held() ? 1 : 0;
        },
        // 2 s of waiting with room for a loaded machine; a wall-clock deadline
        // would make it 12 s.
        7s);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, 0) << "1: took a held lock; -1: still waiting after 7 s";
    EXPECT_GE(waited, 1500ms) << "gave up before the bounded wait";

    kill(holder, SIGKILL);
    waitChild(holder, 20s);
    close(p[0]);
    close(p[1]);
    shm_unlink(name.c_str());
}
