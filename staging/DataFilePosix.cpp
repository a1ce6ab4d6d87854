// The working directory and the staged files on POSIX: modes and owners,
// exclusive creation, flock as the mark of a live file, signal cleanup.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/Fd.h"
#include "log/Log.h"
#include "staging/CrossProcessLock.h"
#include "staging/DataFile.h"
#include "staging/DataFilePlatform.h"
#include "text/Utf.h"

namespace {

const char WORKING_DIR[] = "/tmp/orvex_data_signed";
const char DIR_NAME[] = "orvex_data_signed";

std::wstring errnoText(int err) { return toUtf16(std::strerror(err)); }

// A directory is trusted only when nobody else could have put it there or can
// put entries into it.
bool usableDirectory(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        PLOGE << L"Working directory " << toUtf16(path) << L" is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        PLOGE << L"Working directory " << toUtf16(path) << L" belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        PLOGE << L"Working directory " << toUtf16(path) << L" is writable by others";
        return false;
    }
    return true;
}

// Creates the directory (0700) when missing and checks what stands there; the
// path with a trailing slash, or empty when it is refused.
std::string ensureDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            int err = errno;
            PLOGE << L"Working directory " << toUtf16(path) << L": " << errnoText(err);
            return {};
        }
        // Another host process may create it at the same moment: EEXIST is
        // fine, what counts is what stands there afterwards.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            int err = errno;
            PLOGE << L"Create working directory " << toUtf16(path) << L": " << errnoText(err);
            return {};
        }
        if (lstat(path.c_str(), &st) != 0) {
            int err = errno;
            PLOGE << L"Working directory " << toUtf16(path) << L": " << errnoText(err);
            return {};
        }
    }
    if (!usableDirectory(path, st)) return {};
    return path + "/";
}

// A user's own base directory ($XDG_RUNTIME_DIR, the cache directory): it may be
// a link (a moved home), but what it leads to must be ours and closed to others.
bool privateBase(const std::string& path, mode_t closed) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        int err = errno;
        PLOGE << L"Working directory base " << toUtf16(path) << L": " << errnoText(err);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & closed) != 0) {
        PLOGE << L"Working directory base " << toUtf16(path) << L" is not private";
        return false;
    }
    return true;
}

std::string cacheBase() {
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = getpwuid(geteuid());
            home = pw && pw->pw_dir && pw->pw_dir[0] == '/' ? pw->pw_dir : nullptr;
        }
        if (!home) return {};
        base = std::string(home) + "/.cache";
    }
    // A new account may have no cache directory yet; privateBase judges what
    // stands there.
    mkdir(base.c_str(), 0700);
    return base;
}

// ---- Staged files and their locks -----------------------------------------------

// The staged files of this process, kept where a signal handler can read them:
// fixed slots, each path complete before its slot is marked used.
struct StagedSlot {
    volatile sig_atomic_t used;
    int fd;  // holds the flock that marks the file as alive
    char path[PATH_MAX];
};
constexpr int MAX_STAGED = 16;
StagedSlot staged[MAX_STAGED];

StagedSlot* slotOf(const std::string& path) {
    for (StagedSlot& s : staged) {
        if (s.used && path == s.path) return &s;
    }
    return nullptr;
}

void freeSlot(StagedSlot& s) {
    s.used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
}

// A slot for the path; slots of files someone else removed are given back first.
StagedSlot* takeSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        for (StagedSlot& s : staged) {
            if (!s.used) {
                std::memcpy(s.path, path.c_str(), path.size() + 1);
                s.fd = -1;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                s.used = 1;
                return &s;
            }
        }
        for (StagedSlot& s : staged) {
            struct stat st {};
            if (s.fd >= 0 && fstat(s.fd, &st) == 0 && st.st_nlink == 0) freeSlot(s);
        }
    }
    return nullptr;
}

// The handling each cleaned-up signal had before, restored by the handler
// before the signal takes its course. Written before any handler is installed.
struct sigaction previousAction[NSIG];

// Faults the processor raises at an instruction, which it raises again when
// the handler returns to it.
bool isRetriedFault(int sig, const siginfo_t* info) {
    if (info == nullptr || info->si_code <= 0) return false;  // sent by a process
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
}

void removeStagedAndDie(int sig, siginfo_t* info, void*) {
    // Only async-signal-safe calls: unlink each staged path, then give the
    // signal back to the handling it had before (the default, or a sanitizer's
    // report). A fault is retried under it on return, with its own address; a
    // signal sent by a process (or the kernel's SIGXFSZ, SIGSYS...) is raised
    // again, and SA_NODEFER leaves it unblocked.
    const int saved = errno;
    for (StagedSlot& s : staged) {
        if (s.used) unlink(s.path);
    }
    sigaction(sig, &previousAction[sig], nullptr);
    if (!isRetriedFault(sig, info)) raise(sig);
    errno = saved;
}

// Every signal whose default action ends the process (with a core dump or
// without) and that a handler can catch. SIGKILL cannot be caught, and the
// sweep of the next staging removes what it leaves.
std::vector<int> terminatingSignals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPOLL
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) signals.push_back(sig);
    return signals;
}

// Removes the staged files in the directory whose lock nobody holds: their
// host ended without removing them (killed, crashed). Files of live hosts,
// this one's included, are locked and stay. Only regular files of ours under a
// staged name are touched, and links are never followed.
void sweepStaleFiles(const std::string& directory) {
    int dfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* dir = fdopendir(dfd);
    if (!dir) {
        close(dfd);
        return;
    }
    while (dirent* e = readdir(dir)) {
        if (!orvex::staging::isStagedName(e->d_name)) continue;
        struct stat byName {};
        if (fstatat(dfd, e->d_name, &byName, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(byName.st_mode) || byName.st_uid != geteuid()) continue;
        int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
            opened.st_dev == byName.st_dev && opened.st_ino == byName.st_ino) {
            // The name may have been removed and taken again since it was
            // looked at: remove it only while it still names the file we lock.
            struct stat now {};
            if (fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
                unlinkat(dfd, e->d_name, 0) == 0) {
                PLOGD << L"Removed the staged file " << toUtf16(directory + e->d_name)
                      << L" of a host that ended";
            }
        }
        close(fd);
    }
    closedir(dir);
}

bool writeToFd(void* file, const unsigned char* bytes, std::size_t size) {
    return writeAll(*static_cast<int*>(file), bytes, size);
}

}  // namespace

std::string prepareWorkingDirAt(const std::string& fixed) {
    std::string dir = ensureDirectory(fixed);
    if (!dir.empty()) return dir;

    // Someone else has the shared place: a place of the user's own instead.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        if (privateBase(run, S_IRWXG | S_IRWXO)) {
            dir = ensureDirectory(std::string(run) + "/" + DIR_NAME);
            if (!dir.empty()) {
                PLOGD << L"Working directory " << toUtf16(dir);
                return dir;
            }
        }
    }
    const std::string cache = cacheBase();
    if (!cache.empty() && privateBase(cache, S_IWGRP | S_IWOTH)) {
        dir = ensureDirectory(cache + "/" + DIR_NAME);
        if (!dir.empty()) {
            PLOGD << L"Working directory " << toUtf16(dir);
            return dir;
        }
    }
    PLOGE << L"No usable working directory";
    return {};
}

std::string prepareWorkingDir() { return prepareWorkingDirAt(WORKING_DIR); }

namespace orvex {
namespace staging {

std::string stageCheckedContent(const std::string& directory, const std::wstring& content) {
    CrossProcessLock lock(DATA_FILE_LOCK);
    // Under the lock that new files are made under, so a sweep does not meet a
    // file in the instant between its creation and its lock.
    sweepStaleFiles(directory);

    std::string path;
    int fd = -1;
    int openError = 0;  // saved at the failing open, before any other call
    StagedSlot* slot = nullptr;
    for (int draw = 0; draw < MAX_NAME_DRAWS && fd < 0; ++draw) {
        path = uniqueName(directory, ".bin");
        // Exclusive creation closes the gap between the existence test and the
        // open, and never follows a link planted under the name.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            openError = errno;
            if (openError != EEXIST) break;
            continue;
        }
        slot = takeSlot(path);
        if (!slot) {
            PLOGE << L"Cannot keep track of the staged file " << toUtf16(path);
            unlink(path.c_str());
            close(fd);
            return {};
        }
        // Without the data-file lock, another host's sweep may have opened the
        // file in the instant before the lock: then it holds the lock or has
        // removed the name, and the file is left to it. A file system without
        // flock keeps the file unlocked; no sweep can take its lock either.
        bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!taken && errno != EWOULDBLOCK) {
            int err = errno;
            PLOGE << L"flock " << toUtf16(path) << L": " << errnoText(err);
            taken = true;
        }
        struct stat st {};
        if (!taken || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            freeSlot(*slot);
            slot = nullptr;
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        if (openError != 0) {
            PLOGE << L"open " << toUtf16(path) << L": " << errnoText(openError);
        }
        PLOGE << L"Error open file " << toUtf16(path);
        return {};
    }

    bool written = false;
    int writeError = 0;
    try {
        errno = 0;  // a write that takes nothing sets none
        written = writeDecoded(content, writeToFd, &fd);
        writeError = written ? 0 : errno;
    } catch (...) {
        // No memory for the decoding: no part of the content may stay behind.
        unlink(path.c_str());
        close(fd);
        freeSlot(*slot);
        throw;
    }
    // The lock lives in the open file, which a duplicate keeps; closing the
    // writer still reports deferred write errors (a full disk on some file
    // systems).
    int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep >= 0) {
        if (close(fd) != 0) {
            if (written) writeError = errno;
            written = false;
        }
        fd = keep;
    }
    slot->fd = fd;
    if (!written) {
        if (writeError != 0) {
            PLOGE << L"write " << toUtf16(path) << L": " << errnoText(writeError);
        }
        PLOGE << L"Error write file " << toUtf16(path);
        // Half the content is no use to the signer and must not stay behind.
        unlink(path.c_str());
        freeSlot(*slot);
        return {};
    }
    PLOGD << L"Write file " << toUtf16(path) << L" ok...";
    return path;
}

std::intptr_t createPieceFile(const std::string& directory) {
    // No name at all: nothing for another process to open, nothing left behind
    // by a host that is killed. O_EXCL: it can never be given a name either.
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    int err = errno;
    // EISDIR and EOPNOTSUPP: a kernel or file system without unnamed files.
    if (err != EISDIR && err != EOPNOTSUPP && err != EINVAL) {
        PLOGE << L"open " << toUtf16(directory) << L" (O_TMPFILE): " << errnoText(err);
        return -1;
    }
    // A name that lives only while the data-file lock is held: a host killed in
    // that instant leaves an unlocked file, which the next staging sweeps, and
    // no sweep runs while the lock is ours.
    CrossProcessLock lock(DATA_FILE_LOCK);
    sweepStaleFiles(directory);
    std::string path;
    for (int draw = 0; draw < MAX_NAME_DRAWS && fd < 0; ++draw) {
        path = uniqueName(directory, ".bin");
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = errno;
        if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) {
        PLOGE << L"open " << toUtf16(path) << L": " << errnoText(err);
        return -1;
    }
    if (unlink(path.c_str()) != 0) {
        err = errno;
        PLOGE << L"unlink " << toUtf16(path) << L": " << errnoText(err);
        close(fd);
        return -1;
    }
    return fd;
}

bool writePieceFile(std::intptr_t handle, const unsigned char* bytes, std::size_t size) {
    if (writeAll(static_cast<int>(handle), bytes, size)) return true;
    int err = errno;
    PLOGE << L"Error write document piece: " << errnoText(err);
    return false;
}

std::string pieceFilePath(std::intptr_t handle) {
    // The file has no name; the process's link to its descriptor opens it.
    return "/proc/self/fd/" + std::to_string(handle);
}

void closePieceFile(std::intptr_t handle) { close(static_cast<int>(handle)); }

}  // namespace staging
}  // namespace orvex

bool removeDataFile(const std::string& path) {
    const bool removed = unlink(path.c_str()) == 0;
    const int err = errno;
    // The lock goes only after the name: a sweep never sees the file unlocked.
    if (StagedSlot* slot = slotOf(path)) freeSlot(*slot);
    errno = err;
    return removed;
}

void installStagedFileCleanup() {
    struct sigaction action {};
    action.sa_sigaction = removeStagedAndDie;
    // SA_ONSTACK: a stack overflow's SIGSEGV still finds a stack where one was set up.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : terminatingSignals()) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        previousAction[sig] = old;
        sigaction(sig, &action, nullptr);
    }
}
