#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "crypto/DataFile.h"
#include "text/Wipe.h"

namespace orvex {
namespace detail {

namespace {

// A transparent huge page on x86-64 and arm64 with 4 KiB pages.
constexpr std::size_t hugePageSize = 2u << 20;
// One read() of a few hundred MiB is fine, but stays well below the kernel's
// per-call limit of just under 2 GiB.
constexpr std::size_t largestRead = 1u << 30;

std::size_t pageSize() {
    static const std::size_t size = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
    }();
    return size;
}

std::size_t roundUp(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

}  // namespace

DataFile::~DataFile() {
    if (fd_ >= 0) ::close(fd_);
}

DataFile::Opened DataFile::open(const char* path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
    // O_NOCTTY: a terminal named by the page must not become the host's.
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return Opened::failed;
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return Opened::notRegular;
    }
    if (!currentIdentity(opened_)) return Opened::notRegular;
    size_ = opened_.size;
    // A cold file is read front to back once: let the kernel read ahead further.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return Opened::ok;
}

bool DataFile::currentIdentity(Identity& identity) const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || status.st_size < 0) return false;
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modifiedSeconds = status.st_mtim.tv_sec;
    identity.modifiedNanoseconds = status.st_mtim.tv_nsec;
    identity.changedSeconds = status.st_ctim.tv_sec;
    identity.changedNanoseconds = status.st_ctim.tv_nsec;
    identity.inode = status.st_ino;
    identity.device = status.st_dev;
    return true;
}

bool DataFile::readFully(unsigned char* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t count = ::read(fd_, buffer, length < largestRead ? length : largestRead);
        if (count < 0 && errno == EINTR) continue;
        // An error, or the end of a file that has become shorter than it was.
        if (count <= 0) return false;
        buffer += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool DataFile::endsAtItsSize() const {
    // The size only says where the file ended when it was opened: a file that
    // grew since, or a proc file that reports 0 for a content it does have, still
    // yields bytes here, and a file that cannot be read at all yields an error.
    unsigned char probe;
    ssize_t count;
    do {
        count = ::pread(fd_, &probe, 1, static_cast<off_t>(size_));
    } while (count < 0 && errno == EINTR);
    return count == 0 && unchanged();
}

bool DataFile::unchanged() const {
    Identity now;
    return currentIdentity(now) && now == opened_;
}

namespace {

// The one guarded mapping, for the signal handler. The host signs on one thread.
std::atomic<std::uintptr_t> guardedStart{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<bool> guardedFault{false};
std::size_t guardedPageSize = 4096;
struct sigaction previousBusAction {};

// Keeps the errno of the interrupted code: the handler's own calls set it, and
// the provider's code may be between a failing call and its test of errno.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

void onBusError(int, siginfo_t* info, void*) {
    const KeepErrno keep;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t start = guardedStart.load(), end = guardedEnd.load();
    if (start != 0 && address >= start && address < end) {
        // Zeros from the faulting page to the end of the mapping: one signal
        // per truncation, and the interrupted access reads a zero on return.
        const std::uintptr_t offset = address & (std::uintptr_t{guardedPageSize} - 1);
        const std::uintptr_t page = address - offset;
        void* zeros = ::mmap(static_cast<char*>(info->si_addr) - offset, end - page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            guardedFault.store(true);
            return;
        }
    }
    // Not ours (or no memory for the zeros): back to the handling there was
    // before. A faulting access is retried under it on return and ends the
    // process as it would have; a signal sent by a process is sent again.
    ::sigaction(SIGBUS, &previousBusAction, nullptr);
    if (info->si_code <= 0) ::raise(SIGBUS);
}

}  // namespace

FileMapping::~FileMapping() {
    if (guarded_) {
        ::sigaction(SIGBUS, &previousBusAction, nullptr);
        guardedStart.store(0);
        guardedEnd.store(0);
    }
    if (data_ != nullptr) ::munmap(data_, size_);
}

bool FileMapping::map(const DataFile& file) {
    if (file.size() == 0 || file.size() > SIZE_MAX || guardedStart.load() != 0) return false;
    const auto size = static_cast<std::size_t>(file.size());
    // MAP_POPULATE: every page of the page cache mapped in one go, not a fault
    // per few pages while the provider hashes.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.descriptor(), 0);
    if (data == MAP_FAILED) return false;
    data_ = data;
    size_ = roundUp(size, pageSize());

    guardedPageSize = pageSize();
    guardedFault.store(false);
    guardedStart.store(reinterpret_cast<std::uintptr_t>(data));
    guardedEnd.store(reinterpret_cast<std::uintptr_t>(data) + size_);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previousBusAction) != 0) {
        guardedStart.store(0);
        guardedEnd.store(0);
        return false;
    }
    guarded_ = true;
    return true;
}

bool FileMapping::faulted() const { return guardedFault.load(); }

void PageFree::operator()(unsigned char* bytes) const {
    secureWipe(bytes, size);
    std::free(bytes);
}

PageBuffer allocatePages(std::size_t size) {
    const std::size_t page = pageSize();
    const std::size_t length = roundUp(size ? size : 1, page);
    return PageBuffer(static_cast<unsigned char*>(std::aligned_alloc(page, length)),
                      PageFree{length});
}

ContentBuffer::~ContentBuffer() {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

bool ContentBuffer::allocate(std::size_t size) {
    const std::size_t page = pageSize();
    if (size > SIZE_MAX - 2 * hugePageSize) return false;
    std::size_t length = roundUp(size ? size : 1, page);
    const bool huge = length >= hugePageSize;
    // Huge pages need a mapping that starts on a huge-page boundary: reserve one
    // huge page more and give back what lies before and after the aligned part.
    if (huge) length = roundUp(size, hugePageSize);
    const std::size_t reserved = huge ? length + hugePageSize : length;
    void* base =
        ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    auto* start = static_cast<unsigned char*>(base);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(base);
        const std::size_t head = roundUp(address, hugePageSize) - address;
        if (head > 0) ::munmap(base, head);
        start += head;
        const std::size_t tail = reserved - head - length;
        if (tail > 0) ::munmap(start + length, tail);
    }
    mapping_ = start;
    mappingSize_ = length;
    data_ = start;
#ifdef MADV_HUGEPAGE
    // Only a request: where huge pages are off, the mapping keeps small ones.
    if (huge) ::madvise(mapping_, mappingSize_, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // Every page at once, in the kernel, instead of a fault per page while the
    // file is read in. A kernel without it (EINVAL) faults them in as before;
    // memory that is not there is an allocation failure now, not a crash later.
    if (::madvise(mapping_, mappingSize_, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
        return false;
    }
#endif
    return true;
}

}  // namespace detail
}  // namespace orvex
