// The cross-process lock on Windows: a named mutex in the user's session.
#include <windows.h>

#include <string>

#include "log/Log.h"
#include "staging/CrossProcessLock.h"
#include "text/Utf.h"

namespace {

// The longest a process waits for a lock, as on POSIX: a holder that hangs
// costs the others this much, and they go on without the lock.
constexpr DWORD LOCK_WAIT_MS = 2000;

}  // namespace

struct CrossProcessLock::Native {
    HANDLE mutex = nullptr;
};

CrossProcessLock::CrossProcessLock(const char* name) : native_(std::make_unique<Native>()) {
    // "Local\": the session's namespace, where every host of the user's browser
    // meets. The POSIX names begin with "/", which a mutex name may not hold.
    const std::wstring mutexName = L"Local\\" + toUtf16(name[0] == '/' ? name + 1 : name);
    native_->mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (native_->mutex == nullptr) {
        PLOGE << L"CrossProcessLock: CreateMutex " << mutexName << L": error "
              << static_cast<unsigned long>(GetLastError()) << L", going on without the lock";
        return;
    }
    switch (WaitForSingleObject(native_->mutex, LOCK_WAIT_MS)) {
        case WAIT_OBJECT_0:
            held_ = true;
            return;
        case WAIT_ABANDONED:
            // Its holder ended without releasing it; the wait handed it over.
            PLOGD << L"CrossProcessLock: recovered " << mutexName << L" from a holder that died";
            held_ = true;
            return;
        case WAIT_TIMEOUT:
            PLOGE << L"CrossProcessLock: " << mutexName << L" still held after "
                  << static_cast<unsigned>(LOCK_WAIT_MS) << L" ms, going on without the lock";
            break;
        default:
            PLOGE << L"CrossProcessLock: WaitForSingleObject " << mutexName << L": error "
                  << static_cast<unsigned long>(GetLastError()) << L", going on without the lock";
            break;
    }
    CloseHandle(native_->mutex);
    native_->mutex = nullptr;
}

CrossProcessLock::~CrossProcessLock() {
    if (native_->mutex == nullptr) return;
    if (held_) ReleaseMutex(native_->mutex);
    CloseHandle(native_->mutex);
}

bool isExistLogFile(const std::string& path) {
    std::wstring wide;
    // A name that is not UTF-8 names no file the host could create either.
    if (!toUtf16Strict(path.data(), path.size(), wide)) return false;
    // The attributes of the entry itself: a link counts, whatever it leads to.
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = GetLastError();
    // Anything but "not there" (access denied, a name in use) counts as taken.
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}
