// Runs test code in a forked child so that it can hold a cross-process lock,
// change its environment or die, with every wait bounded.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

// Waits for pid at most timeout; kills it when the time is up. Returns the exit
// status, 128 + signal for a killed child, or -1 on timeout.
inline int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Forks; the child runs body and exits with its result (no gtest reporting in
// the child: it answers through its exit status).
inline pid_t startChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

inline int runInChild(const std::function<int()>& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pid_t pid = startChild(body);
    if (pid < 0) return -1;
    return waitChild(pid, timeout);
}
