#include "softcsp/src/PinTries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "softcsp/src/Runtime.h"
#include "softcsp/src/Storage.h"

namespace softcsp {
namespace {

// Long enough for any holder that is working (a read and a rename), short
// enough that a stopped holder does not hang the page's request.
constexpr auto kLockWait = std::chrono::seconds(2);

// flock on <container>/pin.lock, released when this goes.
class TriesLock {
public:
    // repair: the owner's unblock replaces a lock file that is not a regular file
    // (no process of ours can hold a lock on one: it is refused below).
    explicit TriesLock(const std::string& dir, bool repair = false) {
        const std::string path = dir + "/pin.lock";
        if (repair) {
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) replaceWithFile(path, "");
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd_ < 0) {
            int error = errno;
            setDiagnostic("cannot open " + path + ": " + std::strerror(error));
            // The container went away since it was opened.
            fail(error == ENOENT ? NTE_BAD_KEYSET : error == EACCES ? NTE_PERM : NTE_FAIL);
        }
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            setDiagnostic(path + " is not a regular file");
            fail(NTE_FAIL);
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                setDiagnostic("the PIN counter of the container stays locked");
                ::close(fd_);
                fail(ERROR_BUSY);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~TriesLock() { ::close(fd_); }  // closing the last descriptor drops the flock
    TriesLock(const TriesLock&) = delete;
    TriesLock& operator=(const TriesLock&) = delete;

private:
    int fd_ = -1;
};

// A file that is there but holds no count (written by hand, damaged, or not a
// regular file at all) reads as the limit: the container stays blocked until
// its owner unblocks it.
unsigned readCount(const std::string& dir, bool* wrongType = nullptr) {
    bool notRegular = false;
    std::optional<std::string> text = readFile(dir + "/pin-tries", &notRegular);
    if (wrongType) *wrongType = notRegular;
    if (notRegular) return UINT_MAX;
    if (!text) return 0;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(begin, &end, 10);
    while (*end == '\n' || *end == ' ') ++end;
    if (end == begin || *end != '\0' || errno != 0 || *begin == '-' || value > UINT_MAX) {
        return UINT_MAX;
    }
    return static_cast<unsigned>(value);
}

void writeCount(const std::string& dir, unsigned count) {
    writeFileAtomic(dir + "/pin-tries", std::to_string(count) + "\n");
}

}  // namespace

unsigned pinRetryLimit(const std::string& home) {
    std::optional<std::string> conf = readFile(home + "/settings.conf");
    unsigned limit = kDefaultPinRetries;
    if (!conf) return limit;
    std::istringstream lines(*conf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key) || key[0] == '#' || key != "pin-retries") continue;
        if (!(words >> value) || (words >> extra)) continue;
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || value[0] == '-' || n < 1 || n > kMaxPinRetries) continue;
        limit = static_cast<unsigned>(n);
    }
    return limit;
}

PinTries readPinTries(const std::string& home, const std::string& container) {
    PinTries tries;
    tries.limit = pinRetryLimit(home);
    tries.wrong = readCount(containerDir(home, container));
    return tries;
}

PinTries countPinAttempt(const std::string& home, const std::string& container) {
    const std::string dir = containerDir(home, container);
    PinTries tries;
    tries.limit = pinRetryLimit(home);
    TriesLock lock(dir);
    tries.wrong = readCount(dir);
    require(!tries.blocked(), SCARD_W_CHV_BLOCKED);
    ++tries.wrong;
    writeCount(dir, tries.wrong);
    return tries;
}

void clearPinTries(const std::string& home, const std::string& container) {
    const std::string dir = containerDir(home, container);
    TriesLock lock(dir, true);
    bool wrongType = false;
    if (readCount(dir, &wrongType) == 0) return;
    if (wrongType) {
        replaceWithFile(dir + "/pin-tries", "0\n");
    } else {
        writeCount(dir, 0);
    }
}

}  // namespace softcsp
