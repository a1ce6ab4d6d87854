// The file to sign on Windows: opened by its UTF-16 name, read with ReadFile,
// its identity taken from the handle.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "crypto/DataFile.h"
#include "text/Utf.h"
#include "text/Wipe.h"

namespace orvex {
namespace detail {

namespace {

// One ReadFile takes a 32-bit length; a gibibyte a call stays well inside it.
constexpr DWORD largestRead = 1u << 30;

std::size_t pageSize() {
    static const std::size_t size = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
    }();
    return size;
}

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

// NOLINTNEXTLINE(performance-no-int-to-ptr): the runtime keeps a handle as an integer
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::int64_t asInteger(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

}  // namespace

DataFile::~DataFile() {
    // The descriptor owns the handle: closing one closes the other.
    if (fd_ >= 0) ::_close(fd_);
}

DataFile::Opened DataFile::open(const char* path) {
    // The path is UTF-8; text that is not stays unopened rather than becoming
    // the name of some other file.
    std::wstring name;
    if (!toUtf16Strict(path, std::strlen(path), name) || name.empty()) return Opened::failed;
    // Sharing read, write and delete: a file another program holds open opens
    // anyway, as on POSIX, and the identity below tells whether it changes. The
    // host's own staged files are open for writing and deletion while they live.
    // Backup semantics: a directory opens too, and is refused as not regular
    // like every other kind of file that is not on a disk.
    const HANDLE handle = CreateFileW(
        name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Opened::failed;
    fd_ = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY);
    if (fd_ < 0) {
        CloseHandle(handle);
        return Opened::failed;
    }
    // A console, a pipe, a device: no content of a known length.
    if (GetFileType(handle) != FILE_TYPE_DISK) return Opened::notRegular;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Opened::notRegular;
    }
    if (!currentIdentity(opened_)) return Opened::notRegular;
    size_ = opened_.size;
    return Opened::ok;
}

bool DataFile::currentIdentity(Identity& identity) const {
    const HANDLE handle = handleOf(fd_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    // The change time moves with every write and with changes of attributes,
    // as st_ctime does; the times are counted in units of 100 ns.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
    identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.modifiedSeconds = asInteger(info.ftLastWriteTime);
    identity.modifiedNanoseconds = 0;
    identity.changedSeconds = basic.ChangeTime.QuadPart;
    identity.changedNanoseconds = 0;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.device = info.dwVolumeSerialNumber;
    return true;
}

bool DataFile::readFully(unsigned char* buffer, std::size_t length) {
    const HANDLE handle = handleOf(fd_);
    while (length > 0) {
        DWORD count = 0;
        const DWORD want = length < largestRead ? static_cast<DWORD>(length) : largestRead;
        // An error, or the end of a file that has become shorter than it was.
        if (!ReadFile(handle, buffer, want, &count, nullptr) || count == 0) return false;
        buffer += count;
        length -= count;
    }
    return true;
}

bool DataFile::endsAtItsSize() const {
    // The size only says where the file ended when it was opened: a file that
    // grew since still yields bytes there, and one that cannot be read an error.
    unsigned char probe;
    DWORD count = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(size_);
    at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
    const BOOL read = ReadFile(handleOf(fd_), &probe, 1, &count, &at);
    const bool atEnd = read ? count == 0 : GetLastError() == ERROR_HANDLE_EOF;
    return atEnd && unchanged();
}

bool DataFile::unchanged() const {
    Identity now;
    return currentIdentity(now) && now == opened_;
}

// Windows refuses to shorten a file that is mapped, but a file on a network
// share may still vanish under a view, which raises an exception inside the
// provider's hashing. The content is read into memory instead.
FileMapping::~FileMapping() = default;

bool FileMapping::map(const DataFile&) { return false; }

bool FileMapping::faulted() const { return false; }

void PageFree::operator()(unsigned char* bytes) const {
    secureWipe(bytes, size);
    _aligned_free(bytes);
}

PageBuffer allocatePages(std::size_t size) {
    const std::size_t page = pageSize();
    const std::size_t length = roundUp(size ? size : 1, page);
    return PageBuffer(static_cast<unsigned char*>(_aligned_malloc(length, page)), PageFree{length});
}

ContentBuffer::~ContentBuffer() {
    // The system zeroes released pages before it hands them to anyone.
    if (mapping_ != nullptr) VirtualFree(mapping_, 0, MEM_RELEASE);
}

bool ContentBuffer::allocate(std::size_t size) {
    const std::size_t length = roundUp(size ? size : 1, pageSize());
    if (length < size) return false;
    // Memory of its own, committed at once: no memory is a failure now, not later.
    void* base = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) return false;
    mapping_ = base;
    mappingSize_ = length;
    data_ = static_cast<unsigned char*>(base);
    return true;
}

}  // namespace detail
}  // namespace orvex
