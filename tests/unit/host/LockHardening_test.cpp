// The host's two lock names jammed by another user's object, by an object of
// the user's own with garbage in its mutex, or by a holder that was stopped:
// startLog and staging still finish. Each case runs in a
// child with a private /dev/shm (a mount namespace), so the real lock names are
// used without touching those of the host processes running on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "host/StartLog.h"
#include "staging/CrossProcessLock.h"
#include "staging/DataFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;

using test_support::readFile;
using test_support::runInChild;
using test_support::startChild;
using test_support::waitChild;

namespace {

constexpr int OTHER_UID = 65534;
// The user whose host meets the other user's objects: not root, which could
// remove them from the sticky /dev/shm.
constexpr int VICTIM_UID = 65533;

// 0: a private /dev/shm is mounted; otherwise why not.
std::string privateShm(const char* options = "mode=1777") {
    if (geteuid() != 0) return "needs root for a private /dev/shm and another user";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    }
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, options) != 0) {
        return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    return "";
}

// An object as another user's process leaves it: mode 0666, shaped by fill.
// Runs as that user in a child; true when the object stands.
bool plantForeign(const char* name, const std::function<bool(int fd)>& fill) {
    int rc = runInChild([&] {
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) return 2;
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || fchmod(fd, 0666) != 0) return 3;
        return fill(fd) ? 0 : 4;
    });
    return rc == 0;
}

// A mutex at offset 0 followed by the word that says "initialised", as the
// host lays out its object, so the jam looks as real as it can.
bool mutexObject(int fd, bool robust, const std::function<void(pthread_mutex_t*)>& jam) {
    const std::size_t size = 48;
    if (ftruncate(fd, size) != 0) return false;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return false;
    auto* mutex = static_cast<pthread_mutex_t*>(map);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (robust) pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex, &attr);
    jam(mutex);
    std::uint32_t ready = 0x4F525658;
    std::memcpy(static_cast<char*>(map) + 40, &ready, sizeof ready);
    return true;
}

// In the child with the private /dev/shm: the log start and one staging, which
// must write its file, as the given user. 0 on success.
int startLogAndStage(uid_t uid) {
    std::optional<test_support::TempDir> tmp;
    try {
        tmp.emplace("orvexLockJam");
    } catch (const std::exception&) {
        return 10;
    }
    const char* tmpl = tmp->path().c_str();
    const std::string dir = tmp->path() + "/";
    if (uid != geteuid() && (chown(tmpl, uid, uid) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
        return 13;
    }
    setenv("TMP", tmpl, 1);
    startLog(plog::none);
    std::string path = createDataFile(dir, L"QUJD");
    int rc = path.empty() ? 11 : readFile(path) == "ABC" ? 0 : 12;
    if (!path.empty()) removeDataFile(path);
    return rc;
}

}  // namespace

TEST(LockHardening, AnotherUsersObjectAtTheLockNames_isNotWaitedFor) {
    struct Case {
        const char* what;
        std::function<bool(int fd)> fill;
    };
    const Case cases[] = {
        {"a mutex that looks locked",
         [](int fd) {
             return mutexObject(fd, false, [](pthread_mutex_t* m) { pthread_mutex_lock(m); });
         }},
        {"a robust mutex whose owner died",
         [](int fd) {
             return mutexObject(fd, true, [](pthread_mutex_t* m) { pthread_mutex_lock(m); });
         }},
        {"a robust mutex owned by a thread that never existed",
         [](int fd) {
             return mutexObject(fd, true, [](pthread_mutex_t* m) {
                 // The kernel's owner word and glibc's owner field: a thread id
                 // no process has.
                 int never = 0x3FFFFFF0;
                 std::memcpy(reinterpret_cast<char*>(m), &never, sizeof never);
                 std::memcpy(reinterpret_cast<char*>(m) + 8, &never, sizeof never);
             });
         }},
        {"garbage",
         [](int fd) {
             char bytes[48];
             std::memset(bytes, 0xA5, sizeof bytes);
             return write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
         }},
        {"empty", [](int) { return true; }},
        {"8 bytes", [](int fd) { return ftruncate(fd, 8) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = runInChild(
            [&] {
                if (!privateShm().empty()) return 77;
                for (const char* name : {LOG_NAME_LOCK, DATA_FILE_LOCK}) {
                    if (!plantForeign(name, c.fill)) return 78;
                }
                return startLogAndStage(VICTIM_UID);
            },
            // Does not hang: a wait on the jammed mutex would never end, and
            // the former retries cost about 9 s for each of the two locks.
            6s);
        if (rc == 77) {
            GTEST_SKIP() << (geteuid() != 0 ? "needs root" : "no private /dev/shm here");
        }
        EXPECT_EQ(rc, 0) << "-1: did not finish in time; 78: could not plant the object";
    }
}

TEST(LockHardening, StoppedHolderOfBothLocks_delaysOthersABoundedTime) {
    int rc = runInChild(
        [] {
            if (!privateShm().empty()) return 77;
            int p[2];
            if (pipe(p) != 0) return 2;
            pid_t holder = startChild([&] {
                CrossProcessLock log(LOG_NAME_LOCK);
                CrossProcessLock data(DATA_FILE_LOCK);
                char c = log.held() && data.held() ? '1' : '0';
                if (write(p[1], &c, 1) != 1) return 3;
                raise(SIGSTOP);
                return 0;
            });
            char c = 0;
            if (holder < 0 || read(p[0], &c, 1) != 1 || c != '1') return 4;
            int result = runInChild([] { return startLogAndStage(geteuid()); }, 10s);
            kill(holder, SIGKILL);
            waitChild(holder, 5s);
            return result;
        },
        20s);
    if (rc == 77) GTEST_SKIP() << (geteuid() != 0 ? "needs root" : "no private /dev/shm here");
    // Each lock waits about 2 s; -1 would mean it hung on the stopped holder.
    EXPECT_EQ(rc, 0);
}

// The user's own objects, made as every host makes them, then left by a process
// that died while its mutex was overwritten: the mutex now says it is a
// priority-inheritance one owned by a thread that never existed. Locking such a
// mutex aborts inside the C library; the host must not lock it, and the next
// taker must find a usable lock again.
TEST(LockHardening, OwnObjectWithGarbageInItsMutex_isNotLockedAndIsReplaced) {
    int rc = runInChild(
        [] {
            if (!privateShm().empty()) return 77;
            for (const char* name : {LOG_NAME_LOCK, DATA_FILE_LOCK}) {
                int planted = runInChild([name] {
                    CrossProcessLock lock(name);
                    if (!lock.held()) return 2;
                    int fd = shm_open(name, O_RDWR, 0);
                    if (fd < 0) return 3;
                    void* map = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                                     MAP_SHARED, fd, 0);
                    if (map == MAP_FAILED) return 4;
                    pthread_mutexattr_t attr;
                    pthread_mutexattr_init(&attr);
                    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
                    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
                    pthread_mutex_t pi;
                    pthread_mutex_init(&pi, &attr);
                    auto* garbage = static_cast<pthread_mutex_t*>(map);
                    garbage->__data.__kind = pi.__data.__kind;
                    garbage->__data.__lock = 0x3FFFFFF0;  // a thread id no process has
                    // Ends without the destructor, as a process that died.
                    _exit(0);
                });
                if (planted != 0) return 78;
            }
            int first = runInChild([] { return startLogAndStage(geteuid()); }, 10s);
            if (first != 0) return 100 + first;
            int second = runInChild(
                [] {
                    CrossProcessLock log(LOG_NAME_LOCK);
                    CrossProcessLock data(DATA_FILE_LOCK);
                    return log.held() && data.held() ? 0 : 1;
                },
                10s);
            return second == 0 ? 0 : 200 + second;
        },
        30s);
    if (rc == 77) GTEST_SKIP() << (geteuid() != 0 ? "needs root" : "no private /dev/shm here");
    // 100 + 134: the host aborted (SIGABRT); 201: the next taker had no lock.
    EXPECT_EQ(rc, 0) << "78: could not plant the objects";
}

// The host runs with its log off: no file is ever made then, so no name needs
// the log-name lock, and a /dev/shm that is full or jammed cannot cost it that
// lock's wait. With a log on, the name is still chosen under the lock.
TEST(LockHardening, LogNameLock_isTakenOnlyWhenTheLogIsOn) {
    for (plog::Severity severity : {plog::none, plog::debug}) {
        SCOPED_TRACE(severity);
        int rc = runInChild(
            [severity] {
                if (!privateShm().empty()) return 77;
                int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                if (watch < 0 || inotify_add_watch(watch, "/dev/shm", IN_CREATE) < 0) return 2;
                test_support::TempDir tmp("orvexLogLock");
                setenv("TMP", tmp.path().c_str(), 1);
                startLog(severity);
                bool created = false;
                alignas(inotify_event) char buf[4096];
                for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
                    for (ssize_t off = 0; off < n;) {
                        auto* e = reinterpret_cast<inotify_event*>(buf + off);
                        if (e->len > 0 && std::string("/") + e->name == LOG_NAME_LOCK) {
                            created = true;
                        }
                        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    }
                }
                return created ? 1 : 0;
            },
            10s);
        if (rc == 77) GTEST_SKIP() << (geteuid() != 0 ? "needs root" : "no private /dev/shm here");
        EXPECT_EQ(rc, severity == plog::none ? 0 : 1) << "1: the lock object was made";
    }
}

// A /dev/shm that another user filled, where the user's own objects stand at
// the lock names at their full size but without pages (sized, never written):
// even reading such a page ends the process with SIGBUS. The host neither
// makes nor reads a lock without its pages, and still stages.
TEST(LockHardening, FullSharedMemoryWithObjectsWithoutPages_stagingStillWorks) {
    int rc = runInChild(
        [] {
            if (!privateShm("mode=1777,size=1m").empty()) return 77;
            off_t size = 0;
            {
                CrossProcessLock probe(DATA_FILE_LOCK);
                int fd = shm_open(DATA_FILE_LOCK, O_RDONLY, 0);
                struct stat st {};
                if (!probe.held() || fd < 0 || fstat(fd, &st) != 0) return 2;
                size = st.st_size;
                close(fd);
            }
            int filled = runInChild([] {
                if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) return 2;
                int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return 3;
                char block[4096];
                std::memset(block, 'x', sizeof block);
                while (write(fd, block, sizeof block) > 0) {
                }
                return errno == ENOSPC ? 0 : 4;
            });
            if (filled != 0) return 3;
            for (const char* name : {LOG_NAME_LOCK, DATA_FILE_LOCK}) {
                int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
                if (fd < 0 || ftruncate(fd, size) != 0) return 4;
                close(fd);
            }
            return runInChild([] { return startLogAndStage(geteuid()); }, 10s);
        },
        20s);
    if (rc == 77) GTEST_SKIP() << (geteuid() != 0 ? "needs root" : "no private /dev/shm here");
    EXPECT_EQ(rc, 0) << "135: SIGBUS";
}
