// Named locks shared by all host processes, and the unique-name rule.
#pragma once

#include <memory>
#include <string>

// The two locks: one around the choice of the log name, one around the choice
// and writing of a staged file, so neither ever waits for the other.
inline constexpr const char* LOG_NAME_LOCK = "/orvexDataSignedCreateLogNameLock";
inline constexpr const char* DATA_FILE_LOCK = "/orvexDataSignedCreateDataFileLock";

// A lock shared by every host process of the user, by name. The constructor
// returns once this process holds the lock, or after about 2 s of waiting at
// most; the destructor releases it. When the lock cannot be had, the reason is
// logged, held() is false and the caller goes on relying on exclusive file
// creation.
//
// POSIX (CrossProcessLockPosix.cpp): a process-shared robust mutex in a named
// shared-memory object (mode 0600), whose name the holder removes on release.
// When the object cannot be created (no room in /dev/shm), opened or mapped,
// belongs to another user, or stays held past the bound, the lock is not held.
// An object of the user's that is not a lock object as this build makes them
// (another layout, garbage in its mutex) is never locked: it is removed and a
// new one made.
//
// Windows (CrossProcessLockWin.cpp): a named mutex of the user's session; a
// holder that died leaves it abandoned, which the next waiter takes over.
class CrossProcessLock {
public:
    explicit CrossProcessLock(const char* name);
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    bool held() const { return held_; }

private:
    // The platform's lock object and the state of the wait for it.
    struct Native;
    std::unique_ptr<Native> native_;
    bool held_ = false;
};

// n characters drawn from "0-9A-Za-z" with rand().
std::string gen_random(int n);

// True when the file system has an entry of that name, of whatever kind
// (a dangling symbolic link included).
bool isExistLogFile(const std::string& path);

// directory + "OrvexDataSigned_" + 7 random characters + extension, drawn again
// while an entry of that name exists. The directory ends with "/".
std::string uniqueName(const std::string& directory, const std::string& extension);
