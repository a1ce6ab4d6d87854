#include "io/Fd.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::atomic<int> interruptions{0};

void countInterruption(int) { interruptions.fetch_add(1); }

std::string readToEnd(int fd) {
    std::string all;
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return all;
        all.append(chunk, static_cast<std::size_t>(n));
    }
}

// A timer signal without SA_RESTART keeps breaking into the write while the
// pipe is full, so write() returns short counts and EINTR: all bytes must still
// arrive, in order.
TEST(Fd, writeAll_interruptedWhileThePipeIsFull_writesEveryByte) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data(std::size_t{4} * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);

    // The reader thread must not take the timer signal: it is meant for the writer.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::string received;
    std::thread reader([&] {
        // Late, so the writer finds the pipe full and blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received = readToEnd(fds[0]);
    });
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    sigaction(SIGALRM, &action, &previous);
    interruptions = 0;
    itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);

    const bool written = writeAll(fds[1], data.data(), data.size());

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    EXPECT_GT(interruptions.load(), 0);
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(Fd, writeAll_toAPipeWithoutReader_failsWithEpipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    errno = 0;
    EXPECT_FALSE(writeAll(fds[1], std::string_view("frame")));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
    close(fds[1]);
}

}  // namespace
