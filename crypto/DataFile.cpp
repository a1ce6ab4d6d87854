#include "DataFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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
    size_ = static_cast<std::uint64_t>(status.st_size);
    // A cold file is read front to back once: let the kernel read ahead further.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return Opened::ok;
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

bool DataFile::endsAtItsSize() {
    // The size only says where the file ended when it was opened: a file that
    // grew since, or a proc file that reports 0 for a content it does have, still
    // yields bytes here, and a file that cannot be read at all yields an error.
    unsigned char probe;
    ssize_t count;
    do {
        count = ::read(fd_, &probe, 1);
    } while (count < 0 && errno == EINTR);
    return count == 0 && sizeUnchanged();
}

bool DataFile::sizeUnchanged() const {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && status.st_size >= 0 &&
           static_cast<std::uint64_t>(status.st_size) == size_;
}

void PageFree::operator()(unsigned char* bytes) const { std::free(bytes); }

PageBuffer allocatePages(std::size_t size) {
    const std::size_t page = pageSize();
    return PageBuffer(
        static_cast<unsigned char*>(std::aligned_alloc(page, roundUp(size ? size : 1, page))));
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
