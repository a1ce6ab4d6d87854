// The file a signer is asked to sign, and the buffers it is read into.
//
// The path comes from a web page, so it may name anything: a device that never
// ends (/dev/zero), a FIFO that blocks whoever opens it, a file another process
// is still writing, a proc file whose size says nothing about its content. A
// signer accepts only a regular file, signs exactly the bytes it held when it
// was opened, and refuses it when it changes (its size, or its content as its
// times tell) before its content has been hashed and signed: a signature must
// never cover other bytes than the ones the page meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvex {
namespace detail {

class DataFile {
public:
    enum class Opened {
        ok,
        failed,      // the path cannot be opened at all
        notRegular,  // a directory, device, FIFO, socket: no content of a known size
    };

    DataFile() = default;
    ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Opens without blocking (a FIFO would otherwise wait for a writer) and takes
    // the size the file has now.
    Opened open(const char* path);
    std::uint64_t size() const { return size_; }

    // Reads exactly length bytes at the current position; false on a read error
    // or when the file ends first (it shrank).
    bool readFully(unsigned char* buffer, std::size_t length);
    // True when the file still ends at size() (nothing can be read there) and
    // it is unchanged() since it was opened.
    bool endsAtItsSize() const;
    // True while the file is the one that was opened, as it was then: the same
    // size, modification and change times, inode and device. A file rewritten in
    // place keeps its size but not its times, even when it is restored after.
    bool unchanged() const;

    // The open file; on Windows a C runtime descriptor that owns the file's HANDLE.
    int descriptor() const { return fd_; }

private:
    struct Identity {
        std::uint64_t size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0, changedNanoseconds = 0;
        std::uint64_t inode = 0, device = 0;
        bool operator==(const Identity& other) const {
            return size == other.size && modifiedSeconds == other.modifiedSeconds &&
                   modifiedNanoseconds == other.modifiedNanoseconds &&
                   changedSeconds == other.changedSeconds &&
                   changedNanoseconds == other.changedNanoseconds && inode == other.inode &&
                   device == other.device;
        }
    };
    // The identity fstat gives now; false when it cannot be had.
    bool currentIdentity(Identity& identity) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    Identity opened_;
};

// Memory that starts on a page boundary: a read() into it copies at full speed,
// where a buffer 16 bytes into a page (what new[] gives for large blocks) costs
// the kernel's copy several times over.
// The content read into it is zeroed before the memory goes back to the heap.
struct PageFree {
    std::size_t size = 0;
    void operator()(unsigned char* bytes) const;
};
using PageBuffer = std::unique_ptr<unsigned char[], PageFree>;
// Null when it cannot be had.
PageBuffer allocatePages(std::size_t size);

// One block for a whole file's content, as the message encoder takes it: the
// file itself, mapped read-only. Its pages are the page cache's, so nothing is
// copied and no fresh memory is zeroed; the kernel maps them all at once.
//
// Another process may truncate the file while it is mapped, and touching a
// page past the new end raises SIGBUS, inside the provider's hashing. While a
// mapping lives, a SIGBUS at an address inside it maps zero pages over the rest
// of it and lets the access go on: the provider finishes on zeros, without a
// jump out of its code, and faulted() tells the signer to throw the result away.
// A SIGBUS anywhere else goes to whatever handled it before.
//
// On Windows map() is always false: the content is read into a ContentBuffer
// (a file on a network share may vanish under a view, which would raise an
// exception inside the provider).
class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // False when the file cannot be mapped (its file system does not allow it,
    // no address space): read it into a ContentBuffer instead. Only one mapping
    // may live at a time.
    bool map(const DataFile& file);
    const unsigned char* get() const { return static_cast<const unsigned char*>(data_); }
    // True when some of the file was gone (truncated) or unreadable while mapped.
    bool faulted() const;

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool guarded_ = false;
};

// The same block read into memory of its own, where a file cannot be mapped. An
// anonymous mapping, asked for huge pages and populated at once, so filling it
// costs a few hundred page faults instead of one per 4 KiB, and its pages go
// back to the system as soon as it is released.
class ContentBuffer {
public:
    ContentBuffer() = default;
    ~ContentBuffer();
    ContentBuffer(const ContentBuffer&) = delete;
    ContentBuffer& operator=(const ContentBuffer&) = delete;

    // False when the memory cannot be had. A size of 0 still gives a valid pointer.
    bool allocate(std::size_t size);
    unsigned char* get() const { return data_; }

private:
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    unsigned char* data_ = nullptr;
};

}  // namespace detail
}  // namespace orvex
