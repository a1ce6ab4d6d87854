// The wrong-PIN counter of a container, shared by every process that opens it.
//
// It lives beside the container's keys, so it survives restarts and a container
// deleted and made anew starts afresh:
//
//   <container>/pin-tries   consecutive wrong PINs, decimal ("0" when missing)
//   <container>/pin.lock    held with flock while the counter is read and written
//
// An attempt is counted before the PIN is checked, and the count is taken back
// only when the PIN proves right. So however many processes try at once, no more
// PINs are checked than the limit allows, and a process killed while checking
// has used its attempt.
#pragma once

#include <string>

namespace softcsp {

constexpr unsigned kDefaultPinRetries = 10;
constexpr unsigned kMaxPinRetries = 1000000;

// The number of consecutive wrong PINs that blocks a container: "pin-retries N"
// in <home>/settings.conf (1 to kMaxPinRetries), else kDefaultPinRetries.
unsigned pinRetryLimit(const std::string& home);

struct PinTries {
    unsigned wrong = 0;  // consecutive wrong PINs counted so far
    unsigned limit = kDefaultPinRetries;
    bool blocked() const { return wrong >= limit; }
};

// The counter as it stands (no lock: the file is replaced whole).
PinTries readPinTries(const std::string& home, const std::string& container);

// Counts one attempt before its PIN is checked. Throws SCARD_W_CHV_BLOCKED when
// the container is blocked, ERROR_BUSY when the lock stays taken (about 2 s).
// Returns the counter with this attempt counted as wrong.
PinTries countPinAttempt(const std::string& home, const std::string& container);

// A right PIN: the count starts again from zero. Also the owner's unblock.
void clearPinTries(const std::string& home, const std::string& container);

}  // namespace softcsp
