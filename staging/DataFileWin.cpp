// The working directory and the staged files on Windows. The directory is the
// user's own under GetTempPath with access rules for the user alone; a staged
// file is created exclusively and deleted when its handle closes, so it goes
// with the process however that ends. The open handle, which shares neither
// writing nor deletion, marks the file as alive.
#include <windows.h>
// After <windows.h>, whose types they use.
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log/Log.h"
#include "staging/CrossProcessLock.h"
#include "staging/DataFile.h"
#include "staging/DataFilePlatform.h"
#include "text/Utf.h"

namespace {

const wchar_t DIR_NAME[] = L"orvex_data_signed";

std::wstring errorText(DWORD error) { return L"error " + std::to_wstring(error); }

// Memory the security calls hand out, given back with LocalFree.
template <typename T>
class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (memory_ != nullptr) LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    T* get() const { return memory_; }
    T** out() { return &memory_; }

private:
    T* memory_ = nullptr;
};

// The token's user and its default owner: a directory of the user's is owned
// by one of the two (an elevated administrator's new objects belong to the
// Administrators group).
struct Identity {
    std::vector<unsigned char> user, owner;
    PSID userSid() const { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
    PSID ownerSid() const { return reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner; }
};

bool tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, std::vector<unsigned char>& out) {
    DWORD length = 0;
    GetTokenInformation(token, what, nullptr, 0, &length);
    if (length == 0) return false;
    out.resize(length);
    return GetTokenInformation(token, what, out.data(), length, &length) != 0;
}

const Identity* processIdentity() {
    static const Identity identity = [] {
        Identity found;
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            if (!tokenInformation(token, TokenUser, found.user) ||
                !tokenInformation(token, TokenOwner, found.owner)) {
                found.user.clear();
            }
            CloseHandle(token);
        }
        return found;
    }();
    return identity.user.empty() ? nullptr : &identity;
}

// Access rules that let the user alone in (full control), none inherited from
// the parent; a directory's rule is inherited by everything made in it.
class PrivateSecurity {
public:
    explicit PrivateSecurity(bool container) {
        const Identity* identity = processIdentity();
        LocalMemory<wchar_t> sid;
        if (identity == nullptr || !ConvertSidToStringSidW(identity->userSid(), sid.out())) {
            return;
        }
        const std::wstring text =
            std::wstring(L"D:P(A;") + (container ? L"OICI" : L"") + L";FA;;;" + sid.get() + L")";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                  descriptor_.out(), nullptr)) {
            return;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_.get();
        attributes_.bInheritHandle = FALSE;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    bool valid() const { return descriptor_.get() != nullptr; }
    SECURITY_ATTRIBUTES* attributes() { return valid() ? &attributes_ : nullptr; }
    PACL dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!GetSecurityDescriptorDacl(descriptor_.get(), &present, &dacl, &defaulted)) {
            return nullptr;
        }
        return present ? dacl : nullptr;
    }

private:
    LocalMemory<void> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Creates the directory (the user's alone) when missing and checks what stands
// there: a directory, not a link, owned by the user. Its access rules are then
// made the user's alone, whatever they were: what Linux refuses by its mode
// bits, Windows puts right through the owner's own right to change them. The
// path as UTF-8 with a trailing "/", or empty when it is refused.
std::string ensureDirectory(const std::wstring& path) {
    PrivateSecurity security(true);
    if (!security.valid()) {
        PLOGE << L"Working directory " << path << L": no access rules for the user, "
              << errorText(GetLastError());
        return {};
    }
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Another host process may create it at the same moment: what counts is
        // what stands there afterwards.
        if (!CreateDirectoryW(path.c_str(), security.attributes()) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            PLOGE << L"Create working directory " << path << L": " << errorText(GetLastError());
            return {};
        }
        attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            PLOGE << L"Working directory " << path << L": " << errorText(GetLastError());
            return {};
        }
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        PLOGE << L"Working directory " << path << L" is not a directory";
        return {};
    }
    // A junction or a link would lead the files somewhere else.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        PLOGE << L"Working directory " << path << L" is a link";
        return {};
    }
    const Identity* identity = processIdentity();
    PSID owner = nullptr;
    LocalMemory<void> descriptor;
    const DWORD got =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, descriptor.out());
    if (got != ERROR_SUCCESS || owner == nullptr || identity == nullptr ||
        !(EqualSid(owner, identity->userSid()) || EqualSid(owner, identity->ownerSid()))) {
        PLOGE << L"Working directory " << path << L" belongs to another user";
        return {};
    }
    const DWORD set =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, security.dacl(), nullptr);
    if (set != ERROR_SUCCESS) {
        PLOGE << L"Working directory " << path << L": access rules not set, " << errorText(set);
        return {};
    }
    return toUtf8(path) + "/";
}

// The staged files of this process and the handles that keep them.
struct StagedHandle {
    std::string path;
    HANDLE handle;
};
std::vector<StagedHandle> staged;

bool writeToHandle(void* file, const unsigned char* bytes, std::size_t size) {
    const HANDLE handle = *static_cast<HANDLE*>(file);
    while (size > 0) {
        const DWORD want = size < (1u << 30) ? static_cast<DWORD>(size) : (1u << 30);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, want, &written, nullptr) || written == 0) return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// Removes the staged files in the directory that no live host holds: a file of
// a live host is open without sharing deletion, so deleting it fails. With
// deletion on close only a system that went down leaves such files. Only
// regular files under a staged name are touched, and a link is removed as a
// name, never followed.
void sweepStaleFiles(const std::string& directory) {
    const std::wstring dir = toUtf16(directory);
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((dir + L"OrvexDataSigned_*.bin").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = toUtf8(entry.cFileName);
        if (!orvex::staging::isStagedName(name.c_str())) continue;
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            0) {
            continue;
        }
        if (DeleteFileW((dir + entry.cFileName).c_str())) {
            PLOGD << L"Removed the staged file " << toUtf16(directory + name)
                  << L" of a host that ended";
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

}  // namespace

std::string prepareWorkingDirAt(const std::string& fixed) {
    std::string dir = ensureDirectory(toUtf16(fixed));
    if (!dir.empty()) return dir;

    // The temporary directory is refused: the user's local application data.
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && local[0] != L'\0') {
        dir = ensureDirectory(std::wstring(local) + L"\\" + DIR_NAME);
        if (!dir.empty()) {
            PLOGD << L"Working directory " << toUtf16(dir);
            return dir;
        }
    }
    PLOGE << L"No usable working directory";
    return {};
}

std::string prepareWorkingDir() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        PLOGE << L"No temporary directory: " << errorText(GetLastError());
        return {};
    }
    // GetTempPath ends with a backslash.
    return prepareWorkingDirAt(toUtf8(std::wstring(temp, length) + DIR_NAME));
}

namespace orvex {
namespace staging {

namespace {

// Creates a new staged file under a unique name in directory, with the
// data-file lock held by the caller. CREATE_NEW fails on any entry of that
// name, a link included. The file is deleted when its handle closes: on
// removal, or when the process ends in any way, killed included. Others may
// read it (the signer opens it on its own), never write or delete it while it
// lives. Logs and gives INVALID_HANDLE_VALUE when no name could be taken.
HANDLE createStagedFile(const std::string& directory, std::string& path) {
    PrivateSecurity security(false);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD openError = ERROR_SUCCESS;
    for (int draw = 0; draw < MAX_NAME_DRAWS && handle == INVALID_HANDLE_VALUE; ++draw) {
        path = uniqueName(directory, ".bin");
        handle = CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             security.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            openError = GetLastError();
            if (openError != ERROR_FILE_EXISTS && openError != ERROR_ALREADY_EXISTS) break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        PLOGE << L"open " << toUtf16(path) << L": " << errorText(openError);
    }
    return handle;
}

}  // namespace

std::string stageCheckedContent(const std::string& directory, const std::wstring& content) {
    CrossProcessLock lock(DATA_FILE_LOCK);
    sweepStaleFiles(directory);

    std::string path;
    HANDLE handle = createStagedFile(directory, path);
    if (handle == INVALID_HANDLE_VALUE) {
        PLOGE << L"Error open file " << toUtf16(path);
        return {};
    }

    bool written = false;
    try {
        staged.push_back({path, handle});
        written = writeDecoded(content, writeToHandle, &handle);
    } catch (...) {
        // No memory: closing the handle deletes whatever was written.
        if (!staged.empty() && staged.back().handle == handle) staged.pop_back();
        CloseHandle(handle);
        throw;
    }
    if (!written) {
        PLOGE << L"write " << toUtf16(path) << L": " << errorText(GetLastError());
        PLOGE << L"Error write file " << toUtf16(path);
        // Half the content is no use to the signer and must not stay behind.
        removeDataFile(path);
        return {};
    }
    PLOGD << L"Write file " << toUtf16(path) << L" ok...";
    return path;
}

namespace {
// The piece files of this process and their names, which the signer opens.
std::vector<StagedHandle> pieceFiles;
}  // namespace

std::intptr_t createPieceFile(const std::string& directory) {
    CrossProcessLock lock(DATA_FILE_LOCK);
    sweepStaleFiles(directory);
    std::string path;
    HANDLE handle = createStagedFile(directory, path);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    try {
        pieceFiles.push_back({path, handle});
    } catch (...) {
        CloseHandle(handle);
        throw;
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

bool writePieceFile(std::intptr_t handle, const unsigned char* bytes, std::size_t size) {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    if (writeToHandle(&file, bytes, size)) return true;
    PLOGE << L"Error write document piece: " << errorText(GetLastError());
    return false;
}

std::string pieceFilePath(std::intptr_t handle) {
    for (const StagedHandle& file : pieceFiles) {
        if (reinterpret_cast<std::intptr_t>(file.handle) == handle) return file.path;
    }
    return {};
}

void closePieceFile(std::intptr_t handle) {
    for (auto it = pieceFiles.begin(); it != pieceFiles.end(); ++it) {
        if (reinterpret_cast<std::intptr_t>(it->handle) != handle) continue;
        pieceFiles.erase(it);
        break;
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace staging
}  // namespace orvex

bool removeDataFile(const std::string& path) {
    for (auto it = staged.begin(); it != staged.end(); ++it) {
        if (it->path != path) continue;
        // The file goes with its last handle: this one, once the signer's is closed.
        const HANDLE handle = it->handle;
        staged.erase(it);
        CloseHandle(handle);
        if (!isExistLogFile(path)) return true;
        errno = EBUSY;
        return false;
    }
    // Not staged by this process: removed by name.
    if (DeleteFileW(toUtf16(path).c_str())) return true;
    errno = GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
    return false;
}

void installStagedFileCleanup() {
    // Nothing to install: every staged file is deleted when its handle closes,
    // and the system closes the handles of a process however it ends.
}
