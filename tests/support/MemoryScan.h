// Looking for secrets in another process's memory: the writable mappings
// (heap, stack, anonymous memory, a program's data) read through
// /proc/<pid>/mem while the process is stopped. The process must be one the
// test may trace (a child of it, or any process when it runs with
// CAP_SYS_PTRACE, as a process that made itself undumpable requires).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// One place a needle was found.
struct MemoryHit {
    std::string mapping;  // "[heap]", "[stack]", "[anon]" or the mapped file's path
    unsigned long long address = 0;
    std::string encoding;  // "UTF-8" or "wide" (wchar_t, the host's wide text)
};

// True when the memory of the process can be read here; false with the reason.
bool canReadMemory(pid_t pid, std::string* reason = nullptr);

// Every place in the writable mappings of the process where the text occurs,
// as its UTF-8 bytes or as wchar_t elements (the text must be ASCII for the
// wide form). Throws std::runtime_error when the memory cannot be read.
std::vector<MemoryHit> findInMemory(pid_t pid, const std::string& text);

// Waits until the process sleeps in read() on its standard input (it has done
// everything before that read), then stops it with SIGSTOP and waits until it
// is stopped. False when that does not happen within the timeout.
bool stopWhenReadingInput(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Lets it go on (SIGCONT).
void resume(pid_t pid);

// "0x7ffc... in [stack]" lines for a failure message.
std::string describe(const std::vector<MemoryHit>& hits);

}  // namespace test_support
