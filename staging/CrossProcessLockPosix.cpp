#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "log/Log.h"
#include "staging/CrossProcessLock.h"
#include "text/Utf.h"

namespace {

// The mutex sits at offset 0 as every host process expects. The words after it
// are the header: the creator fills in version and size once the mutex is
// initialised and sets ready last, so an opener that arrives between shm_open
// and pthread_mutex_init never touches the mutex, and an object of another
// layout, or one that holds anything else, is told apart before it is used.
struct SharedLock {
    pthread_mutex_t mutex;
    std::uint32_t ready;
    std::uint32_t version;
    std::uint32_t size;
};
static_assert(offsetof(SharedLock, mutex) == 0, "the mutex must stay at offset 0");

constexpr std::uint32_t READY = 0x4F525658;  // "ORVX": zero-filled memory never matches
constexpr std::uint32_t VERSION = 2;

// How long an opener waits for a creator to size and initialise the object. A
// creator that died in between leaves an object that never becomes ready; after
// this the opener removes its name and starts over. A creator that was merely
// slow finds on locking that its name has moved on, and follows it.
constexpr long INIT_WAIT_MS = 1000;

// The longest a process waits for a lock in all. A holder that is stopped (or
// an object that never frees) then costs the others this much, not for ever;
// they go on without the lock, relying on exclusive file creation.
constexpr long LOCK_WAIT_MS = 2000;

long msSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Objects found stale or unlockable before going on without the lock;
// the bound only keeps a pathological state from spinning for ever.
constexpr int MAX_UNUSABLE = 8;

void sleepMs(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

enum class Identity { same, other, unknown };

// Whether the name still refers to the object open as fd. "unknown" when the
// name cannot be opened for a reason other than its absence (no descriptors).
Identity identity(int fd, const char* name) {
    int other = shm_open(name, O_RDWR, 0666);
    if (other < 0) return errno == ENOENT ? Identity::other : Identity::unknown;
    struct stat a {
    }, b{};
    bool same =
        fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(other);
    return same ? Identity::same : Identity::other;
}

// Removes the name only while it still refers to this object, so a stale object
// is cleared without taking away a newer one.
void unlinkIfSame(int fd, const char* name) {
    if (identity(fd, name) == Identity::same) shm_unlink(name);
}

std::wstring errnoText(int err) { return toUtf16(std::strerror(err)); }

// The mutex every host process makes: shared between processes, and robust, so
// that a holder that dies hands the next locker EOWNERDEAD instead of a mutex
// that stays locked for ever.
void initAttributes(pthread_mutexattr_t& attr) {
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
}

// True when the mutex is of the kind initAttributes makes. The C library keeps
// the kind in the mutex itself and trusts it when locking; there is no call to
// read it back, so it is compared with that of a mutex made here the same way.
bool soundMutex(const pthread_mutex_t& mutex) {
#ifdef __GLIBC__
    pthread_mutexattr_t attr;
    initAttributes(attr);
    pthread_mutex_t reference;
    pthread_mutex_init(&reference, &attr);
    pthread_mutexattr_destroy(&attr);
    const bool same =
        __atomic_load_n(&mutex.__data.__kind, __ATOMIC_RELAXED) == reference.__data.__kind;
    pthread_mutex_destroy(&reference);
    return same;
#else
    (void)mutex;
    return true;
#endif
}

// 0 once the object is sizeof(SharedLock) long with every page of it allocated,
// else the error (ENOSPC on a full /dev/shm).
int allocatePages(int fd) {
    int rc = 0;
    do {
        rc = posix_fallocate(fd, 0, sizeof(SharedLock));
    } while (rc == EINTR);
    return rc;
}

}  // namespace

struct CrossProcessLock::Native {
    explicit Native(const char* lockName) : name(lockName) {}
    ~Native() { drop(); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // moved: another process released the lock and removed its name meanwhile,
    // so the lock now lives in a newer object; retry: the object was unusable.
    enum class Attempt { held, moved, retry, failed };
    Attempt tryAcquire();
    // Removes an object of the user's that must not be locked; retry.
    Attempt dropUnsound(const wchar_t* why);
    bool nameStillOurs() const;
    void drop();

    std::string name;
    void* mapping = nullptr;
    int fd = -1;
    timespec start{};  // monotonic: when the wait began
};

CrossProcessLock::CrossProcessLock(const char* name) : native_(std::make_unique<Native>(name)) {
    Native& lock = *native_;
    clock_gettime(CLOCK_MONOTONIC, &lock.start);
    int unusable = 0;
    while (unusable < MAX_UNUSABLE) {
        if (msSince(lock.start) >= LOCK_WAIT_MS) {
            PLOGE << L"CrossProcessLock: no lock " << toUtf16(lock.name) << L" within "
                  << static_cast<unsigned>(LOCK_WAIT_MS) << L" ms, going on without the lock";
            return;
        }
        switch (lock.tryAcquire()) {
            case Native::Attempt::held:
                held_ = true;
                return;
            case Native::Attempt::failed:
                PLOGE << L"CrossProcessLock: going on without the lock " << toUtf16(lock.name);
                return;
            case Native::Attempt::moved:
                // Someone else held the lock in between: progress, not a fault,
                // so it never counts against the bound.
                break;
            case Native::Attempt::retry:
                ++unusable;
                break;
        }
    }
    PLOGE << L"CrossProcessLock: no usable lock object " << toUtf16(lock.name)
          << L", going on without the lock";
}

CrossProcessLock::~CrossProcessLock() {
    if (!held_) return;
    Native& lock = *native_;
    // The name goes before the mutex is given up: a process that comes later
    // creates a new object, and one that was waiting on this one sees on waking
    // that the name has moved on and follows it, so no two hold at once.
    unlinkIfSame(lock.fd, lock.name.c_str());
    pthread_mutex_unlock(&static_cast<SharedLock*>(lock.mapping)->mutex);
    lock.drop();
}

void CrossProcessLock::Native::drop() {
    if (mapping) munmap(mapping, sizeof(SharedLock));
    mapping = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
}

bool CrossProcessLock::Native::nameStillOurs() const {
    // Without a descriptor to compare with, trust the object we locked.
    return identity(fd, name.c_str()) != Identity::other;
}

CrossProcessLock::Native::Attempt CrossProcessLock::Native::tryAcquire() {
    const char* shmName = name.c_str();
    // Private to the user: another user's process can neither take nor jam it.
    fd = shm_open(shmName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        // The object's pages are allocated before anything is written to the
        // mapping: a write into a page that a full /dev/shm cannot give ends
        // the process with SIGBUS. Without pages there is no lock.
        if (int rc = allocatePages(fd); rc != 0) {
            PLOGE << L"CrossProcessLock: posix_fallocate " << toUtf16(name) << L": "
                  << errnoText(rc);
            shm_unlink(shmName);
            drop();
            return Attempt::failed;
        }
        void* map = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            int err = errno;
            PLOGE << L"CrossProcessLock: mmap " << toUtf16(name) << L": " << errnoText(err);
            shm_unlink(shmName);
            drop();
            return Attempt::failed;
        }
        mapping = map;
        auto* shared = static_cast<SharedLock*>(mapping);
        pthread_mutexattr_t attr;
        initAttributes(attr);
        int rc = pthread_mutex_init(&shared->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) {
            PLOGE << L"CrossProcessLock: pthread_mutex_init " << toUtf16(name) << L": "
                  << errnoText(rc);
            shm_unlink(shmName);
            drop();
            return Attempt::failed;
        }
        shared->version = VERSION;
        shared->size = sizeof(SharedLock);
        __atomic_store_n(&shared->ready, READY, __ATOMIC_RELEASE);
    } else if (errno == EEXIST) {
        fd = shm_open(shmName, O_RDWR, 0666);
        if (fd < 0) {
            int err = errno;
            if (err == ENOENT) return Attempt::moved;  // released between our two opens
            PLOGE << L"CrossProcessLock: shm_open " << toUtf16(name) << L": " << errnoText(err);
            return Attempt::failed;
        }
        long waited = 0;
        // The creator sizes the object, then marks it ready; one that never gets
        // there within the bound is stale and goes, and the caller tries afresh.
        const auto waitForCreator = [&]() {
            if (waited >= INIT_WAIT_MS || msSince(start) >= LOCK_WAIT_MS) {
                PLOGE << L"CrossProcessLock: stale lock object " << toUtf16(name) << L" removed";
                unlinkIfSame(fd, shmName);
                drop();
                return false;
            }
            sleepMs(1);
            ++waited;
            return true;
        };
        for (;;) {
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                int err = errno;
                PLOGE << L"CrossProcessLock: fstat " << toUtf16(name) << L": " << errnoText(err);
                drop();
                return Attempt::failed;
            }
            // Another user's object (it cannot be removed from the sticky
            // directory) may hold anything: a mutex locked for ever, garbage.
            // It is never used.
            if (st.st_uid != geteuid()) {
                PLOGE << L"CrossProcessLock: " << toUtf16(name)
                      << L" belongs to another user, going on without the lock";
                drop();
                return Attempt::failed;
            }
            if (st.st_size == static_cast<off_t>(sizeof(SharedLock))) break;
            if (st.st_size > static_cast<off_t>(sizeof(SharedLock))) {
                return dropUnsound(L"of another size");
            }
            if (!waitForCreator()) return Attempt::retry;
        }
        // An object that a host of an earlier build sized without allocating
        // may lack its pages; even reading them could then raise SIGBUS.
        if (int rc = allocatePages(fd); rc != 0) {
            PLOGE << L"CrossProcessLock: posix_fallocate " << toUtf16(name) << L": "
                  << errnoText(rc);
            drop();
            return Attempt::failed;
        }
        void* map = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            int err = errno;
            PLOGE << L"CrossProcessLock: mmap " << toUtf16(name) << L": " << errnoText(err);
            drop();
            return Attempt::failed;
        }
        mapping = map;
        auto* shared = static_cast<SharedLock*>(mapping);
        while (__atomic_load_n(&shared->ready, __ATOMIC_ACQUIRE) != READY) {
            if (!waitForCreator()) return Attempt::retry;
        }
        // Locking a mutex that holds garbage may abort the process inside the
        // C library (a priority-inheritance mutex whose owner never existed):
        // only an object this build made the way it makes them is locked.
        if (shared->version != VERSION || shared->size != sizeof(SharedLock)) {
            return dropUnsound(L"of another layout");
        }
        if (!soundMutex(shared->mutex)) return dropUnsound(L"holding no mutex of ours");
    } else {
        int err = errno;
        PLOGE << L"CrossProcessLock: shm_open " << toUtf16(name) << L": " << errnoText(err);
        return Attempt::failed;
    }

    auto* shared = static_cast<SharedLock*>(mapping);
    // The deadline is on the monotonic clock: a step of the wall clock neither
    // stretches the wait nor cuts it short.
    timespec until = start;
    until.tv_sec += LOCK_WAIT_MS / 1000;
    until.tv_nsec += (LOCK_WAIT_MS % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int rc = pthread_mutex_clocklock(&shared->mutex, CLOCK_MONOTONIC, &until);
    if (rc == ETIMEDOUT) {
        // The holder may be alive but stopped: its object stays as it is.
        PLOGE << L"CrossProcessLock: " << toUtf16(name) << L" still held after "
              << static_cast<unsigned>(LOCK_WAIT_MS) << L" ms, going on without the lock";
        drop();
        return Attempt::failed;
    }
    if (rc == EOWNERDEAD) {
        PLOGD << L"CrossProcessLock: recovered " << toUtf16(name) << L" from a holder that died";
        pthread_mutex_consistent(&shared->mutex);
    } else if (rc != 0) {
        PLOGE << L"CrossProcessLock: pthread_mutex_lock " << toUtf16(name) << L": "
              << errnoText(rc);
        unlinkIfSame(fd, shmName);
        drop();
        return Attempt::retry;
    }
    // Woken on an object whose name a holder removed: the lock now lives in a
    // newer object under the same name.
    if (!nameStillOurs()) {
        pthread_mutex_unlock(&shared->mutex);
        drop();
        return Attempt::moved;
    }
    return Attempt::held;
}

CrossProcessLock::Native::Attempt CrossProcessLock::Native::dropUnsound(const wchar_t* why) {
    // The user's own object, so it can go, and a sound one be made in its place.
    PLOGE << L"CrossProcessLock: lock object " << toUtf16(name) << L" " << why << L" removed";
    unlinkIfSame(fd, name.c_str());
    drop();
    return Attempt::retry;
}

bool isExistLogFile(const std::string& path) {
    // lstat, so that a dangling symbolic link counts as taken: creating a file
    // under its name would fail or, worse, follow it.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
