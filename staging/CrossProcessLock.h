// Named locks shared by all host processes, and the unique-name rule.
#pragma once

#include <pthread.h>
#include <time.h>

#include <string>

// The two locks: one around the choice of the log name, one around the choice
// and writing of a staged file, so neither ever waits for the other.
inline constexpr const char* LOG_NAME_LOCK = "/orvexDataSignedCreateLogNameLock";
inline constexpr const char* DATA_FILE_LOCK = "/orvexDataSignedCreateDataFileLock";

// A process-shared mutex in a named POSIX shared-memory object (mode 0600). The
// constructor returns once this process holds the lock, or after about 2 s of
// waiting at most; the destructor unlocks, unmaps and removes the name. When the
// object cannot be created (no room in /dev/shm), opened or mapped, belongs to
// another user, or stays held past that bound, the lock is not held (held() is
// false), the reason is logged and the caller goes on relying on exclusive file
// creation. An object of the user's that is not a lock object as this build
// makes them (another layout, garbage in its mutex) is never locked: it is
// removed and a new one made.
class CrossProcessLock {
public:
    explicit CrossProcessLock(const char* name);
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    bool held() const { return held_; }

private:
    // moved: another process released the lock and removed its name meanwhile,
    // so the lock now lives in a newer object; retry: the object was unusable.
    enum class Attempt { held, moved, retry, failed };
    Attempt tryAcquire();
    // Removes an object of the user's that must not be locked; retry.
    Attempt dropUnsound(const wchar_t* why);
    bool nameStillOurs() const;
    void drop();

    std::string name_;
    void* mapping_ = nullptr;
    int fd_ = -1;
    bool held_ = false;
    timespec start_{};  // monotonic: when the wait began
};

// n characters drawn from "0-9A-Za-z" with rand().
std::string gen_random(int n);

// True when the file system has an entry of that name, of whatever kind
// (a dangling symbolic link included).
bool isExistLogFile(const std::string& path);

// directory + "OrvexDataSigned_" + 7 random characters + extension, drawn again
// while an entry of that name exists. The directory ends with "/".
std::string uniqueName(const std::string& directory, const std::string& extension);
